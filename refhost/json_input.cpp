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
    std::istringstream in(text);
    errors.clear();
    if (Json::parseFromStream(builder, in, &value, &errors)) {
        return true;
    }
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) {
        errors.pop_back();
    }
    return false;
}

}  // namespace refhost
