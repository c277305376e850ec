// The host's file-listing service "VORNA.Vaultry.List" version 2, method
// "list": the entries of one folder inside a share, for the user named in
// the call.
//
// The call runs as root (callers open an identity scope around it), so the
// service applies the named user's rights from the host configuration
// itself: the user needs at least the "list" level on the folder's share
// (the home folder is the user's own, read-write).
//
// Parameters:
//   "folder_path"     share path of the folder ("/photo/sub"), required.
//   "filetype"        "file", "dir" or "all" (default "all").
//   "pattern"         comma-separated shell patterns, matched against the
//                     name alone without case (fnmatch with FNM_CASEFOLD, C
//                     locale: ASCII letters fold). Empty items are ignored;
//                     no item at all (missing or "") matches every name.
//                     "*" also matches a leading dot.
//   "sort_by"         "name" (byte order), "size" or "mtime" (default
//                     "name"); equal sizes or times are ordered by name.
//   "sort_direction"  "ASC" or "DESC", in any case (default "ASC"). DESC
//                     reverses the whole order, ties included.
//   "offset"          entries to skip after sorting, integer >= 0 (default 0).
//   "limit"           most entries to return, integer >= 0. Missing: no
//                     limit, every entry from "offset" on; 0 returns none,
//                     "total" still counts them all.
//   "additional"      array of "time" and/or "size" (default none).
//
// Reply data: {"files": [{"name", "path", "isdir", "additional": {"size",
// "time": {"mtime", "atime", "ctime"}}}], "offset", "total"}. "path" is the
// entry's share path; "additional" and its members are present only as
// asked; times are seconds since the epoch; "total" counts every entry that
// passed the filters, before "offset" and "limit".
//
// Error codes of this service (null payload except for 400):
//   400  a bad parameter; payload {"name": PARAMETER, "reason": "required"
//        or "invalid"}
//   401  no such folder: the path is refused, does not exist or is not a
//        directory
//   402  the folder exists but cannot be read
//   403  the user is unknown or has no list right on the folder's share
//
// Entries: "." and ".." are left out; every other name is listed as it is
// (spaces, non-UTF-8 bytes, leading dots). An entry that vanishes while the
// folder is read is skipped. A symbolic link is followed only when its
// target, links resolved, lies inside the share: it is then listed with its
// target's kind, size and times. Links that leave the share, dangle or loop
// are skipped, so nothing of what lies outside the share shows through.
//
// One pass over the directory: entries are filtered by name and, where the
// directory reports the kind, by kind before any stat; each remaining entry
// is stat'ed once relative to the open directory, the result sorted once.
#include "list_service.h"

#include "api_registry.h"
#include "share_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace refhost {

namespace {

const char* const kApi = "VORNA.Vaultry.List";
const int kVersion = 2;
const char* const kMethod = "list";

enum ListError {
    kListBadParameter = 400,
    kListNoSuchFolder = 401,
    kListNotReadable = 402,
    kListNoRight = 403,
};

enum class FileType { File, Dir, All };
enum class SortKey { Name, Size, Mtime };

// One item of "pattern". Items of the form "*" + literal (no wildcard, ASCII
// only), as the module's extension filter is, are tested as a suffix; the
// rest go through fnmatch.
struct NamePattern {
    std::string text;
    bool suffixOnly = false;
    std::string suffix;  // lower case
};

struct ListOptions {
    std::string folderPath;
    FileType fileType = FileType::All;
    std::vector<NamePattern> patterns;
    SortKey sortKey = SortKey::Name;
    bool descending = false;
    std::uint64_t offset = 0;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    bool wantTime = false;
    bool wantSize = false;
};

// A parameter that cannot be used; carries what 400's payload names.
struct BadParameter {
    const char* name;
    const char* reason;
};

struct Entry {
    std::string name;
    bool isDir = false;
    std::uint64_t size = 0;
    struct timespec mtime {};
    std::int64_t atime = 0;
    std::int64_t ctime = 0;
};

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(const std::string& text, const char* word)
{
    std::size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i) {
        if (AsciiLower(text[i]) != AsciiLower(word[i])) {
            return false;
        }
    }
    return i == text.size() && word[i] == '\0';
}

