/*
 * Replaces each ASCII control byte with "#" and three octal digits, leaving other bytes unchanged.
 */
#include "refhost/text/control_escape.h"

namespace refhost {

std::string EscapeControlCharacters(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes would compare below 0x20 without this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        // A newline (0x0A) becomes "#012", DEL "#177".
        out += '#';
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    }
    return out;
}

}  // namespace refhost
