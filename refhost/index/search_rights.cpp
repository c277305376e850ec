#include "refhost/index/search_rights.h"

#include "refhost/shares/open_without_links.h"
#include "refhost/shares/share_file.h"
#include "refhost/shares/share_paths.h"
#include "refhost/shares/share_reach.h"
#include "refhost/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace refhost {
namespace index {

namespace {

const unsigned kRead = 4;
const unsigned kSearch = 1;

// The stored ids and mode as stat would give them, for Permits.
struct stat StoredStat(std::int64_t uid, std::int64_t gid, std::int64_t mode)
{
    struct stat info {};
    info.st_uid = static_cast<uid_t>(uid);
    info.st_gid = static_cast<gid_t>(gid);
    info.st_mode = static_cast<mode_t>(mode);
    return info;
}

// The last segment of a folder's path, when it is one a folder can have.
std::optional<std::string> LastSegment(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

bool IsWithin(const std::string& path, const std::string& below)
{
    return below.empty() || path == below ||
           (path.size() > below.size() && path.compare(0, below.size(), below) == 0 &&
            path[below.size()] == '/');
}

}  // namespace

SearchRights::SearchRights(const SqliteConnection& db, const HostConfig& config,
                           const UserConfig& user, const std::optional<std::string>& folder)
    : user_(user), groups_(UserGroups(user))
{
    std::optional<ResolvedPath> located;
    if (folder) {
        located = LocateSharePath(*folder, user.name);
        if (!located || located->inHome) {
            return;  // nothing indexed there
        }
    }
    for (const ShareConfig& share : config.shares) {
        const auto level = user.access.find(share.name);
        if (!share.indexed || level == user.access.end() ||
            (level->second != Access::ReadOnly && level->second != Access::ReadWrite)) {
            continue;
        }
        if (located && located->shareName != share.name) {
            continue;
        }
        AddShare(db, share, located ? std::optional<std::string>(located->relative) : std::nullopt);
    }
}

void SearchRights::AddShare(const SqliteConnection& db, const ShareConfig& share,
                            const std::optional<std::string>& below)
{
    SqliteStatement folders = db.Prepare(
        "SELECT f.id, coalesce(f.parent_id, 0), f.path, f.uid, f.gid, f.mode, f.has_acl "
        "FROM folder f JOIN share s ON s.id = f.share_id WHERE s.name = ?1");
    folders.Bind(1, share.name);
    std::vector<StoredFolder> stored;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> children;
    std::optional<std::size_t> root;
    while (folders.Step()) {
        StoredFolder f;
        f.id = folders.Int(0);
        f.parent = folders.Int(1);
        f.path = folders.Text(2);
        f.uid = folders.Int(3);
        f.gid = folders.Int(4);
        f.mode = folders.Int(5);
        f.hasAcl = folders.Int(6) != 0;
        if (f.parent == 0 && f.path.empty()) {
            root = stored.size();
        } else if (f.parent != 0) {
            children[f.parent].push_back(stored.size());
        }
        stored.push_back(std::move(f));
    }
    if (!root) {
        return;
    }
    // From the share's directory itself: the way there from "/" is judged
    // by the kernel as the open walks it.
    const UniqueFd fd(OpenWithoutLinks(AT_FDCWD, share.path, O_PATH | O_DIRECTORY));
    if (fd) {
        Walk(stored, children, *root, fd.Get(), share, below);
    }
}

void SearchRights::Walk(const std::vector<StoredFolder>& folders,
                        const std::unordered_map<std::int64_t, std::vector<std::size_t>>& children,
                        std::size_t index, int parentFd, const ShareConfig& share,
                        const std::optional<std::string>& below)
{
    const StoredFolder& folder = folders[index];
    // Stored rights first: a folder that did not grant read and search
    // when it was indexed hides all below it without a system call.
    const bool stored = user_.uid == 0 || folder.hasAcl ||
                        Permits(StoredStat(folder.uid, folder.gid, folder.mode), user_.uid, groups_,
                                kRead | kSearch);
    if (!stored) {
        return;
    }
    UniqueFd fd;
    if (folder.path.empty()) {
        fd.Reset(fcntl(parentFd, F_DUPFD_CLOEXEC, 0));
    } else {
        const std::optional<std::string> name = LastSegment(folder.path);
        if (!name) {
            return;
        }
        fd.Reset(openat(parentFd, name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // The kernel's word now, under the process's (the user's) ids.
    if (!fd || faccessat(fd.Get(), "", R_OK | X_OK, AT_EMPTY_PATH) != 0) {
        return;
    }
    if (!below || IsWithin(folder.path, *below)) {
        allowed_[folder.id] = AllowedFolder{&share, folder.path};
    }
    const auto found = children.find(folder.id);
    if (found == children.end()) {
        return;
    }
    for (const std::size_t child : found->second) {
        // Only the way to the asked folder and what lies below it.
        const std::string& path = folders[child].path;
        if (below && !IsWithin(path, *below) && !IsWithin(*below, path)) {
            continue;
        }
        Walk(folders, children, child, fd.Get(), share, below);
    }
}

const AllowedFolder* SearchRights::Folder(std::int64_t folderId) const
{
    const auto found = allowed_.find(folderId);
    return found == allowed_.end() ? nullptr : &found->second;
}

bool SearchRights::MayRead(const AllowedFolder& folder, const std::string& name, std::int64_t uid,
                           std::int64_t gid, std::int64_t mode, bool hasAcl) const
{
    if (user_.uid == 0) {
        return true;
    }
    if (hasAcl) {
        const std::string file =
            folder.share->path + (folder.path.empty() ? "" : "/" + folder.path) + "/" + name;
        return faccessat(AT_FDCWD, file.c_str(), R_OK, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return Permits(StoredStat(uid, gid, mode), user_.uid, groups_, kRead);
}

std::string SearchRights::SharePath(const AllowedFolder& folder, const std::string& name)
{
    return "/" + folder.share->name + (folder.path.empty() ? "" : "/" + folder.path) + "/" + name;
}

bool SearchRights::CheckAnswered(const std::string& sharePath, const std::string& sessionId) const
{
    return OpenSharePath(sharePath, user_.name, sessionId).error == 0;
}

namespace {

void FolderFunction(sqlite3_context* context, int /*count*/, sqlite3_value** values)
{
    const auto* rights = static_cast<const SearchRights*>(sqlite3_user_data(context));
    sqlite3_result_int(context, rights->Folder(sqlite3_value_int64(values[0])) != nullptr ? 1 : 0);
}

void MayReadFunction(sqlite3_context* context, int /*count*/, sqlite3_value** values)
{
    const auto* rights = static_cast<const SearchRights*>(sqlite3_user_data(context));
    const AllowedFolder* folder = rights->Folder(sqlite3_value_int64(values[0]));
    const unsigned char* name = sqlite3_value_text(values[1]);
    const bool may = folder != nullptr && name != nullptr &&
                     rights->MayRead(*folder, reinterpret_cast<const char*>(name),
                                     sqlite3_value_int64(values[2]), sqlite3_value_int64(values[3]),
                                     sqlite3_value_int64(values[4]), sqlite3_value_int(values[5]) != 0);
    sqlite3_result_int(context, may ? 1 : 0);
}

}  // namespace

void SearchRights::RegisterFunctions(const SqliteConnection& db) const
{
    void* self = const_cast<SearchRights*>(this);
    if (sqlite3_create_function_v2(db.Get(), "search_folder", 1, SQLITE_UTF8, self, FolderFunction,
                                   nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(db.Get(), "search_may_read", 6, SQLITE_UTF8, self,
                                   MayReadFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw SqliteError(std::string("cannot register the rights functions: ") +
                          sqlite3_errmsg(db.Get()));
    }
}

}  // namespace index
}  // namespace refhost
