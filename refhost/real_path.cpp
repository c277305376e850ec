/*
 * Any realpath failure, not only a missing file, gives nullopt; the unique_ptr frees the buffer
 * realpath allocates.
 */
#include "refhost/real_path.h"

#include <cstdlib>
#include <memory>

namespace refhost {

std::optional<std::string> RealPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return std::nullopt;
    }
    return std::string(real.get());
}

}  // namespace refhost
