#include "refhost/pictures/picture_file.h"

#include "refhost/pictures/iso_media_brand.h"

#include <exiv2/bmffimage.hpp>
#include <exiv2/webpimage.hpp>
#include <unistd.h>

#include <memory>
#include <string>

namespace refhost {

namespace {

// The formats the library reads as pictures; its video and audio readers
// (QuickTime, RIFF, Matroska, ASF) are never handed a user's file, nor is
// its BMFF reader anything but a still picture's ISO media file.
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

// Whether io holds a still picture in an ISO media file (HEIC, HEIF,
// AVIF), which the library's BMFF reader reads once it is enabled.
bool IsIsoMediaPictureIo(Exiv2::BasicIo& io)
{
    if (io.open() != 0) {
        return false;
    }
    const Exiv2::DataBuf head = io.read(16);
    io.close();
    if (!IsIsoMediaPicture(head.pData_, head.size_ > 0 ? static_cast<std::size_t>(head.size_) : 0)) {
        return false;
    }
    static const bool enabled = Exiv2::enableBMFF(true);
    return enabled;
}

}  // namespace

Exiv2::Image::AutoPtr ReadPicture(const ShareFile& file)
{
    const std::string fdName = "/proc/self/fd/" + std::to_string(file.fd.Get());
    Exiv2::BasicIo::AutoPtr io(std::make_unique<Exiv2::FileIo>(fdName).release());
    return ReadPictureFrom(std::move(io));
}

Exiv2::Image::AutoPtr ReadPictureFrom(Exiv2::BasicIo::AutoPtr io)
{
    const bool isoMediaPicture = IsIsoMediaPictureIo(*io);
    const int type = Exiv2::ImageFactory::getType(*io);
    if (isoMediaPicture ? type != Exiv2::ImageType::bmff : !IsPictureType(type)) {
        return Exiv2::Image::AutoPtr();
    }
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
    if (image.get() != nullptr) {
        image->readMetadata();
    }
    return image;
}

int OrientationOf(const Exiv2::ExifData& exif)
{
    const auto datum = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (datum == exif.end() || datum->count() == 0) {
        return 0;
    }
    const long value = datum->toLong();
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
}

}  // namespace refhost
