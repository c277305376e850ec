// The value of one hexadecimal digit, shared by the host's hex parameter
// decoding, the check of call replies' \u escapes and the web server's
// percent-decoding of forms.
#pragma once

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

}  // namespace refhost
