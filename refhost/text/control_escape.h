// Text for a line-oriented stream: what goes to standard error must stay on
// one line whatever names or messages it carries.
#pragma once

#include <string>

namespace refhost {

// text with every ASCII control character (0x00 to 0x1F and 0x7F) written
// as "#" and three octal digits, the form the system log daemon stores them
// in: "a\nb" becomes "a#012b". Every other byte stays as it is.
std::string EscapeControlCharacters(const std::string& text);

}  // namespace refhost
