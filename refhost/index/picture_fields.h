// What the metadata index keeps of one picture's own metadata: read from
// the picture in a reader process (ReadPictureFields), sent to the indexer
// as a compact record (EncodeFields) and taken back there only after every
// field is checked (DecodeFields), since a reader that read a hostile file
// may say anything.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace Exiv2 {
class Image;
}

namespace refhost {

struct ClipFacts;

namespace index {

struct PictureFields {
    std::string type;  // "jpeg", "tiff", "raw", "png", ..., by content; never empty
    // The time taken, ISO 8601 ("2021-06-01T10:20:30", with ".25" and
    // "+02:00" only where stated), or "" when the picture states none.
    std::string taken;
    std::string make, model, lens;  // trimmed; "" when not stated
    std::optional<double> focalLength, aperture, exposure;
    std::optional<long long> iso, width, height, orientation, rating;
    std::optional<double> latitude, longitude;
    std::string caption, title, keywords, city, country;  // UTF-8; keywords one per line
    std::optional<double> duration, frameRate;  // of a clip: seconds, frames per second
};

// The picture's fields from its metadata, read already. codePage converts
// IPTC text that is not UTF-8, as "info" converts it; text that stays
// invalid is left out.
PictureFields ReadPictureFields(Exiv2::Image& image, int codePage);

// The type of a picture the metadata library does not read, from its first
// bytes ("jxl"), or "" for none.
std::string OtherPictureType(const unsigned char* bytes, std::size_t size);

// "heif" or "avif" for a still picture in an ISO media file (as
// refhost/pictures/iso_media_brand.h tells it), else "".
std::string IsoMediaType(const unsigned char* bytes, std::size_t size);

// A clip's fields from its facts: its type by content type ("mp4", "mov",
// "3gp", "webm", "mkv"), size, the turn it is shown with as an EXIF
// orientation, duration, frame rate, recording time (UTC, "+00:00") and
// place.
PictureFields ClipFields(const ClipFacts& facts, const std::string& contentType);

// The fields as one record: each text as four bytes of length and its
// bytes, then each number as a byte that says whether it is there and its
// eight bytes, all in a set order. Read and written on the same machine.
std::string EncodeFields(const PictureFields& fields);

// The fields back from a reader's record, or nothing when it is not what a
// reader sends: cut short or longer, a type not known, text that is not
// UTF-8 or too long, a number out of its range, a time that is no time.
std::optional<PictureFields> DecodeFields(const char* record, std::size_t size);

// The taken time's local clock read as UTC, in seconds, and its day
// "YYYY-MM-DD"; nothing for a text that is no time as PictureFields keeps it.
struct LocalTime {
    long long seconds = 0;
    std::string day;
};
std::optional<LocalTime> LocalTimeOf(const std::string& taken);

// A camera's name as the index shows it: the model alone where it starts
// with the make's first word (ignoring case), else "make model"; either
// alone when the other is empty.
std::string CameraName(const std::string& make, const std::string& model);

}  // namespace index
}  // namespace refhost