NamePattern CompilePattern(const std::string& text)
{
    NamePattern pattern;
    pattern.text = text;
    if (text.size() >= 1 && text[0] == '*') {
        bool literal = true;
        for (std::size_t i = 1; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '*' || c == '?' || c == '[' || c == '\\' || c >= 0x80) {
                literal = false;
                break;
            }
        }
        if (literal) {
            pattern.suffixOnly = true;
            for (std::size_t i = 1; i < text.size(); ++i) {
                pattern.suffix += AsciiLower(text[i]);
            }
        }
    }
    return pattern;
}

bool Matches(const NamePattern& pattern, const char* name, std::size_t length)
{
    if (!pattern.suffixOnly) {
        return fnmatch(pattern.text.c_str(), name, FNM_CASEFOLD) == 0;
    }
    const std::string& suffix = pattern.suffix;
    if (length < suffix.size()) {
        return false;
    }
    const char* tail = name + (length - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (AsciiLower(tail[i]) != suffix[i]) {
            return false;
        }
    }
    return true;
}

bool NameWanted(const ListOptions& options, const char* name)
{
    if (options.patterns.empty()) {
        return true;
    }
    const std::size_t length = std::char_traits<char>::length(name);
    for (const NamePattern& pattern : options.patterns) {
        if (Matches(pattern, name, length)) {
            return true;
        }
    }
    return false;
}

bool KindWanted(FileType type, bool isDir)
{
    return type == FileType::All || (type == FileType::Dir) == isDir;
}

std::string TextParam(const Json::Value& params, const char* name, const char* defaultText)
{
    const Json::Value& value = params[name];
    if (value.isNull()) {
        return defaultText;
    }
    if (!value.isString()) {
        throw BadParameter{name, "invalid"};
    }
    return value.asString();
}

std::uint64_t CountParam(const Json::Value& params, const char* name, std::uint64_t defaultCount)
{
    const Json::Value& value = params[name];
    if (value.isNull()) {
        return defaultCount;
    }
    if (!value.isUInt64()) {  // also refuses negatives and fractions
        throw BadParameter{name, "invalid"};
    }
    return value.asUInt64();
}

ListOptions ReadOptions(const Json::Value& params)
{
    if (!params.isObject()) {
        throw BadParameter{"folder_path", "required"};
    }
    ListOptions options;
    const Json::Value& folder = params["folder_path"];
    if (folder.isNull()) {
        throw BadParameter{"folder_path", "required"};
    }
    if (!folder.isString() || folder.asString().empty()) {
        throw BadParameter{"folder_path", "invalid"};
    }
    options.folderPath = folder.asString();

    const std::string fileType = TextParam(params, "filetype", "all");
    if (fileType == "file") {
        options.fileType = FileType::File;
    } else if (fileType == "dir") {
        options.fileType = FileType::Dir;
    } else if (fileType != "all") {
        throw BadParameter{"filetype", "invalid"};
    }

    const std::string patterns = TextParam(params, "pattern", "");
    std::string::size_type start = 0;
    while (start <= patterns.size()) {
        std::string::size_type comma = patterns.find(',', start);
        if (comma == std::string::npos) {
            comma = patterns.size();
        }
        if (comma > start) {
            options.patterns.push_back(CompilePattern(patterns.substr(start, comma - start)));
        }
        start = comma + 1;
    }

    const std::string sortBy = TextParam(params, "sort_by", "name");
    if (sortBy == "size") {
        options.sortKey = SortKey::Size;
    } else if (sortBy == "mtime") {
        options.sortKey = SortKey::Mtime;
    } else if (sortBy != "name") {
        throw BadParameter{"sort_by", "invalid"};
    }

    const std::string direction = TextParam(params, "sort_direction", "ASC");
    if (EqualsIgnoringCase(direction, "desc")) {
        options.descending = true;
    } else if (!EqualsIgnoringCase(direction, "asc")) {
        throw BadParameter{"sort_direction", "invalid"};
    }

    options.offset = CountParam(params, "offset", 0);
    options.limit = CountParam(params, "limit", std::numeric_limits<std::uint64_t>::max());

    const Json::Value& additional = params["additional"];
    if (!additional.isNull()) {
        if (!additional.isArray()) {
            throw BadParameter{"additional", "invalid"};
        }
        for (const Json::Value& item : additional) {
            if (item.isString() && item.asString() == "time") {
                options.wantTime = true;
            } else if (item.isString() && item.asString() == "size") {
                options.wantSize = true;
            } else {
                throw BadParameter{"additional", "invalid"};
            }
        }
    }
    return options;
}

