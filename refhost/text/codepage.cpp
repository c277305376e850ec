// Conversion of code-page text to UTF-8 with iconv (the system code page
// itself is the installed configuration's: config/host_config.cpp).
#include "host/codepage.h"

#include "refhost/text/utf8.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// iconv's name for a Windows code page number, or null when it is unknown.
const char* CharsetOf(int codePage)
{
    // UTF-8 has no entry because VLIBCUnicodeStrCPToUTF8 deals with it before asking.
    switch (codePage) {
    case 874: return "CP874";
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 1253: return "CP1253";
    case 1254: return "CP1254";
    case 1255: return "CP1255";
    case 1256: return "CP1256";
    case 1257: return "CP1257";
    case 1258: return "CP1258";
    default: return nullptr;
    }
}

// Owns one iconv descriptor for the length of a conversion, so every early return closes it.
// Copying is deleted because two owners would close it twice.
class Converter {
public:
    explicit Converter(const char* charset) : cd_(iconv_open("UTF-8", charset)) {}
    ~Converter()
    {
        if (ok()) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // iconv_open signals failure with (iconv_t)-1, so a null test would miss it.
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

}  // namespace

extern "C" int VLIBCUnicodeIsUTF8(const char* text)
{
    return text != nullptr && refhost::IsValidUtf8(text, std::strlen(text)) ? 1 : 0;
}

// Returns the bytes written without the NUL, or -1. After a failed conversion out may hold a
// partial, unterminated result.
extern "C" int VLIBCUnicodeStrCPToUTF8(int codePage, const char* text, char* out, int outSize)
{
    if (text == nullptr || out == nullptr || outSize <= 0) {
        return -1;
    }
    const std::size_t length = std::strlen(text);

    if (codePage == VLIBC_CODEPAGE_UTF8) {
        // Text that is already UTF-8 is still validated, and its NUL must fit: 4 bytes need an
        // outSize of at least 5.
        if (!refhost::IsValidUtf8(text, length) || length >= static_cast<std::size_t>(outSize)) {
            return -1;
        }
        std::memcpy(out, text, length + 1);
        return static_cast<int>(length);
    }

    const char* charset = CharsetOf(codePage);
    if (charset == nullptr) {
        return -1;
    }
    Converter converter(charset);
    if (!converter.ok()) {
        return -1;
    }
    // iconv takes a non-const pointer but does not write to the input.
    char* in = const_cast<char*>(text);
    std::size_t inLeft = length;
    char* at = out;
    // One byte stays free for the NUL.
    std::size_t outLeft = static_cast<std::size_t>(outSize) - 1;
    // The second call, with null input, flushes what the decoder still holds, such as a CP1258
    // letter waiting for a combining mark; without it that last letter could be lost. Byte E9 in
    // CP1252 becomes C3 A9, so the result is 2.
    if (iconv(converter.get(), &in, &inLeft, &at, &outLeft) == static_cast<std::size_t>(-1) ||
        iconv(converter.get(), nullptr, nullptr, &at, &outLeft) == static_cast<std::size_t>(-1)) {
        return -1;  // EILSEQ, EINVAL (cut short) or E2BIG
    }
    *at = '\0';
    return static_cast<int>(at - out);
}
