#include "refhost/services/embedded_preview.h"

#include <vector>

namespace refhost {

bool IsPictureType(int type)
{
    switch (type) {
    case Exiv2::ImageType::jpeg:
    case Exiv2::ImageType::exv:
    case Exiv2::ImageType::crw:
    case Exiv2::ImageType::tiff:
    case Exiv2::ImageType::mrw:
    case Exiv2::ImageType::png:
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::raf:
    case Exiv2::ImageType::orf:
    case Exiv2::ImageType::gif:
    case Exiv2::ImageType::psd:
    case Exiv2::ImageType::tga:
    case Exiv2::ImageType::bmp:
    case Exiv2::ImageType::jp2:
    case Exiv2::ImageType::rw2:
    case Exiv2::ImageType::pgf:
    case Exiv2::ImageType::webp:
        return true;
    default:
        return false;
    }
}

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
        if (p->width_ > largest->width_ ||
            (p->width_ == largest->width_ && p->size_ > largest->size_)) {
            largest = p;
        }
    }
    return largest;
}

}  // namespace refhost
