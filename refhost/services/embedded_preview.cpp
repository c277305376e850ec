/*
 * Filters the list by type, size and width, then picks by width among what remains. The result
 * points into the caller's list, so it must not outlive that list.
 */
#include "refhost/services/embedded_preview.h"

#include <vector>

namespace refhost {

const Exiv2::PreviewProperties* ChoosePreview(const Exiv2::PreviewPropertiesList& all,
                                              std::uint32_t minWidth)
{
    std::vector<const Exiv2::PreviewProperties*> usable;
    for (const Exiv2::PreviewProperties& p : all) {
        if (p.mimeType_ == "image/jpeg" && p.size_ > 0 && p.size_ <= kMaxPreviewBytes &&
            p.width_ <= kMaxPreviewWidth) {
            usable.push_back(&p);
        }
    }
    if (usable.empty()) {
        return nullptr;
    }
    // With usable widths 160, 1620 and 6000, a minWidth of 1000 gives 1620; a minWidth of 8000
    // leaves best null, and 6000 is taken below.
    if (minWidth > 0) {
        const Exiv2::PreviewProperties* best = nullptr;
        for (const Exiv2::PreviewProperties* p : usable) {
            if (p->width_ >= minWidth && (best == nullptr || p->width_ < best->width_)) {
                best = p;
            }
        }
        if (best != nullptr) {
            return best;
        }
    }
    const Exiv2::PreviewProperties* largest = usable.front();
    for (const Exiv2::PreviewProperties* p : usable) {
        // Equal widths go to the one with more bytes.
        if (p->width_ > largest->width_ ||
            (p->width_ == largest->width_ && p->size_ > largest->size_)) {
            largest = p;
        }
    }
    return largest;
}

}  // namespace refhost
