/*
 * Turns the text of HTTP requests into checked values, and builds one response header. The
 * functions keep no state between calls and report bad input through their results: nothing,
 * false, or a fault text for a JSON body. Form bodies are split first and decoded afterwards,
 * piece by piece, so an escaped separator stays part of its value. The JSON call reuses the
 * version rule of the form fields, and the origin check reuses the header character check.
 */
#include "server/request_parsing.h"

#include "refhost/text/hex_digit.h"
#include "refhost/text/json_input.h"

#include <cctype>
#include <climits>
#include <cstddef>

namespace webapid {

namespace {

// One percent-decoded piece of a form; nothing on a broken escape or a NUL.
std::optional<std::string> PercentDecode(const std::string& text, std::size_t begin, std::size_t end)
{
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // Both digits must lie before end, or the escape would borrow characters of the next
            // field. In "a%41" the percent sign is at 1 and end is 4, so 1 + 2 = 3 still fits;
            // "a%4" is refused.
            if (i + 2 >= end) {
                return std::nullopt;
            }
            const int high = refhost::HexDigit(text[i + 1]);
            const int low = refhost::HexDigit(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // "%2F" gives 2 * 16 + 15 = 47, a slash. The loop's own step then moves past the
            // second digit.
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so that "%00" is refused as well as a raw NUL.
        if (c == '\0') {
            return std::nullopt;
        }
        out += c;
    }
    return out;
}

std::string Trim(const std::string& text)
{
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    const std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char
// above 0x7F can have.
bool IsUnreserved(unsigned char c)
{
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

// Adds to fields, so a name already there on entry counts as a duplicate. After a false return the
// fields decoded before the bad one remain in it.
bool DecodeFormFields(const std::string& text, Fields& fields)
{
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('&', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Empty pieces are skipped: "a=1&&b=2" gives two fields.
        if (end > begin) {
            std::size_t equals = text.find('=', begin);
            // An equals sign beyond end belongs to a later field. In "a&b=1" the first piece ends
            // at 1 and the sign is at 3, so "a" gets an empty value.
            if (equals == std::string::npos || equals > end) {
                equals = end;
            }
            const std::optional<std::string> name = PercentDecode(text, begin, equals);
            const std::optional<std::string> value =
                PercentDecode(text, equals < end ? equals + 1 : end, end);
            // Names are compared decoded, so "a=1&%61=2" is refused as a duplicate.
            if (!name || !value || name->empty() || fields.count(*name) != 0) {
                return false;
            }
            fields.emplace(*name, *value);
        }
        begin = end + 1;
    }
    return true;
}

// The name must match exactly, letter case included. Blanks around name and value are dropped, and
// so is one pair of quotes around the value.
std::optional<std::string> FindCookie(const std::string& header, const std::string& name)
{
    std::optional<std::string> found;
    std::size_t begin = 0;
    while (begin < header.size()) {
        std::size_t end = header.find(';', begin);
        if (end == std::string::npos) {
            end = header.size();
        }
        const std::string piece = header.substr(begin, end - begin);
        const std::size_t equals = piece.find('=');
        if (equals != std::string::npos && Trim(piece.substr(0, equals)) == name) {
            // Two cookies of the same name give nothing, even with equal values, rather than
            // letting their order decide.
            if (found) {
                return std::nullopt;
            }
            std::string value = Trim(piece.substr(equals + 1));
            // The length test keeps a lone quote, which is both front and back, from being taken
            // for a pair.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            found = value;
        }
        begin = end + 1;
    }
    return found;
}

// "Text/HTML; charset=utf-8" gives "text/html"; without a semicolon the whole text is used.
std::string MediaType(const std::string& contentType)
{
    std::string type = Trim(contentType.substr(0, contentType.find(';')));
    for (char& c : type) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return type;
}

std::optional<int> ParseVersionField(const std::string& text)
{
    // Nine digits reach at most 999999999, below the largest 32-bit int, so stoi cannot overflow.
    // Signs and blanks are refused, while leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoi(text);
}

std::optional<JsonCall> ParseJsonCall(const std::string& body, std::string& fault)
{
    Json::Value root;
    std::string errors;
    if (!refhost::ParseStrictJson(body, root, errors)) {
        fault = "the body is not JSON: " + errors;
        return std::nullopt;
    }
    // Must come before the look-ups below, since indexing by name is only valid on an object.
    if (!root.isObject()) {
        fault = "the body must be a JSON object";
        return std::nullopt;
    }
    JsonCall call;
    const Json::Value& api = root["api"];
    const Json::Value& method = root["method"];
    if (!api.isString() || api.asString().empty()) {
        fault = "\"api\" must be a non-empty text";
        return std::nullopt;
    }
    if (!method.isString() || method.asString().empty()) {
        fault = "\"method\" must be a non-empty text";
        return std::nullopt;
    }
    call.api = api.asString();
    call.method = method.asString();
    const Json::Value& version = root["version"];
    if (version.isIntegral() && version.asLargestInt() >= 0 && version.asLargestInt() <= INT_MAX) {
        call.version = version.asInt();
    } else if (version.isString() && ParseVersionField(version.asString())) {
        // Text is accepted too, under the form field's rule, so "2" and 2 name the same version.
        call.version = *ParseVersionField(version.asString());
    } else {
        fault = "\"version\" must be a whole number";
        return std::nullopt;
    }
    // Asked with isMember because indexing a non-const value would insert the missing key. Absent
    // params leave the call's default, but an explicit null is refused.
    if (root.isMember("params")) {
        if (!root["params"].isObject()) {
            fault = "\"params\" must be an object";
            return std::nullopt;
        }
        call.params = root["params"];
    }
    return call;
}

bool IsSameOrigin(const std::string& origin, const std::string& host, bool https)
{
    if (host.empty() || !IsHeaderSafe(host)) {
        return false;
    }
    return origin == (https ? "https://" : "http://") + host;
}

bool IsKnownHost(const std::string& host, const std::string& serverAddress,
                 const std::vector<std::string>& names)
{
    if (host.empty()) {
        return true;
    }
    auto lower = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    const std::string given = lower(host);
    // The name without a port: "[::1]:80" -> "::1", "a.example:80" -> "a.example".
    std::string name = given;
    if (!name.empty() && name[0] == '[') {
        const std::size_t close = name.find(']');
        // After the bracket only a port or nothing may follow, so "[::1]x" is refused.
        if (close == std::string::npos ||
            (close + 1 < name.size() && name[close + 1] != ':')) {
            return false;
        }
        name = name.substr(1, close - 1);
    } else if (name.find(':') != std::string::npos) {
        name.erase(name.find(':'));
    }
    if (name == "localhost" || (!serverAddress.empty() && name == lower(serverAddress))) {
        return true;
    }
    for (const std::string& known : names) {
        const std::string entry = lower(known);
        // An entry without a colon accepts the host on every port; one with a colon must equal the
        // whole given text. So "a.example" covers "a.example:8080", but "a.example:80" does not.
        if (entry == given || (entry.find(':') == std::string::npos && entry == name)) {
            return true;
        }
    }
    return false;
}

// Builds a plain ASCII name for every client and, when that had to differ, the exact bytes in
// percent form beside it. Only the part after the last slash is used.
std::string ContentDisposition(const std::string& name, Disposition kind)
{
    const std::string type = kind == Disposition::Attachment ? "attachment" : "inline";
    const std::size_t slash = name.find_last_of('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string ascii;
    std::string encoded;
    for (const char c : base) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // A quote or backslash would end or alter the quoted text, and a line break would end the
        // header, so each becomes an underscore. Bytes from 0x80 up do too: a two-byte UTF-8
        // letter C3 A9 gives "__" here and "%C3%A9" in the encoded form.
        const bool plain = byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
        ascii += plain ? c : '_';
        if (IsUnreserved(byte)) {
            encoded += c;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        }
    }
    // Covers a name ending in a slash, and the two names that mean folders.
    if (ascii.empty() || ascii == "." || ascii == "..") {
        return type + "; filename=\"file\"";
    }
    std::string header = type + "; filename=\"" + ascii + "\"";
    if (ascii != base) {
        header += "; filename*=UTF-8''" + encoded;
    }
    return header;
}

// Weak comparison: "W/" is taken off each listed tag, while etag is compared as given, quotes
// included. An empty etag matches nothing, not even "*".
bool MatchesEtag(const std::string& ifNoneMatch, const std::string& etag)
{
    if (etag.empty()) {
        return false;
    }
    std::size_t begin = 0;
    while (begin <= ifNoneMatch.size()) {
        std::size_t end = ifNoneMatch.find(',', begin);
        if (end == std::string::npos) {
            end = ifNoneMatch.size();
        }
        std::string tag = Trim(ifNoneMatch.substr(begin, end - begin));
        if (tag == "*") {
            return true;
        }
        if (tag.compare(0, 2, "W/") == 0) {
            tag = tag.substr(2);
        }
        if (tag == etag) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// Refuses control characters, line breaks among them, except the tab. Bytes from 0x80 up pass, and
// so does an empty value.
bool IsHeaderSafe(const std::string& value)
{
    for (const char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace webapid
