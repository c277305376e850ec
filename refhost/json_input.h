// Reading JSON text the host takes from outside: configuration files and
// command-line parameters.
#pragma once

#include <json/value.h>

#include <string>

namespace refhost {

// Parses text as one JSON document, strictly: no comments, nothing after the
// document, no duplicate keys, no NaN or infinities. On failure returns false
// with JsonCpp's message, trailing blanks trimmed, in errors.
bool ParseStrictJson(const std::string& text, Json::Value& value, std::string& errors);

}  // namespace refhost
