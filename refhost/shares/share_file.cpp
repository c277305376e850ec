/*
 * Opens files inside shares with the user's own rights and builds the pieces of an answer about
 * them. A request's path goes through OpenShareFile to OpenSharePath, where identity, download
 * right, resolution, open and fstat follow in that order; the first step that fails sets
 * file.error and ends the work, so callers test error before they use the rest. ShareFolderFiles
 * instead checks a folder once, keeps its descriptor, and lets Passes test names in it one at a
 * time. The functions after it work from a descriptor, a stat or plain values.
 */
#include "refhost/shares/share_file.h"

#include "refhost/shares/open_without_links.h"
#include "refhost/shares/share_paths.h"
#include "refhost/shares/share_reach.h"

#include "host/privilege.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace refhost {

namespace {

bool StartsWith(const unsigned char* bytes, std::size_t length, const char* magic,
                std::size_t magicLength, std::size_t offset = 0)
{
    // The length test comes first, so a short file never has bytes compared that were not read.
    // memcmp with an explicit length lets a magic contain zero bytes.
    return length >= offset + magicLength && std::memcmp(bytes + offset, magic, magicLength) == 0;
}

}  // namespace

ShareFile OpenShareFile(const VORNA::APIRequest& request)
{
    ShareFile file;
    const Json::Value hex = request.GetParam("path", Json::Value());
    // A missing "path" arrives as a null value, which is no string, and so gets the same error as
    // an empty one.
    if (!hex.isString() || hex.asString().empty()) {
        file.error = kShareFileBadPath;
        return file;
    }
    return OpenSharePath(WebUtils::Hex2Bin(hex.asString()), request.GetLoginUserName(),
                         request.GetSessionID());
}