// The share name a share path names: its first segment.
std::string ShareNameOf(const std::string& sharePath)
{
    if (sharePath.empty() || sharePath[0] != '/') {
        return "";
    }
    const std::string::size_type slash = sharePath.find('/', 1);
    return sharePath.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
}

// Whether user has any right on the share path names, from the
// configuration alone; tells a missing right from a missing folder when
// resolution fails.
bool HasAnyRight(const std::string& sharePath, const std::string& user)
{
    const HostConfig& config = CurrentHostConfig();
    const UserConfig* account = config.FindUser(user);
    if (account == nullptr) {
        return false;
    }
    const std::string share = ShareNameOf(sharePath);
    if (share == "home" && !config.homes.empty()) {
        return true;
    }
    const auto level = account->access.find(share);
    return level != account->access.end() && level->second != Access::None;
}

void FillFromStat(Entry& entry, const struct stat& st)
{
    entry.isDir = S_ISDIR(st.st_mode);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mtime = st.st_mtim;
    entry.atime = st.st_atim.tv_sec;
    entry.ctime = st.st_ctim.tv_sec;
}

// Stats the target of the link name in folder when it lies inside root.
bool StatLinkInside(const std::string& folder, const char* name, const std::string& root,
                    struct stat& st)
{
    const std::optional<std::string> target = RealPath(folder + "/" + name);
    if (!target || !IsInside(*target, root)) {
        return false;
    }
    return stat(target->c_str(), &st) == 0;
}

bool Before(const Entry& a, const Entry& b, SortKey key)
{
    switch (key) {
    case SortKey::Size:
        if (a.size != b.size) {
            return a.size < b.size;
        }
        break;
    case SortKey::Mtime:
        if (a.mtime.tv_sec != b.mtime.tv_sec) {
            return a.mtime.tv_sec < b.mtime.tv_sec;
        }
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) {
            return a.mtime.tv_nsec < b.mtime.tv_nsec;
        }
        break;
    case SortKey::Name:
        break;
    }
    return a.name < b.name;
}

// Reads the folder in one pass. Returns 0 or the service's error code.
int ReadFolder(const ResolvedPath& folder, const ListOptions& options, std::vector<Entry>& entries)
{
    const int fd = open(folder.realPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return (errno == ENOTDIR || errno == ENOENT || errno == ELOOP) ? kListNoSuchFolder
                                                                       : kListNotReadable;
    }
    DirHandle dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return kListNotReadable;
    }
    const int dirFd = dirfd(dir.get());
    // A stat is needed for what the directory does not say: times, sizes,
    // and the kind of entries of unknown or link type.
    const bool needStat =
        options.wantTime || options.wantSize || options.sortKey != SortKey::Name;

    for (;;) {
        errno = 0;
        const struct dirent* d = readdir(dir.get());
        if (d == nullptr) {
            if (errno != 0) {
                return kListNotReadable;
            }
            break;
        }
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        if (d->d_type == DT_DIR && options.fileType == FileType::File) {
            continue;
        }
        if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN && d->d_type != DT_LNK &&
            options.fileType == FileType::Dir) {
            continue;
        }
        if (!NameWanted(options, name)) {
            continue;
        }

        Entry entry;
        bool kindKnown = false;
        if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN || needStat) {
            struct stat st;
            if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;  // gone since readdir saw it
            }
            if (S_ISLNK(st.st_mode) &&
                !StatLinkInside(folder.realPath, name, folder.shareRoot, st)) {
                continue;
            }
            FillFromStat(entry, st);
            kindKnown = true;
        }
        if (!kindKnown) {
            entry.isDir = d->d_type == DT_DIR;
        }
        if (!KindWanted(options.fileType, entry.isDir)) {
            continue;
        }
        entry.name = name;
        entries.push_back(std::move(entry));
    }
    return 0;
}

