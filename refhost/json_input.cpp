/*
 * Configures a JsonCpp reader to refuse what it would otherwise tolerate, and reports both of its
 * ways of failing, a false result and an exception, as false with a message.
 */
#include "json_input.h"

#include <json/reader.h>

#include <sstream>

namespace refhost {

bool ParseStrictJson(const std::string& text, Json::Value& value, std::string& errors)
{
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = false;
    builder["stackLimit"] = kJsonDepthLimit;
    std::istringstream in(text);
    errors.clear();
    try {
        if (Json::parseFromStream(builder, in, &value, &errors)) {
            return true;
        }
    } catch (const Json::Exception&) {
        // The reader throws instead of reporting for a document nested
        // deeper than its limit.
        value = Json::Value();
        errors = "nested deeper than " + std::to_string(kJsonDepthLimit) + " levels";
        return false;
    }
    // JsonCpp ends its messages with a newline, so "bad value\n" becomes "bad value". Emptiness is
    // tested first because back() on an empty string is undefined.
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) {
        errors.pop_back();
    }
    return false;
}

}  // namespace refhost
