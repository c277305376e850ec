#include "refhost/pictures/gps_position.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace refhost {

namespace {

// The reference letter of a coordinate: ASCII, one letter (its count holds
// the closing NUL); empty for anything else.
std::string ReferenceLetter(const Exiv2::Exifdatum& ref)
{
    if (ref.typeId() != Exiv2::asciiString) {
        return "";
    }
    std::string letter = ref.toString();
    letter.erase(std::min(letter.find('\0'), letter.size()));
    return letter.size() == 1 ? letter : "";
}

// Degrees, minutes and seconds, as the standard stores them (three unsigned
// rationals), with their reference letter; negative for refNegative ("S" or
// "W"). A position of any other type or count is none: the text "10", for
// one, is not three rationals.
std::optional<double> Coordinate(const Exiv2::ExifData& exif, const char* key, const char* refKey,
                                 char refPositive, char refNegative, double limit)
{
    const auto value = exif.findKey(Exiv2::ExifKey(key));
    const auto ref = exif.findKey(Exiv2::ExifKey(refKey));
    if (value == exif.end() || ref == exif.end() || value->typeId() != Exiv2::unsignedRational ||
        value->count() != 3) {
        return std::nullopt;
    }
    const auto* rationals = dynamic_cast<const Exiv2::URationalValue*>(&value->value());
    const std::string letter = ReferenceLetter(*ref);
    if (rationals == nullptr || rationals->value_.size() != 3 || letter.empty() ||
        (letter[0] != refPositive && letter[0] != refNegative)) {
        return std::nullopt;
    }
    double degrees = 0;
    double unit = 1;
    for (const Exiv2::URational& part : rationals->value_) {
        if (part.second == 0) {
            return std::nullopt;
        }
        degrees += static_cast<double>(part.first) / static_cast<double>(part.second) / unit;
        unit *= 60;
    }
    if (!std::isfinite(degrees) || degrees > limit) {
        return std::nullopt;
    }
    return letter[0] == refNegative ? -degrees : degrees;
}

}  // namespace

std::optional<GpsPosition> PositionOf(const Exiv2::ExifData& exif)
{
    const std::optional<double> latitude = Coordinate(
        exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'N', 'S', 90);
    const std::optional<double> longitude = Coordinate(
        exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'E', 'W', 180);
    if (!latitude || !longitude) {
        return std::nullopt;
    }
    return GpsPosition{*latitude, *longitude};
}

}  // namespace refhost
