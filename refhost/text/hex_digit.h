// Hexadecimal digits both ways: the value of one digit, shared by the
// host's hex parameter decoding, the check of call replies' \u escapes and
// the web server's percent-decoding of forms; and the lower-case hex text
// of bytes, as share paths travel in parameters and answers.
#pragma once

#include <cstddef>
#include <string>

namespace refhost {

// 0 to 15 for 0-9, a-f and A-F; -1 for any other character.
inline int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Two lower-case digits a byte.
inline std::string HexText(const unsigned char* bytes, std::size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

inline std::string HexText(const std::string& bytes)
{
    return HexText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace refhost
