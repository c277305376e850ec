// The host's thumbnail service "VORNA.Vaultry.Thumbnail" version 1, method
// "get", for the login user.
//
// Parameters:
//   "path"  hex text of the picture's share path, required.
//   "size"  the thumbnail's longer side: 256 (default), 512, 1024 or 2048, as
//           an integer or its decimal text.
//
// The picture is opened as for a download (the user's rights, no symbolic
// links, regular files only) and decoded with libvips from that very
// descriptor, by the loader its first bytes call for (JPEG, PNG, GIF, TIFF,
// WebP, HEIF and AVIF, JPEG XL); a clip's (MP4, QuickTime, 3GP, Matroska,
// WebM) source is its poster frame, decoded with FFmpeg (clip_file.h);
// a RAW file's source is its largest embedded JPEG preview, turned as the
// RAW file's EXIF orientation says. The thumbnail stands upright, is never
// larger than the picture and goes to the caller in a sealed memory file
// (PassFileToCaller). The answer: {"content_type": "image/jpeg",
// "file_name", "size", "etag", "mtime"}, the ETag from the source file's
// identity, size and time and the size asked.
//
// Method "clip", for the tile and the large view of a clip: {"duration"
// (seconds), "width", "height" (as it is shown, turned upright),
// "frame_rate", "time" (epoch seconds), "latitude", "longitude"}, each null
// when the clip does not state it in range; errors as for "get", 410 for a
// file that is not a clip.
//
// Error codes: 120 "path" missing or empty; 400 "size" not one offered
// (payload names it); 105 no download right, or the path cannot be resolved
// or opened as the user; 410 not a regular file, or not a picture the
// service decodes; 411 a RAW file without a JPEG preview; 100 the picture
// could not be decoded (logged).
#include "refhost/log_line.h"
#include "refhost/services/thumbnail_service.h"

#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"
#include "refhost/contain/call_policy.h"
#include "refhost/shares/share_file.h"
#include "refhost/pictures/clip_file.h"
#include "refhost/services/memory_file.h"
#include "refhost/services/thumbnail_cache.h"
#include "refhost/services/thumbnail_picture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace refhost {

