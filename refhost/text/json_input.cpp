#include "refhost/text/json_input.h"

#include <json/reader.h>

#include <memory>

namespace refhost {

namespace {

// Made once per thread: building a reader costs as much as parsing a short
// document. One reader is not for two threads at once; it starts afresh with
// every document.
Json::CharReader& StrictReader()
{
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = false;
        builder["failIfExtra"] = true;
        builder["allowTrailingCommas"] = false;
        builder["rejectDupKeys"] = true;
        builder["allowSpecialFloats"] = false;
        builder["stackLimit"] = kJsonDepthLimit;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

// The reader's first error as one line, "line L, column C: what". After an
// error inside the document the reader goes on and reports the rest of it
// as "Extra non-whitespace after JSON value" too: that second report is
// dropped. A detail's own position ("See Line 1, Column 9 for detail.")
// stays, joined by "; ".
std::string FirstError(const std::string& reported)
{
    const std::string marker = "* Line ";
    std::size_t start = reported.find(marker);
    if (start == std::string::npos) {
        return reported;
    }
    start += marker.size();
    const std::size_t next = reported.find("\n" + marker, start);
    std::string first = reported.substr(start, next == std::string::npos ? std::string::npos
                                                                         : next - start);
    std::string line;
    std::size_t from = 0;
    bool position = true;
    for (std::size_t end; from <= first.size(); from = end + 1) {
        end = first.find('\n', from);
        if (end == std::string::npos) {
            end = first.size();
        }
        std::string part = first.substr(from, end - from);
        const std::size_t text = part.find_first_not_of(' ');
        if (text == std::string::npos) {
            continue;
        }
        part.erase(0, text);
        if (position) {
            // "1, Column 9" -> "line 1, column 9:"
            const std::size_t column = part.find(", Column ");
            if (column != std::string::npos) {
                part.replace(column, 9, ", column ");
            }
            line = "line " + part + ":";
            position = false;
        } else {
            line += (line.back() == ':' ? " " : "; ") + part;
        }
    }
    return line;
}

}  // namespace

bool ParseStrictJson(const char* begin, const char* end, Json::Value& value, std::string& errors)
{
    errors.clear();
    try {
        if (StrictReader().parse(begin, end, &value, &errors)) {
            return true;
        }
    } catch (const Json::Exception&) {
        // The reader throws instead of reporting for a document nested
        // deeper than its limit.
        value = Json::Value();
        errors = "nested deeper than " + std::to_string(kJsonDepthLimit) + " levels";
        return false;
    }
    errors = FirstError(errors);
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) {
        errors.pop_back();
    }
    return false;
}

bool ParseStrictJson(const std::string& text, Json::Value& value, std::string& errors)
{
    return ParseStrictJson(text.data(), text.data() + text.size(), value, errors);
}

}  // namespace refhost
