#include "refhost/text/utf8.h"

namespace refhost {

namespace {

bool InRange(unsigned char byte, unsigned char low, unsigned char high)
{
    return byte >= low && byte <= high;
}

}  // namespace

Utf8Step NextUtf8(const unsigned char* text, std::size_t size)
{
    const unsigned char lead = text[0];
    if (lead < 0x80) {
        return {1, true};
    }

    // The allowed range of the second byte depends on the lead byte; it is
    // what keeps out overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (InRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (InRange(lead, 0xE1, 0xEC) || InRange(lead, 0xEE, 0xEF)) {
        length = 3;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (InRange(lead, 0xF1, 0xF3)) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else {
        return {1, false};  // continuation byte, C0, C1 or F5..FF
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (i >= size || !InRange(text[i], low, high)) {
            return {i, false};
        }
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

bool IsValidUtf8(const char* text, std::size_t size)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t at = 0;
    while (at < size) {
        if (bytes[at] < 0x80) {  // ASCII, the common case, without a call
            ++at;
            continue;
        }
        const Utf8Step step = NextUtf8(bytes + at, size - at);
        if (!step.valid) {
            return false;
        }
        at += step.length;
    }
    return true;
}

}  // namespace refhost
