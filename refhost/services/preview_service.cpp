// The host's preview service "VORNA.Vaultry.Preview" version 1, method
// "get", for the login user.
//
// Parameters:
//   "path"       hex text of the picture's share path, required.
//   "min_width"  integer > 0 (or its decimal text), optional: the smallest preview at least that
//                wide (a grid cell), or the largest one when none is.
//                Without it: the largest preview there is.
// Only JPEG previews are served, none larger than kMaxPreviewBytes or wider
// than kMaxPreviewWidth.
//
// The picture is opened as for a download (the user's rights, no symbolic
// links, regular files only) and read by the metadata library from that
// very descriptor; video and audio containers are refused before the
// library parses them. The preview is written into a sealed memory file
// whose descriptor the call passes to its caller (PassFileToCaller). The
// answer: {"content_type": "image/jpeg", "file_name", "size", "etag",
// "mtime", "width", "height"}, with "orientation" (1 to 8) when the picture
// states its EXIF orientation, which the preview itself does not carry, and
// "picture_width" and "picture_height", the picture's own size, where the
// library reads it.
//
// Error codes: 120 "path" missing or empty; 400 "min_width" not a positive
// integer; 105 no download right, or the path cannot be resolved or opened
// as the user; 410 not a regular file, or not a picture the library reads;
// 411 the picture holds no JPEG preview; 100 the picture could not be read.
#include "refhost/services/preview_service.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/call_process.h"
#include "refhost/services/picture_file.h"
#include "refhost/services/embedded_preview.h"
#include "refhost/services/memory_file.h"
#include "refhost/shares/share_file.h"
#include "refhost/log_line.h"

#include <exiv2/exiv2.hpp>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

namespace refhost {

namespace {

const int kPreviewNone = 411;

// "min_width" as a JSON integer, or as decimal text (a page's <img> asks
// with form fields, which are all texts).
bool ReadMinWidth(const VORNA::APIRequest& request, std::uint32_t& minWidth)
{
    const Json::Value value = request.GetParam("min_width", Json::Value());
    minWidth = 0;
    if (value.isNull()) {
        return true;
    }
    if (value.isString()) {
        const std::string text = value.asString();
        if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        minWidth = static_cast<std::uint32_t>(std::stoul(text));
    } else if (value.isUInt()) {
        minWidth = value.asUInt();
    }
    return minWidth > 0;
}

void ServePreview(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    std::uint32_t minWidth = 0;
    ShareFile file = OpenShareFile(request);
    if (file.error == 0 && !ReadMinWidth(request, minWidth)) {
        SetBadParameter(response, "min_width");
        return;
    }
    if (file.error != 0) {
        response.SetError(file.error, Json::Value());
        return;
    }

    UniqueFd preview;
    Json::Value data;
    try {
        Exiv2::Image::AutoPtr image = ReadPicture(file);
        if (image.get() == nullptr) {
            response.SetError(kShareFileNotRegular, Json::Value());
            return;
        }
        Exiv2::PreviewManager manager(*image);
        const Exiv2::PreviewPropertiesList all = manager.getPreviewProperties();
        const Exiv2::PreviewProperties* chosen = ChoosePreview(all, minWidth);
        if (chosen == nullptr) {
            response.SetError(kPreviewNone, Json::Value());
            return;
        }
        const Exiv2::PreviewImage picture = manager.getPreviewImage(*chosen);
        preview = SealedMemoryFile("preview", picture.pData(), picture.size());
        if (!preview) {
            LOG_LINE(LOG_ERR, "Failed to keep the preview of %s", file.realPath.c_str());
            response.SetError(kShareFileUnreadable, Json::Value());
            return;
        }
        data = FileAnswer("image/jpeg", StemOf(file.name) + "-preview.jpg", picture.size(),
                          EntityTag(file.st, "p" + std::to_string(chosen->id_)),
                          static_cast<long long>(file.st.st_mtim.tv_sec));
        data["width"] = picture.width();
        data["height"] = picture.height();
        // The picture's own pixel size (a RAW file's sensor image), which
        // its preview does not tell.
        if (image->pixelWidth() > 0 && image->pixelHeight() > 0) {
            data["picture_width"] = image->pixelWidth();
            data["picture_height"] = image->pixelHeight();
        }
        // Previews carry no orientation of their own: the picture's says
        // how to turn them upright.
        const int orientation = OrientationOf(image->exifData());
        if (orientation != 0) {
            data["orientation"] = orientation;
        }
    } catch (const Exiv2::AnyError& e) {
        LOG_LINE(LOG_ERR, "Failed to get a preview of %s, reason: %s", file.realPath.c_str(),
                 e.what());
        response.SetError(kShareFileUnreadable, Json::Value());
        return;
    }
    PassFileToCaller(preview.Get());
    response.SetSuccess(std::move(data));
}

}  // namespace

void RegisterPreviewService()
{
    RegisterApi("VORNA.Vaultry.Preview", 1, "get", ServePreview);
}

}  // namespace refhost
