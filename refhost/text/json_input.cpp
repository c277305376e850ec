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
        builder["rejectDupKeys"] = true;
        builder["allowSpecialFloats"] = false;
        builder["stackLimit"] = kJsonDepthLimit;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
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
