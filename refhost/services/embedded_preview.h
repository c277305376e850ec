// The JPEG previews a picture holds, as the metadata library finds them:
// which of them a service serves.
#pragma once

#include <exiv2/exiv2.hpp>

#include <cstdint>

namespace refhost {

// Never a preview over 32 MiB or wider than 12,000 pixels.
constexpr std::uint32_t kMaxPreviewBytes = 32u << 20;
constexpr std::uint32_t kMaxPreviewWidth = 12000;

// The JPEG preview to serve among the library's list, or nullptr: the
// smallest at least minWidth wide, or the largest when none is (minWidth
// 0: the largest), never one over the limits above.
const Exiv2::PreviewProperties* ChoosePreview(const Exiv2::PreviewPropertiesList& all,
                                              std::uint32_t minWidth);

}  // namespace refhost
