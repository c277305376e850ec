// The check of the reply text a call process sends, made in one pass over
// the bytes without building any document: the caller passes the very text
// on when it is well-formed and has the envelope's shape.
#pragma once

#include <optional>

namespace refhost {

// The end of the one JSON value that begins at begin (after any blanks), or
// null when there is none. Strict: the grammar of RFC 8259 and no more (no
// comments, no NaN, no leading zeros), strings of well-formed UTF-8 without
// control characters and with surrogate escapes only in pairs, no key twice
// in one object (compared after escapes are read), at most kJsonDepthLimit
// levels of arrays and objects.
const char* SkipStrictJson(const char* begin, const char* end);

// What the reply from begin to end says: true for
// {"success":true,"data":VALUE}, false for
// {"success":false,"error":{"code":N}} or
// {"success":false,"error":{"code":N,"errors":VALUE}} with N a non-zero
// int, exactly so written (members in this order, no blanks) and VALUE
// strict JSON; nothing for any other text.
std::optional<bool> CheckReply(const char* begin, const char* end);

}  // namespace refhost
