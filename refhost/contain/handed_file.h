// The descriptor a call hands back with its reply (PassFileToCaller), as
// the asking process takes it: only what it can read to a known end
// without waiting on anyone. That is a regular file open for reading, or a
// memory file sealed against writing, growing and shrinking; a pipe, a
// socket, a FIFO, a device, a folder or a memory file the call could still
// change is refused, since whoever holds its other end (the call process
// itself) could make a read wait for good or never end.
#pragma once

#include <optional>
#include <string>

namespace refhost {

// Why the descriptor fd may not be served from ("a pipe or FIFO", "a
// socket", "a memory file that is not sealed", ...); nothing when it may.
std::optional<std::string> RefusedHandedFile(int fd);

}  // namespace refhost
