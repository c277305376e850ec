// The host's archive service "VORNA.Vaultry.Archive" version 1, method
// "get", for the login user: the check made inside the call process.
//
// Parameters:
//   "paths"  a JSON array of hex texts of files' share paths, at most 10,000
//            (or a text holding that array), required.
//   "name"   the archive's name without ".zip", optional (default
//            "pictures").
//
// Every file is opened as a download opens it (share download right, POSIX
// rights of the user, no symbolic link followed, a regular file only), so
// that a file the user may not read, or that is gone, is refused before the
// first byte of the archive leaves. The answer: {"file_name": "NAME.zip",
// "files": N, "bytes": TOTAL}; the asking process then streams the archive.
//
// Error codes: 400 "paths" or "name" not as above (payload
// {"name", "reason"}); 105 a file the user may not download, or that cannot
// be resolved or opened; 410 a file that is not a regular file; 100 one that
// could not be read. The errors of a file name it: {"path": "/photo/a.jpg"}.
#include "refhost/services/archive_service.h"

#include "refhost/api/api_registry.h"
#include "refhost/shares/share_file.h"
#include "refhost/text/json_input.h"
#include "refhost/text/hex_digit.h"
#include "refhost/text/utf8.h"

#include "host/webapi.h"

namespace refhost {

const char kArchiveApi[] = "VORNA.Vaultry.Archive";

std::optional<std::vector<std::string>> ArchivePaths(const Json::Value& asked, std::string& reason)
{
    Json::Value list = asked;
    if (list.isString()) {
        std::string errors;
        const std::string text = list.asString();
        if (!ParseStrictJson(text, list, errors)) {
            reason = "not a JSON array";
            return std::nullopt;
        }
    }
    if (!list.isArray() || list.empty()) {
        reason = list.isNull() ? "missing" : list.isArray() ? "empty" : "not a JSON array";
        return std::nullopt;
    }
    if (list.size() > kMostArchivePaths) {
        reason = "more than 10000 paths";
        return std::nullopt;
    }
    std::vector<std::string> paths;
    paths.reserve(list.size());
    for (const Json::Value& hex : list) {
        const std::string path = hex.isString() ? WebUtils::Hex2Bin(hex.asString()) : std::string();
        if (path.empty()) {
            reason = "not a hex share path";
            return std::nullopt;
        }
        paths.push_back(path);
    }
    return paths;
}


CallRequest ArchiveFileCall(const std::string& sharePath, const std::string& user,
                            const std::string& sessionId)
{
    CallRequest call;
    call.api = "VORNA.Vaultry.Download";
    call.version = 1;
    call.method = "get";
    call.params["path"] = HexText(sharePath);
    call.user = user;
    call.sessionId = sessionId;
    return call;
}

namespace {

// A file name for the archive from the asked name: its own characters, where
// they can stand in a file name, and ".zip".
std::string ArchiveFileName(const std::string& name)
{
    std::string safe;
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        safe += byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' ? '_' : c;
    }
    if (safe.empty() || safe == "." || safe == "..") {
        safe = "pictures";
    }
    return safe + ".zip";
}

void ServeArchive(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    std::string reason;
    const std::optional<std::vector<std::string>> paths =
        ArchivePaths(request.GetParam("paths", Json::Value()), reason);
    Json::Value bad(Json::objectValue);
    if (!paths) {
        bad["name"] = "paths";
        bad["reason"] = reason;
        response.SetError(kShareFileBadParameter, bad);
        return;
    }
    const Json::Value name = request.GetParam("name", Json::Value("pictures"));
    if (!name.isString() || name.asString().size() > 200 ||
        !IsValidUtf8(name.asString().data(), name.asString().size())) {
        bad["name"] = "name";
        bad["reason"] = "invalid";
        response.SetError(kShareFileBadParameter, bad);
        return;
    }
    const std::string user = request.GetLoginUserName();
    long long bytes = 0;
    for (const std::string& path : *paths) {
        const ShareFile file = OpenSharePath(path, user, request.GetSessionID());
        if (file.error != 0) {
            Json::Value named(Json::objectValue);
            named["path"] = IsValidUtf8(path.data(), path.size()) ? path : std::string("(not UTF-8)");
            response.SetError(file.error, named);
            return;
        }
        bytes += static_cast<long long>(file.st.st_size);
    }
    Json::Value data(Json::objectValue);
    data["file_name"] = ArchiveFileName(name.asString());
    data["files"] = static_cast<Json::UInt64>(paths->size());
    data["bytes"] = static_cast<Json::Int64>(bytes);
    response.SetSuccess(std::move(data));
}

}  // namespace

void RegisterArchiveService()
{
    RegisterApi(kArchiveApi, 1, "get", ServeArchive);
}

}  // namespace refhost