// Member names are static strings: JsonCpp then keeps a pointer instead of
// a copy of each key, in this document and in every copy the framework makes
// of it, which on a large folder is most of the reply's cost.
const Json::StaticString kName("name");
const Json::StaticString kPath("path");
const Json::StaticString kIsDir("isdir");
const Json::StaticString kAdditional("additional");
const Json::StaticString kSize("size");
const Json::StaticString kTime("time");
const Json::StaticString kMtime("mtime");
const Json::StaticString kAtime("atime");
const Json::StaticString kCtime("ctime");

Json::Value EntryDocument(const Entry& entry, const std::string& sharePath,
                          const ListOptions& options)
{
    Json::Value file(Json::objectValue);
    file[kName] = entry.name;
    std::string path;
    path.reserve(sharePath.size() + 1 + entry.name.size());
    path = sharePath;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += entry.name;
    file[kPath] = path;
    file[kIsDir] = entry.isDir;
    if (options.wantTime || options.wantSize) {
        Json::Value& additional = file[kAdditional];
        additional = Json::Value(Json::objectValue);
        if (options.wantSize) {
            additional[kSize] = Json::Value(static_cast<Json::UInt64>(entry.size));
        }
        if (options.wantTime) {
            Json::Value& time = additional[kTime];
            time = Json::Value(Json::objectValue);
            time[kMtime] = Json::Value(static_cast<Json::Int64>(entry.mtime.tv_sec));
            time[kAtime] = Json::Value(static_cast<Json::Int64>(entry.atime));
            time[kCtime] = Json::Value(static_cast<Json::Int64>(entry.ctime));
        }
    }
    return file;
}

void ServeList(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    ListOptions options;
    try {
        options = ReadOptions(request.Params());
    } catch (const BadParameter& bad) {
        Json::Value payload;
        payload["name"] = bad.name;
        payload["reason"] = bad.reason;
        response.SetError(kListBadParameter, payload);
        return;
    }

    const std::string user = request.GetLoginUserName();
    const std::optional<ResolvedPath> folder = ResolveSharePath(options.folderPath, user);
    if (!folder) {
        response.SetError(HasAnyRight(options.folderPath, user) ? kListNoSuchFolder : kListNoRight,
                          Json::Value());
        return;
    }
    if (folder->access == Access::None) {
        response.SetError(kListNoRight, Json::Value());
        return;
    }

    std::vector<Entry> entries;
    const int failure = ReadFolder(*folder, options, entries);
    if (failure != 0) {
        response.SetError(failure, Json::Value());
        return;
    }

    const SortKey key = options.sortKey;
    if (options.descending) {
        std::sort(entries.begin(), entries.end(),
                  [key](const Entry& a, const Entry& b) { return Before(b, a, key); });
    } else {
        std::sort(entries.begin(), entries.end(),
                  [key](const Entry& a, const Entry& b) { return Before(a, b, key); });
    }

    Json::Value data(Json::objectValue);
    Json::Value& files = data["files"];
    files = Json::Value(Json::arrayValue);
    const std::uint64_t total = entries.size();
    const std::uint64_t first = std::min(options.offset, total);
    const std::uint64_t count = std::min(options.limit, total - first);
    for (std::uint64_t i = first; i < first + count; ++i) {
        files.append(EntryDocument(entries[i], folder->sharePath, options));
    }
    data["offset"] = Json::Value(static_cast<Json::UInt64>(options.offset));
    data["total"] = Json::Value(static_cast<Json::UInt64>(total));
    response.SetSuccess(std::move(data));
}

}  // namespace

void RegisterListService()
{
    RegisterApi(kApi, kVersion, kMethod, ServeList);
}

}  // namespace refhost
