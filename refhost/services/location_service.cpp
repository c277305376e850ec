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
// that is incomplete or out of range.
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

#include <cmath>
#include <optional>
#include <string>

namespace refhost {

namespace {

// Degrees, minutes and seconds (three rationals) with their reference
// letter; negative for refNegative ("S" or "W").
std::optional<double> Coordinate(const Exiv2::ExifData& exif, const char* key, const char* refKey,
                                 char refPositive, char refNegative, double limit)
{
    const auto value = exif.findKey(Exiv2::ExifKey(key));
    const auto ref = exif.findKey(Exiv2::ExifKey(refKey));
    if (value == exif.end() || ref == exif.end() || value->count() != 3) {
        return std::nullopt;
    }
    const std::string letter = ref->toString();
    if (letter.empty() || (letter[0] != refPositive && letter[0] != refNegative)) {
        return std::nullopt;
    }
    double degrees = 0;
    double unit = 1;
    for (long i = 0; i < 3; ++i) {
        const Exiv2::Rational part = value->toRational(i);
        if (part.second == 0 || part.first < 0 || part.second < 0) {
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
