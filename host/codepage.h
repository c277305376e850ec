// The host's code pages and UTF-8 conversion.
#pragma once

// Code page number meaning UTF-8.
enum { VLIBC_CODEPAGE_UTF8 = 42 };

// Selectors for VLIBCCodePageGet.
enum { VLIBC_CODEPAGE_SYSTEM = 1 };

extern "C" {
// Stores the code page of the given kind in *codePage. 0 on success,
// negative for an unknown kind (then *codePage is untouched).
int VLIBCCodePageGet(int kind, int* codePage);

// Non-zero when text is valid UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
int VLIBCUnicodeIsUTF8(const char* text);

// Converts NUL-terminated text from codePage to UTF-8 into out, which holds
// outSize bytes, NUL included. Returns the number of bytes written before
// the NUL, or a negative number for an unknown code page, an invalid byte
// sequence or a buffer that is too small.
int VLIBCUnicodeStrCPToUTF8(int codePage, const char* text, char* out, int outSize);
}
