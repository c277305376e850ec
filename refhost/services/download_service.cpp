// The host's download service "VORNA.Vaultry.Download" version 1, method
// "get", for the login user.
//
// Parameters:
//   "path"         hex text of the file's share path ("/photo/a.jpg"), required.
//   "disposition"  "attachment" to have the browser save the file rather
//                  than show it, optional (default "inline").
//
// The file is opened under the user's identity (share download right and
// POSIX rights both apply), without following symbolic links and only when
// it is a regular file. The call passes the open descriptor to its caller
// (PassFileToCaller) and answers with the headers for it:
//   {"content_type", "file_name", "size", "etag", "mtime"}, and
//   "disposition": "attachment" when that was asked, and "ranges": "bytes",
//   which has the server answer a byte range of the file when asked.
// "content_type" comes from the file's first bytes, never from its name
// alone: a clip (its bytes a clip's container under a clip's name) is
// video/mp4, video/quicktime, video/3gpp, video/webm or video/x-matroska.
//
// Error codes: 120 "path" missing or empty; 400 "disposition" neither
// "inline" nor "attachment"; 105 no download right, or the
// path cannot be resolved or opened as the user; 410 not a regular file;
// 100 the file could not be read.
#include "refhost/services/download_service.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/dispatch.h"
#include "refhost/pictures/clip_file.h"
#include "refhost/shares/share_file.h"

namespace refhost {

namespace {


void ServeDownload(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    const Json::Value disposition = request.GetParam("disposition", Json::Value("inline"));
    const bool attachment = disposition.isString() && disposition.asString() == "attachment";
    if (!attachment && !(disposition.isString() && disposition.asString() == "inline")) {
        SetBadParameter(response, "disposition");
        return;
    }
    ShareFile file = OpenShareFile(request);
    if (file.error != 0) {
        response.SetError(file.error, Json::Value());
        return;
    }
    const ClipContainer clip = ContainerOfClip(file.fd.Get(), file.name);
    const std::string type =
        clip != ClipContainer::None ? ClipContentType(file.fd.Get(), clip) : ContentTypeOf(file.fd.Get());
    Json::Value data = FileAnswer(type, file.name,
                                  static_cast<long long>(file.st.st_size), EntityTag(file.st),
                                  static_cast<long long>(file.st.st_mtim.tv_sec));
    // The server serves one byte range of it, from this descriptor, when a
    // client asks (a clip's player seeking).
    data["ranges"] = "bytes";
    if (attachment) {
        data["disposition"] = "attachment";
    }
    PassFileToCaller(file.fd.Get());
    response.SetSuccess(std::move(data));
}

}  // namespace

void RegisterDownloadService()
{
    RegisterApi("VORNA.Vaultry.Download", 1, "get", ServeDownload);
}

}  // namespace refhost
