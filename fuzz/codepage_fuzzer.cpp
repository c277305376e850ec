// The UTF-8 check and the conversion to UTF-8 from every code page the host
// knows. The first byte picks the code page, the second the size of the
// output buffer; the rest, up to its first NUL, is the text.
#include "fuzz_check.h"

#include "host/codepage.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kCodePages[] = {VLIBC_CODEPAGE_UTF8, 874, 932, 936, 949, 950, 1250, 1251,
                          1252, 1253, 1254, 1255, 1256, 1257, 1258};

// A decoder written the plain way, by code point, to hold the check against.
bool IsUtf8ByCodePoint(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Converts into a buffer of outSize bytes; the result, or nothing on failure.
bool Convert(int codePage, const std::string& text, std::size_t outSize, std::string& out)
{
    std::vector<char> buffer(outSize + 1, '\x55');  // one guard byte past the end
    const int written = VLIBCUnicodeStrCPToUTF8(codePage, text.c_str(), buffer.data(),
                                                static_cast<int>(outSize));
    FUZZ_CHECK(buffer[outSize] == '\x55', "nothing is written past the buffer");
    if (written < 0) {
        return false;
    }
    FUZZ_CHECK(static_cast<std::size_t>(written) < outSize, "room is left for the NUL");
    FUZZ_CHECK(buffer[static_cast<std::size_t>(written)] == '\0', "the result ends in a NUL");
    out.assign(buffer.data(), static_cast<std::size_t>(written));
    FUZZ_CHECK(std::strlen(out.c_str()) == out.size(), "the result holds no NUL");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const int codePage = kCodePages[data[0] % (sizeof kCodePages / sizeof kCodePages[0])];
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    text = text.c_str();  // what a NUL-terminated text holds

    const bool utf8 = VLIBCUnicodeIsUTF8(text.c_str()) != 0;
    FUZZ_CHECK(utf8 == IsUtf8ByCodePoint(text), "the UTF-8 check agrees with a plain decoder");

    // Roomy enough for anything: what it gives is the conversion.
    std::string roomy;
    const bool converted = Convert(codePage, text, 4 * text.size() + 16, roomy);
    if (converted) {
        FUZZ_CHECK(IsUtf8ByCodePoint(roomy), "a conversion gives UTF-8");
    }
    if (codePage == VLIBC_CODEPAGE_UTF8) {
        FUZZ_CHECK(converted == utf8, "UTF-8 converts exactly when it is valid");
        FUZZ_CHECK(!converted || roomy == text, "UTF-8 converts to itself");
    }
    // The module gives three bytes per byte of text and one for the NUL:
    // whatever converts at all must convert in that.
    std::string tight;
    FUZZ_CHECK(Convert(codePage, text, 3 * text.size() + 1, tight) == converted && tight == roomy,
               "three bytes per byte are room enough");

    // A buffer too small fails cleanly or gives a whole result.
    std::string small;
    const std::size_t smallSize = 1 + data[1] % (text.size() + 1);
    if (Convert(codePage, text, smallSize, small)) {
        FUZZ_CHECK(converted && small == roomy, "a small buffer gives all or nothing");
    }
    return 0;
}
