// The characters a JSON string carries as they are: printable ASCII but the
// quote and the backslash. Every other byte (a control character, a quote,
// a backslash, a byte of a multi-byte character) needs a look of its own.
#pragma once

namespace refhost {

// Where the run of such characters that begins at begin ends: the first
// byte before end that is not one, or end.
const char* PlainRunEnd(const char* begin, const char* end);

}  // namespace refhost
