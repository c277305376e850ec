/*
 * Checks a configured map tile address and reduces it to its origin. IsMapTilesAddress takes the
 * text apart from left to right (scheme, host and port, path, placeholders) and stops at the first
 * fault, so each step may rely on the ones before it. MapTilesOrigin runs the same check first and
 * gives "" for whatever fails it, so no unchecked text reaches its result. Nothing is kept between
 * calls.
 */
#include "server/map_tiles.h"

#include <algorithm>
#include <cctype>

namespace webapid {

const char kDefaultMapTiles[] = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

namespace {

// The refusal text in IsMapTilesAddress spells this number out, so the two must change together.
const std::size_t kMostLength = 2000;

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The scheme's length with its "://", or 0 when it is neither http nor https.
std::size_t SchemeLength(const std::string& address)
{
    if (StartsWith(address, "https://")) {
        return 8;
    }
    return StartsWith(address, "http://") ? 7 : 0;
}

bool IsHostCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

// The characters a path and query may hold: no quote, space, backslash,
// angle bracket, "*" (a wildcard in a policy), ";" or "," (which end a
// policy's directive or list); braces only in placeholders.
bool IsPathCharacter(char c)
{
    static const std::string kOthers = "/-._~?&=%:@!$()+{}";
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kOthers.find(c) != std::string::npos;
}

}  // namespace

// On refusal, fault receives a phrase without a subject, for the caller to put one before it; on
// success it is left untouched.
bool IsMapTilesAddress(const std::string& address, std::string& fault)
{
    if (address.empty()) {
        return true;
    }
    if (address.size() > kMostLength) {
        fault = "is longer than 2000 characters";
        return false;
    }
    const std::size_t scheme = SchemeLength(address);
    if (scheme == 0) {
        fault = "must begin with https:// or http://";
        return false;
    }
    // The search starts behind the scheme, or it would stop at the slashes of "://".
    const std::size_t pathAt = address.find('/', scheme);
    const std::string authority = address.substr(scheme, pathAt == std::string::npos ? std::string::npos : pathAt - scheme);
    const std::size_t colon = authority.find(':');
    const std::string host = authority.substr(0, colon);
    // Without a colon, "1" stands in so that the port checks pass; "host:" gives an empty port and
    // is refused.
    const std::string port = colon == std::string::npos ? "1" : authority.substr(colon + 1);
    bool hostSound = !host.empty() && host.front() != '.' && host.front() != '-' && host.back() != '.';
    for (const char c : host) {
        hostSound = hostSound && IsHostCharacter(c);
    }
    // At most five digits, so that std::stol below can neither overflow nor, thanks to the
    // short-circuit, meet text it would throw on.
    bool portSound = !port.empty() && port.size() <= 5;
    for (const char c : port) {
        portSound = portSound && std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (!hostSound || !portSound || std::stol(port) < 1 || std::stol(port) > 65535) {
        fault = "must name a host (letters, digits, dots and dashes) and at most a port";
        return false;
    }
    if (pathAt == std::string::npos) {
        fault = "must hold {z}, {x} and {y}";
        return false;
    }
    const std::string path = address.substr(pathAt);
    for (const char c : path) {
        if (!IsPathCharacter(c)) {
            fault = "must not hold quotes, spaces, backslashes, \"*\", \";\", \",\" or control characters";
            return false;
        }
    }
    int placeholders = 0;
    // An unclosed brace gives the name "", and "{z{x}" gives "z{x"; both are refused.
    for (std::size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
        const std::size_t close = path.find('}', open);
        const std::string name = close == std::string::npos ? "" : path.substr(open + 1, close - open - 1);
        if (name != "z" && name != "x" && name != "y") {
            fault = "may hold only the placeholders {z}, {x} and {y}";
            return false;
        }
        ++placeholders;
    }
    // Three placeholders with each name present means each occurs once; counting "}" also catches
    // a stray one, as in "{y}}.png".
    if (path.find("{z}") == std::string::npos || path.find("{x}") == std::string::npos ||
        path.find("{y}") == std::string::npos || placeholders != 3 ||
        std::count(path.begin(), path.end(), '}') != 3) {
        fault = "must hold {z}, {x} and {y}, each once";
        return false;
    }
    return true;
}

std::string MapTilesOrigin(const std::string& address)
{
    std::string fault;
    if (address.empty() || !IsMapTilesAddress(address, fault)) {
        return "";
    }
    const std::size_t pathAt = address.find('/', SchemeLength(address));
    std::string origin = address.substr(0, pathAt);
    for (char& c : origin) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return origin;
}

}  // namespace webapid
