// A compact JSON writer over Json::Value. JsonCpp's own writer escapes bytes
// that are not UTF-8 badly and can swallow the character after them; this one
// replaces each invalid sequence with U+FFFD and keeps everything else.
#include "refhost/text/json_output.h"

#include "refhost/text/utf8.h"

#include <json/writer.h>

#include <charconv>
#include <cstdio>
#include <set>
#include <string>

namespace refhost {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// Runs of bytes that need no escape are copied whole; only control
// characters, quotes, backslashes and bytes above 0x7F are looked at one by
// one. False when it replaced a sequence that is not UTF-8.
bool WriteString(std::string& out, const char* begin, const char* end)
{
    bool valid = true;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(begin);
    const std::size_t size = static_cast<std::size_t>(end - begin);
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet written
    std::size_t at = 0;
    while (at < size) {
        const unsigned char c = bytes[at];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        out.append(begin + run, at - run);
        if (c >= 0x80) {
            const Utf8Step step = NextUtf8(bytes + at, size - at);
            if (step.valid) {
                out.append(begin + at, step.length);
            } else {
                out += kReplacement;
                valid = false;
            }
            at += step.length;
        } else {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            }
            }
            ++at;
        }
        run = at;
    }
    out.append(begin + run, size - run);
    out += '"';
    return valid;
}

// Integers straight into the text, without a string of their own.
template <typename Number>
void WriteInteger(std::string& out, Number number)
{
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, written.ptr);
}

void WriteObject(std::string& out, const Json::Value& value);

void Write(std::string& out, const Json::Value& value)
{
    switch (value.type()) {
    case Json::nullValue:
        out += "null";
        break;
    case Json::booleanValue:
        out += value.asBool() ? "true" : "false";
        break;
    case Json::intValue:
        WriteInteger(out, value.asLargestInt());
        break;
    case Json::uintValue:
        WriteInteger(out, value.asLargestUInt());
        break;
    case Json::realValue:
        out += Json::valueToString(value.asDouble());
        break;
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end)) {
            WriteString(out, begin, end);
        } else {
            out += "\"\"";
        }
        break;
    }
    case Json::arrayValue: {
        // Walked in order with an iterator: indexing looks every element up.
        out += '[';
        bool first = true;
        for (const Json::Value& element : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            Write(out, element);
        }
        out += ']';
        break;
    }
    case Json::objectValue:
        WriteObject(out, value);
        break;
    }
}

// Keys are unique in a Json::Value, but two keys that are not UTF-8 can read
// the same once their invalid bytes are replaced ("\xfe.jpg", "\xff.jpg"):
// then only the first in key order is written, so that the text never holds
// a key twice. Keys are only tracked for an object that has such a key: the
// object is written as it comes, and written again tracking its keys when
// one turns out not to be UTF-8.
bool WriteMembers(std::string& out, const Json::Value& value, bool replacing)
{
    std::set<std::string> written;
    std::string key;
    out += '{';
    bool first = true;
    for (Json::Value::const_iterator it = value.begin(); it != value.end(); ++it) {
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        if (!first) {
            out += ',';
        }
        if (replacing) {
            key.clear();
            WriteString(key, begin, end);
            if (!written.insert(key).second) {
                if (!first) {
                    out.pop_back();
                }
                continue;
            }
            out += key;
        } else if (!WriteString(out, begin, end)) {
            return false;
        }
        first = false;
        out += ':';
        Write(out, *it);
    }
    out += '}';
    return true;
}

void WriteObject(std::string& out, const Json::Value& value)
{
    const std::size_t start = out.size();
    if (!WriteMembers(out, value, false)) {
        out.resize(start);
        WriteMembers(out, value, true);
    }
}

}  // namespace

std::string WriteJson(const Json::Value& value)
{
    std::string out;
    Write(out, value);
    return out;
}

void AppendJson(std::string& out, const Json::Value& value)
{
    Write(out, value);
}

}  // namespace refhost
