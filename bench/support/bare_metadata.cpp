/*
 * Joins the label and value of every accepted Exif, IPTC and XMP datum of one file into a single
 * string, with no separators. The three loops share one filter, so changing it affects all three
 * kinds alike.
 */
#include "bare_metadata.h"

#include <exiv2/exiv2.hpp>

#include <memory>

namespace benchsupport {

namespace {

bool Shown(const Exiv2::Metadatum& datum, const std::string& label)
{
    const Exiv2::TypeId type = datum.typeId();
    // Labels starting with "0x" are bare tag numbers, not names. Byte and undefined types hold raw
    // data, so they are dropped even under a named tag.
    return !label.empty() && label.compare(0, 2, "0x") != 0 && datum.groupName() != "Thumbnail" &&
           type != Exiv2::unsignedByte && type != Exiv2::signedByte && type != Exiv2::undefined;
}

}  // namespace

std::string PrintMetadataBare(const std::string& file)
{
    std::string printed;
    std::unique_ptr<Exiv2::BasicIo> io = std::make_unique<Exiv2::FileIo>(file);
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(Exiv2::BasicIo::AutoPtr(io.release()));
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    for (const Exiv2::Exifdatum& datum : exif) {
        const std::string label = datum.tagLabel();
        if (Shown(datum, label)) {
            printed += label;
            // The whole set goes along because some Exif printers consult other tags to word a
            // value.
            printed += datum.print(&exif);
        }
    }
    for (const Exiv2::Iptcdatum& datum : image->iptcData()) {
        const std::string label = datum.tagLabel();
        if (Shown(datum, label)) {
            printed += label;
            printed += datum.toString();
        }
    }
    for (const Exiv2::Xmpdatum& datum : image->xmpData()) {
        const std::string label = datum.tagLabel();
        if (Shown(datum, label)) {
            printed += label;
            printed += datum.toString();
        }
    }
    return printed;
}

}  // namespace benchsupport
