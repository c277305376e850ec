// The order of file names as people read them: without regard to case and
// accents first ("a" beside "A" and "Ä"), runs of digits by their value
// ("IMG_9" before "IMG_10"), then the finer differences, and the bytes last
// so that no two different names compare equal. It is the Unicode collation
// of the root locale with numeric ordering (ICU), the one a browser's
// Intl.Collator with {numeric: true} follows, so that a page sorting names
// itself agrees with the listing.
#pragma once

#include <string>
#include <string_view>

namespace refhost {

// Appends the collation key of a UTF-8 name to keys: two names are in order
// when their keys are, compared as bytes (memcmp, shorter first on a tie of
// the shorter's length). Keys end in a NUL of their own. Returns whether
// the key is the collation's; when it is not (ICU could make no collator for
// this thread), the key is the name's bytes alone. Any thread may call it:
// each has a collator of its own, cloned from one made once.
bool AppendNameKey(std::string_view name, std::string& keys);

// Whether name a comes before name b in this order.
bool NameBefore(std::string_view a, std::string_view b);

}  // namespace refhost
