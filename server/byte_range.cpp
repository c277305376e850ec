#include "server/byte_range.h"

#include <cctype>
#include <climits>
#include <cstddef>

namespace webapid {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Digits at text[at...], at least one; a number past LLONG_MAX is kept at
// LLONG_MAX, which is past the end of any file.
bool ReadNumber(const std::string& text, std::size_t& at, long long& value)
{
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        const int digit = text[at] - '0';
        value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
        ++at;
    }
    return at > start;
}

// One range spec of the set: FIRST-LAST, FIRST- or -SUFFIX; last is -1 when
// open, first -1 for a suffix.
bool ReadSpec(const std::string& text, std::size_t& at, long long& first, long long& last)
{
    first = -1;
    last = -1;
    if (at < text.size() && text[at] == '-') {
        ++at;
        return ReadNumber(text, at, last);
    }
    if (!ReadNumber(text, at, first) || at >= text.size() || text[at] != '-') {
        return false;
    }
    ++at;
    if (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        return ReadNumber(text, at, last) && last >= first;
    }
    return true;
}

bool EqualsIgnoringCase(const std::string& text, std::size_t at, const char* word)
{
    for (std::size_t i = 0; word[i] != '\0'; ++i) {
        if (at + i >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

ByteRange ChooseByteRange(const std::string& header, long long size)
{
    ByteRange whole;
    std::size_t at = 0;
    while (at < header.size() && IsBlank(header[at])) {
        ++at;
    }
    if (header.size() > 4096 || !EqualsIgnoringCase(header, at, "bytes=")) {
        return whole;
    }
    at += 6;
    long long first = -1;
    long long last = -1;
    int specs = 0;
    // The set: specs separated by commas, blanks around them, empty
    // elements allowed as the grammar allows them.
    while (at < header.size()) {
        while (at < header.size() && (IsBlank(header[at]) || header[at] == ',')) {
            ++at;
        }
        if (at == header.size()) {
            break;
        }
        if (!ReadSpec(header, at, first, last)) {
            return whole;
        }
        ++specs;
        while (at < header.size() && IsBlank(header[at])) {
            ++at;
        }
        if (at < header.size() && header[at] != ',') {
            return whole;
        }
    }
    if (specs != 1) {
        return whole;
    }
    ByteRange range;
    if (first < 0) {
        // The last `last` bytes, all of them when the file is shorter.
        if (last == 0 || size == 0) {
            range.kind = ByteRange::Kind::Unsatisfiable;
            return range;
        }
        range.kind = ByteRange::Kind::Part;
        range.first = last >= size ? 0 : size - last;
        range.length = size - range.first;
        return range;
    }
    if (first >= size) {
        range.kind = ByteRange::Kind::Unsatisfiable;
        return range;
    }
    range.kind = ByteRange::Kind::Part;
    range.first = first;
    range.length = (last < 0 || last >= size ? size - 1 : last) - first + 1;
    return range;
}

bool IfRangeHolds(const std::string& ifRange, const std::string& etag,
                  const std::string& lastModified)
{
    if (ifRange.empty()) {
        return true;
    }
    if (ifRange[0] == '"' || ifRange.compare(0, 2, "W/") == 0) {
        // A strong comparison: a weak tag never matches.
        return !etag.empty() && etag[0] == '"' && ifRange == etag;
    }
    return !lastModified.empty() && ifRange == lastModified;
}

std::string ContentRange(const ByteRange& range, long long size)
{
    if (range.kind != ByteRange::Kind::Part) {
        return "bytes */" + std::to_string(size);
    }
    return "bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

}  // namespace webapid
