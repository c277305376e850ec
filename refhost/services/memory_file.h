// A sealed memory file: bytes made in a call (a preview, a thumbnail) that
// the call hands to its caller as a descriptor to stream.
#pragma once

#include "refhost/unique_fd.h"

#include <cstddef>

namespace refhost {

// A memory file holding bytes, sealed against any change and positioned at
// its start; invalid when it cannot be made.
UniqueFd SealedMemoryFile(const char* name, const void* bytes, std::size_t size);

}  // namespace refhost