ShareFile OpenSharePath(const std::string& path, const std::string& user,
                        const std::string& sessionId)
{
    ShareFile file;
    // Everything from here on runs as the user, so that the user's own
    // POSIX rights apply to every step of the resolution and to the open.
    VORNAPrivilege::PrivilegeUtil::SetEUGID(user, true);
    VORNAPrivilege::FileAccessor accessor;
    if (!accessor.HasShareDownloadPrivilege(path, user, sessionId)) {
        file.error = kShareFileNoRight;
        return file;
    }
    const std::optional<ResolvedPath> resolved = ResolveSharePath(path, user);
    // A path that does not resolve gives the same code as a missing right, so the caller cannot
    // tell the two apart.
    if (!resolved) {
        file.error = kShareFileNoRight;
        return file;
    }
    file.realPath = resolved->realPath;
    // Read-only, never waiting for a writer: a named pipe opens at once and
    // is then refused as not regular.
    file.fd.Reset(OpenWithoutLinks(AT_FDCWD, resolved->realPath, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!file.fd) {
        // Copied at once, because a later call may overwrite errno.
        const int error = errno;
        // A socket cannot be opened (ENXIO), so it is no regular file.
        if (error == ENXIO) {
            file.error = kShareFileNotRegular;
            return file;
        }
        // Failures that come from the path or the user's rights count as no right, among them
        // ELOOP for a link met on the way. What remains, such as EIO or EMFILE, is reported as
        // unreadable.
        file.error = (error == ENOENT || error == EACCES || error == EPERM || error == ELOOP ||
                      error == ENOTDIR || error == EXDEV)
                         ? kShareFileNoRight
                         : kShareFileUnreadable;
        return file;
    }
    // Taken from the descriptor, not the path, so st describes the file that will be read even if
    // the path is renamed or replaced meanwhile.
    if (fstat(file.fd.Get(), &file.st) != 0) {
        file.error = kShareFileUnreadable;
        return file;
    }
    if (!S_ISREG(file.st.st_mode)) {
        file.error = kShareFileNotRegular;
        return file;
    }
    // The name comes from the share path, not from realPath, whose last part may differ.
    // "/photo/a.nef" gives "a.nef"; without a slash the whole text is the name.
    const std::string::size_type slash = resolved->sharePath.rfind('/');
    file.name = resolved->sharePath.substr(slash == std::string::npos ? 0 : slash + 1);
    return file;
}

// Every early return leaves folder_ empty, and Passes then refuses every name, so a failed
// construction needs no separate error.
ShareFolderFiles::ShareFolderFiles(const std::string& folderPath, const std::string& user)
{
    VORNAPrivilege::PrivilegeUtil::SetEUGID(user, true);
    const std::optional<ResolvedPath> located = LocateSharePath(folderPath, user);
    const UserConfig* account = CurrentHostConfig().FindUser(user);
    if (!located || account == nullptr ||
        (located->access != Access::ReadOnly && located->access != Access::ReadWrite)) {
        return;
    }
    uid_ = account->uid;
    groups_ = UserGroups(*account);
    // Opened without a link on the way, the path is its own real location:
    // what resolution would have made of it.
    const std::string real =
        located->relative.empty() ? located->shareRoot : located->shareRoot + "/" + located->relative;
    // O_PATH needs no read right on the folder itself; the descriptor serves only as the starting
    // point for fstat and openat.
    UniqueFd folder(OpenWithoutLinks(AT_FDCWD, real, O_PATH | O_DIRECTORY));
    struct stat opened {};
    struct stat walked {};
    if (!folder || fstat(folder.Get(), &opened) != 0) {
        return;
    }
    // Comparing device and inode ties the permission walk to the folder actually opened: if the
    // path was swapped between the two, they differ and the folder is refused. Uid 0 skips the
    // walk.
    if (uid_ != 0 && (!MaySearchDown(uid_, groups_, located->shareRoot, real, walked) ||
                      walked.st_dev != opened.st_dev || walked.st_ino != opened.st_ino)) {
        return;
    }
    folder_ = std::move(folder);
}

bool ShareFolderFiles::Passes(const std::string& name) const
{
    // The length 2 keeps the zero byte in the set. A name holding one would be cut short by
    // c_str(), and another file than the one named would be tested; a slash would lead out of this
    // folder.
    if (!folder_ || name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return false;
    }
    const UniqueFd file(
        openat(folder_.Get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // The open succeeding is not enough: for a uid other than 0 the file's own stat must also pass
    // Permits. The descriptor is closed on return, so the answer holds for this moment only.
    return file && fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode) &&
           (uid_ == 0 || Permits(info, uid_, groups_, 4));
}

// Only fills in the response, for example {"name": "size", "reason": "invalid"}; the caller still
// has to return.
void SetBadParameter(VORNA::APIResponse& response, const char* name)
{
    Json::Value payload;
    payload["name"] = name;
    payload["reason"] = "invalid";
    response.SetError(kShareFileBadParameter, payload);
}

std::string ContentTypeOf(int fd)
{
    unsigned char head[32];
    // pread leaves the file offset where it was, so a later reader of the descriptor still starts
    // at its own place. An empty file or a failed read gives n = 0, which matches no magic and
    // ends as application/octet-stream.
    const ssize_t got = pread(fd, head, sizeof head, 0);
    const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (StartsWith(head, n, "\xFF\xD8\xFF", 3)) {
        return "image/jpeg";
    }
    if (StartsWith(head, n, "\x89PNG\r\n\x1A\n", 8)) {
        return "image/png";
    }
    if (StartsWith(head, n, "GIF87a", 6) || StartsWith(head, n, "GIF89a", 6)) {
        return "image/gif";
    }
    // Two letters alone would match much plain text, so at least 14 bytes are required as well.
    if (StartsWith(head, n, "BM", 2) && n >= 14) {
        return "image/bmp";
    }
    if (StartsWith(head, n, "RIFF", 4) && StartsWith(head, n, "WEBP", 4, 8)) {
        return "image/webp";
    }
    // TIFF in both byte orders, and BigTIFF; DNG, NEF, ARW, CR2, PEF, SR2
    // and others are TIFF inside.
    if (StartsWith(head, n, "II*\0", 4) || StartsWith(head, n, "MM\0*", 4) ||
        StartsWith(head, n, "II+\0", 4) || StartsWith(head, n, "MM\0+", 4)) {
        return "image/tiff";
    }
    return "application/octet-stream";
}

// "a.b.jpg" gives "a.b", while ".hidden" stays whole because its only dot comes first.
std::string StemOf(const std::string& name)
{
    const std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string EntityTag(const struct stat& st, const std::string& variant)
{
    // The change time too: a user can set the modification time back after
    // writing the file over, never the change time.
    char text[160];
    // Inode 16, size 512, mtime 5 s, ctime 6 s and variant "t256" give "10-200-5.0-6.0-t256" in
    // hex, quotes included. The variant keeps thumbnails of different sizes from sharing a tag,
    // and must be short enough for the whole to fit in text.
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx.%lx-%llx.%lx%s%s\"",
                  static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec),
                  static_cast<unsigned long>(st.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(st.st_ctim.tv_sec),
                  static_cast<unsigned long>(st.st_ctim.tv_nsec), variant.empty() ? "" : "-",
                  variant.c_str());
    return text;
}

Json::Value FileAnswer(const std::string& contentType, const std::string& fileName,
                       long long size, const std::string& etag, long long mtime)
{
    Json::Value data(Json::objectValue);
    data["content_type"] = contentType;
    data["file_name"] = fileName;
    // Stored as 64-bit, so a file over 4 GiB keeps its true size.
    data["size"] = Json::Value(static_cast<Json::Int64>(size));
    data["etag"] = etag;
    data["mtime"] = Json::Value(static_cast<Json::Int64>(mtime));
    return data;
}

}  // namespace refhost
