#include "refhost/text/plain_run.h"

#include <cstdint>
#include <cstring>

namespace refhost {

// Eight bytes at a time: a word is plain when none of its bytes is below
// 0x20, at or above 0x80, a quote or a backslash. The first word that holds
// one is looked at byte by byte.
const char* PlainRunEnd(const char* begin, const char* end)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    const char* p = begin;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // A byte below n shows in (word - n * kOnes) & ~word & kHighs, for
        // words of bytes below 0x80 (a byte at or above it shows in word
        // itself); a byte equal to c as a zero byte of word ^ (c * kOnes).
        const std::uint64_t control = (word - 0x20 * kOnes) & ~word;
        const std::uint64_t quote = word ^ ('"' * kOnes);
        const std::uint64_t backslash = word ^ ('\\' * kOnes);
        const std::uint64_t special = control | ((quote - kOnes) & ~quote) |
                                      ((backslash - kOnes) & ~backslash) | word;
        if ((special & kHighs) != 0) {
            break;
        }
        p += 8;
    }
    while (p != end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            break;
        }
        ++p;
    }
    return p;
}

}  // namespace refhost
