// The real form of a path, for the configuration (share and home folders)
// and the resolution of share paths alike.
#pragma once

#include <optional>
#include <string>

namespace refhost {

// The real form of path, symbolic links resolved; nothing when it does not
// exist.
std::optional<std::string> RealPath(const std::string& path);

}  // namespace refhost
