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
#include "refhost/pictures/gps_position.h"
#include "refhost/pictures/picture_file.h"
#include "refhost/shares/share_file.h"
#include "refhost/log_line.h"

#include <exiv2/exiv2.hpp>
#include <syslog.h>

#include <optional>

namespace refhost {

namespace {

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

void RegisterLocationService()
{
    RegisterApi("VORNA.Vaultry.Location", 1, "get", ServeLocation);
}

}  // namespace refhost
