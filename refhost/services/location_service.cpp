// The host's location service "VORNA.Vaultry.Location" version 1, method
// "get", for the login user.
//
// Parameters:
//   "path"  hex text of the picture's share path, required.
//
// The picture is opened as for a download (the user's rights, no symbolic
// links, regular files only) and its metadata read from that descriptor,
// as the preview service reads it. The answer is the position in decimal
// degrees computed from the picture's GPS rationals themselves (the printed
// values are rounded to whole seconds): {"latitude", "longitude"}, south
// and west negative; or null when the picture states no position, or one
// that is incomplete, out of range or not of the types the standard gives
// (three unsigned rationals, the reference an ASCII letter).
//
// Error codes: 120 "path" missing or empty; 105 no download right, or the
// path cannot be resolved or opened as the user; 410 not a regular file, or
// not a picture the library reads; 100 the picture could not be read.
#include "refhost/services/location_service.h"

#include "refhost/api/api_registry.h"
#include "refhost/services/picture_file.h"
#include "refhost/shares/share_file.h"
#include "refhost/log_line.h"

#include <exiv2/exiv2.hpp>
#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <optional>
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

void ServeLocation(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    const ShareFile file = OpenShareFile(request);
    if (file.error != 0) {
        response.SetError(file.error, Json::Value());
        return;
    }
    Json::Value data;
    try {
        const Exiv2::Image::AutoPtr image = ReadPicture(file);
        if (image.get() == nullptr) {
            response.SetError(kShareFileNotRegular, Json::Value());
            return;
        }
        if (const std::optional<GpsPosition> position = PositionOf(image->exifData())) {
            data["latitude"] = position->latitude;
            data["longitude"] = position->longitude;
        }
    } catch (const Exiv2::AnyError& e) {
        LOG_LINE(LOG_ERR, "Failed to read the position of %s, reason: %s", file.realPath.c_str(),
                 e.what());
        response.SetError(kShareFileUnreadable, Json::Value());
        return;
    }
    response.SetSuccess(std::move(data));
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

void RegisterLocationService()
{
    RegisterApi("VORNA.Vaultry.Location", 1, "get", ServeLocation);
}

}  // namespace refhost
