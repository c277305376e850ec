/*
 * Judges a file by its name alone, without opening it: the extension, in lower case, is looked up
 * in two lists of pictures' extensions, and what neither holds is left to the clips' test.
 */
#include "refhost/index/indexed_names.h"

#include "host/picture_extensions.h"
#include "refhost/pictures/clip_file.h"

#include <cctype>
#include <string>

namespace refhost {
namespace index {

namespace {

const char* const kMoreExtensions[] = {"heic", "heif", "hif", "avif", "webp", "jxl"};

}  // namespace

bool IsIndexedName(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    // Four characters are the most an extension may have: "a.heic" goes on, "a.backup" ends here.
    if (dot == std::string_view::npos || name.size() - dot - 1 > 4) {
        return false;
    }
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* known : VORNA::kPictureExtensions) {
        if (extension == known) {
            return true;
        }
    }
    for (const char* known : kMoreExtensions) {
        if (extension == known) {
            return true;
        }
    }
    return HasClipExtension(std::string(name));
}

}  // namespace index
}  // namespace refhost