namespace {

const char kApi[] = "VORNA.Vaultry.Thumbnail";
// The internal method the caller's side asks for first: the rights are
// checked as for "get", and the source file is handed back instead of a
// thumbnail. No client may ask for it (call_policy.h).
const char kProbeMethod[] = "cache_probe";

// The sizes offered: a cell of the grid, a phone's sharper cell, a view and
// a large view.
const int kSizes[] = {256, 512, 1024, 2048};

bool IsOfferedSize(int size)
{
    return std::find(std::begin(kSizes), std::end(kSizes), size) != std::end(kSizes);
}

// "size" as one of the offered sizes, given as an integer or its decimal
// text; 0 for anything else.
int ReadSize(const VORNA::APIRequest& request)
{
    const Json::Value value = request.GetParam("size", Json::Value());
    if (value.isNull()) {
        return 256;
    }
    int size = 0;
    if (value.isString()) {
        const std::string text = value.asString();
        for (const int offered : kSizes) {
            size = text == std::to_string(offered) ? offered : size;
        }
    } else if (value.isInt()) {
        size = value.asInt();
    }
    return IsOfferedSize(size) ? size : 0;
}

std::string ThumbnailTag(const struct stat& source, int size)
{
    return EntityTag(source, "t" + std::to_string(size));
}

std::string ThumbnailName(const std::string& sourceName, int size)
{
    return StemOf(sourceName) + "-" + std::to_string(size) + ".jpg";
}

// The source of a thumbnail: the picture opened with the user's rights and
// its kind, or the error (set on response) that refuses it.
struct ThumbnailSource {
    ShareFile file;
    int size = 0;
    PictureKind kind = PictureKind::Unknown;
};

std::optional<ThumbnailSource> OpenSource(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    ThumbnailSource source;
    source.file = OpenShareFile(request);
    source.size = source.file.error == 0 ? ReadSize(request) : 0;
    if (source.file.error == 0 && source.size == 0) {
        SetBadParameter(response, "size");
        return std::nullopt;
    }
    if (source.file.error != 0) {
        response.SetError(source.file.error, Json::Value());
        return std::nullopt;
    }
    source.kind = KindOfPicture(source.file.fd.Get(), source.file.name);
    if (source.kind == PictureKind::Unknown) {
        response.SetError(kShareFileNotRegular, Json::Value());
        return std::nullopt;
    }
    return source;
}

void ServeCacheProbe(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    const std::optional<ThumbnailSource> source = OpenSource(request, response);
    if (!source) {
        return;
    }
    Json::Value data(Json::objectValue);
    data["file_name"] = ThumbnailName(source->file.name, source->size);
    data["thumbnail_size"] = source->size;
    PassFileToCaller(source->file.fd.Get());
    response.SetSuccess(std::move(data));
}

void ServeThumbnail(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    std::optional<ThumbnailSource> source = OpenSource(request, response);
    if (!source) {
        return;
    }
    const ShareFile& file = source->file;
    const PictureKind kind = source->kind;
    const int size = source->size;
    const Thumbnail thumbnail = MakeThumbnail(file, kind, size);
    if (thumbnail.error != 0) {
        response.SetError(thumbnail.error, Json::Value());
        return;
    }
    const UniqueFd memory =
        SealedMemoryFile("thumbnail", thumbnail.jpeg.data(), thumbnail.jpeg.size());
    if (!memory) {
        LOG_LINE(LOG_ERR, "Failed to keep the thumbnail of %s", file.realPath.c_str());
        response.SetError(kShareFileUnreadable, Json::Value());
        return;
    }
    PassFileToCaller(memory.Get());
    response.SetSuccess(FileAnswer(
        "image/jpeg", ThumbnailName(file.name, size), static_cast<long long>(thumbnail.jpeg.size()),
        ThumbnailTag(file.st, size), static_cast<long long>(file.st.st_mtim.tv_sec)));
}

Json::Value NumberOrNull(bool known, double value)
{
    return known ? Json::Value(value) : Json::Value();
}

void ServeClipFacts(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    ShareFile file = OpenShareFile(request);
    if (file.error != 0) {
        response.SetError(file.error, Json::Value());
        return;
    }
    const ClipContainer container = ContainerOfClip(file.fd.Get(), file.name);
    if (container == ClipContainer::None) {
        response.SetError(kShareFileNotRegular, Json::Value());
        return;
    }
    const ClipFacts facts = ReadClipFacts(file.fd.Get(), container);
    if (!facts.error.empty()) {
        LOG_LINE(LOG_ERR, "Failed to read the clip %s, reason: %s", file.realPath.c_str(),
                 facts.error.c_str());
        response.SetError(kShareFileUnreadable, Json::Value());
        return;
    }
    const bool lying = facts.rotation == 90 || facts.rotation == 270;
    Json::Value data(Json::objectValue);
    data["duration"] = NumberOrNull(facts.duration > 0, facts.duration);
    data["width"] = facts.width > 0 ? Json::Value(lying ? facts.height : facts.width) : Json::Value();
    data["height"] = facts.height > 0 ? Json::Value(lying ? facts.width : facts.height) : Json::Value();
    data["frame_rate"] = NumberOrNull(facts.frameRate > 0, facts.frameRate);
    data["time"] = facts.hasTime ? Json::Value(static_cast<Json::Int64>(facts.time)) : Json::Value();
    data["latitude"] = NumberOrNull(facts.hasPlace, facts.latitude);
    data["longitude"] = NumberOrNull(facts.hasPlace, facts.longitude);
    response.SetSuccess(std::move(data));
}

// The cache of the installed configuration, or null when it names none.
const ThumbnailCache* CurrentCache()
{
    static std::unique_ptr<ThumbnailCache> cache;
    static unsigned long long generation = 0;
    if (generation != HostConfigGeneration()) {
        generation = HostConfigGeneration();
        const ThumbnailCacheConfig& config = CurrentHostConfig().thumbnailCache;
        cache = config.folder.empty()
                    ? nullptr
                    : std::make_unique<ThumbnailCache>(config.folder, config.maxBytes,
                                                       config.reserveBytes);
    }
    return cache.get();
}

// A source that a call process hands back stands for the user's right to
// read it only when it is open for reading: a descriptor opened O_PATH (or
// for writing only) proves nothing.
bool IsOpenForReading(int fd, struct stat& st)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_WRONLY &&
           fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The caller's side of "get", in the process that asks for calls (it alone
// may enter the cache): a first contained call (kProbeMethod) checks the
// rights and hands back the source file, whose identity keys the cache;
// only when nothing is kept for it does a second contained call make the
// thumbnail, which is then kept. Nothing cached is handed out without the
// first call's rights check, and a call process never sees the cache.
CallReply ServeThumbnailThroughCache(const CallRequest& call, UniqueFd* file,
                                     const ContainedCallRunner& contained)
{
    const ThumbnailCache* cache = CurrentCache();
    const UserConfig* user = CurrentHostConfig().FindUser(call.user);
    if (cache == nullptr || user == nullptr) {
        return contained(call, file);
    }

    CallRequest probe = call;
    probe.method = kProbeMethod;
    UniqueFd source;
    const CallReply checked = contained(probe, &source);
    if (!checked.success) {
        return checked;
    }
    struct stat st {};
    const Json::Value data = checked.Document()["data"];
    const int size = data["thumbnail_size"].isInt() ? data["thumbnail_size"].asInt() : 0;
    if (!source || !IsOpenForReading(source.Get(), st) || !IsOfferedSize(size) ||
        !data["file_name"].isString()) {
        LOG_LINE(LOG_ERR, "Call %s 1 get for user %s handed back no readable source", kApi,
                 call.user.c_str());
        return FailureReply(kShareFileUnreadable);
    }
    const ThumbnailKey key = ThumbnailKey::Of(user->uid, st, size);
    UniqueFd kept = cache->Find(key);
    struct stat keptSt {};
    if (kept && fstat(kept.Get(), &keptSt) == 0) {
        if (file != nullptr) {
            *file = std::move(kept);
        }
        return SuccessReply(FileAnswer("image/jpeg", data["file_name"].asString(),
                                       static_cast<long long>(keptSt.st_size),
                                       ThumbnailTag(st, size),
                                       static_cast<long long>(st.st_mtim.tv_sec)));
    }
    source.Reset();

    UniqueFd made;
    CallReply reply = contained(call, &made);
    // Kept only when it was made from the very file the rights were checked
    // on, unchanged since.
    if (reply.success && made && reply.Document()["data"]["etag"] == ThumbnailTag(st, size)) {
        cache->Keep(key, made.Get());
    }
    if (file != nullptr) {
        *file = std::move(made);
    }
    return reply;
}

}  // namespace

void RegisterThumbnailService()
{
    RegisterApi(kApi, 1, "get", ServeThumbnail);
    RegisterApi(kApi, 1, "clip", ServeClipFacts);
    RegisterApi(kApi, 1, kProbeMethod, ServeCacheProbe);
    RegisterInternalMethod(kApi, 1, kProbeMethod);
    RegisterCallerSide(kApi, 1, "get", ServeThumbnailThroughCache);
}

}  // namespace refhost
