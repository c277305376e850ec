// Compact JSON text that is always valid UTF-8.
#pragma once

#include <json/value.h>

#include <string>

namespace refhost {

// Writes value as compact JSON. In every string, each byte sequence that is
// not UTF-8 becomes U+FFFD and every other character is kept as it is.
// Object members come in JsonCpp's key order.
std::string WriteJson(const Json::Value& value);

// The same, appended to out.
void AppendJson(std::string& out, const Json::Value& value);

}  // namespace refhost
