// Making one thumbnail with libvips, inside the contained call: the picture's
// own pixels, or a RAW file's largest embedded JPEG preview, scaled so that
// its longer side is at most the size asked and turned upright.
#pragma once

#include "refhost/shares/share_file.h"

#include <string>

namespace refhost {

// How a file's bytes are decoded; decided from the bytes, never from a
// loader's own claim.
enum class PictureKind {
    Unknown,  // nothing this service decodes (BMP among them: libvips has no loader of its own)
    Jpeg,
    Png,
    Gif,
    Tiff,  // a TIFF decoded for its own pixels
    Raw,   // its largest embedded JPEG preview is the source
    Webp,
    Heif,  // a still picture in an ISO media file: HEIC, HEIF, AVIF
    Jxl,
    Clip,  // a video: its poster frame (clip_file.h)
};

// The kind of the file's bytes, read from fd at offset 0. name (the last
// segment of its share path) tells a TIFF-based RAW file (DNG, NEF, ARW, ...)
// from a plain TIFF, which have the same bytes at their start; the RAW
// formats of other structures are told by their bytes alone. An ISO media
// file is a picture only when its major brand names a still picture (see
// iso_media_brand.h); any other ISO media file, and a Matroska or WebM
// file, is a Clip when name has a clip extension, and otherwise Unknown.
PictureKind KindOfPicture(int fd, const std::string& name);

struct Thumbnail {
    int error = 0;     // 0, or the service's error code (logged where it says so)
    std::string jpeg;  // the thumbnail's bytes
    int width = 0;
    int height = 0;
};

// The thumbnail of the picture OpenShareFile opened (read only through its
// descriptor), its longer side size pixels at most (never enlarged).
// Errors: 100 the file could not be decoded or is over the pixel limit
// (logged); 411 a RAW file without a JPEG preview that is not TIFF inside.
Thumbnail MakeThumbnail(const ShareFile& file, PictureKind kind, int size);

}  // namespace refhost
