// The one strict UTF-8 decoder of the host: the UTF-8 test of the code-page
// service and the JSON writer both walk text with it, so they agree on what
// is valid.
#pragma once

#include <cstddef>

namespace refhost {

struct Utf8Step {
    std::size_t length;  // bytes taken: the character, or the invalid run (at least 1)
    bool valid;          // a well-formed character
};

// Looks at the sequence starting at text[0] (size > 0). A well-formed
// character has no overlong form, is no surrogate and is at most U+10FFFF.
// An invalid sequence is the longest start of a well-formed one that is
// there (at least one byte), so the byte that breaks it begins the next step.
Utf8Step NextUtf8(const unsigned char* text, std::size_t size);

// True when all size bytes of text are well-formed UTF-8.
bool IsValidUtf8(const char* text, std::size_t size);

}  // namespace refhost
