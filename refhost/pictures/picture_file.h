// Reading the metadata of a picture that OpenShareFile opened, for the
// services that answer from a picture's metadata (preview, location, a RAW
// file's thumbnail).
#pragma once

#include "refhost/shares/share_file.h"

#include <exiv2/exiv2.hpp>

namespace refhost {

// The picture behind file.fd with its metadata read, or nullptr when it is
// not a picture format the library reads as one: video and audio
// containers are refused before the library parses them; of ISO media
// files only still pictures (HEIC, HEIF, AVIF, see iso_media_brand.h) are
// read. The library reads
// the descriptor that was checked, by its /proc name, never the path again.
// Throws Exiv2::AnyError when the picture cannot be read.
Exiv2::Image::AutoPtr ReadPicture(const ShareFile& file);

// The picture io holds with its metadata read, as ReadPicture reads one,
// for a reader that has the file's bytes but cannot open it by name.
Exiv2::Image::AutoPtr ReadPictureFrom(Exiv2::BasicIo::AutoPtr io);

// The picture's EXIF orientation, 1 to 8, or 0 when it states none.
int OrientationOf(const Exiv2::ExifData& exif);

}  // namespace refhost
