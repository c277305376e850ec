// Which files the metadata index reads: those whose extension is one of the
// host's picture extensions (host/picture_extensions.h) or of the picture
// formats the index knows beyond them (heic, heif, hif, avif, webp, jxl),
// in any case.
#pragma once

#include <string_view>

namespace refhost {
namespace index {

bool IsIndexedName(std::string_view name);

}  // namespace index
}  // namespace refhost
