// Where a picture was taken, from its EXIF GPS rationals.
#pragma once

#include <optional>

namespace Exiv2 {
class ExifData;
}

namespace refhost {

// A position in decimal degrees, south and west negative.
struct GpsPosition {
    double latitude = 0;
    double longitude = 0;
};

// The position a picture's EXIF GPS rationals state, computed from the
// rationals themselves; nothing when it states none, or one that is
// incomplete or out of range.
// The location service and the metadata index both read positions with it.
std::optional<GpsPosition> PositionOf(const Exiv2::ExifData& exif);

}  // namespace refhost
