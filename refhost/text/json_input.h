// Reading JSON text the host takes from outside: configuration files and
// command-line parameters.
#pragma once

#include <json/value.h>

#include <string>

namespace refhost {

// Arrays and objects nested deeper than this are refused: the reader
// recurses once per level.
const int kJsonDepthLimit = 1000;

// Parses text as one JSON document, strictly: no comments, nothing after the
// document, no trailing commas in arrays or objects, no duplicate keys, no
// NaN or infinities, at most kJsonDepthLimit levels deep. On failure returns
// false with the reason in errors, one message for the first fault: "line L,
// column C: " and JsonCpp's words; it never throws for what text holds.
bool ParseStrictJson(const std::string& text, Json::Value& value, std::string& errors);
// The same for the text from begin to end.
bool ParseStrictJson(const char* begin, const char* end, Json::Value& value, std::string& errors);

}  // namespace refhost
