/*
 * Judges which indexed folders and files one user may be shown, in a cheap pass over stored rights
 * and a live one by the kernel. The constructor picks the shares, AddShare loads a share's folder
 * rows and Walk descends them from the share's directory, filling allowed_. Folder then looks ids
 * up in that map and MayRead judges one file in a folder found there; the SQL function at the end
 * joins the two for queries. CheckAnswered does not use the map: it takes share paths and asks the
 * download right afresh, on several threads.
 */
#include "refhost/index/search_rights.h"

#include "refhost/shares/open_without_links.h"
#include "refhost/shares/share_file.h"
#include "refhost/shares/share_paths.h"
#include "refhost/shares/share_reach.h"
#include "refhost/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace refhost {
namespace index {

namespace {

const unsigned kRead = 4;
// Answered pictures checked on at most this many threads, one for each
// kPerThread of them.
const std::size_t kCheckThreads = 4;
// Rounded up, and the calling thread is one of them: 120 pictures make (120 + 49) / 50 = 3
// threads, while 1000 would make 20 and are held to kCheckThreads.
const std::size_t kPerThread = 50;
const unsigned kSearch = 1;

// The stored ids and mode as stat would give them, for Permits.
struct stat StoredStat(std::int64_t uid, std::int64_t gid, std::int64_t mode)
{
    // Fields not set below stay zero. The indexer keeps only the 07777 bits of a mode, so there is
    // no file type to test in the result.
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
    // The name goes to openat as one segment: ".." would lead out of the parent, and a NUL would
    // cut the name short at c_str(). A path ending in a slash gives an empty name and is refused
    // too.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

bool IsWithin(const std::string& path, const std::string& below)
{
    // The slash test keeps siblings apart: "a/b" is within "a", but "ab" is not. An empty below is
    // the share's root, which holds every path.
    return below.empty() || path == below ||
           (path.size() > below.size() && path.compare(0, below.size(), below) == 0 &&
            path[below.size()] == '/');
}

}  // namespace

// user_ is a reference and allowed_ keeps pointers into config.shares, so user and config must
// both outlive this object. db is used only while constructing.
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
    // Maps a parent's id to positions in stored, not to pointers, since stored moves its elements
    // as it grows.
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
        // A NULL parent reads as 0. A row with parent 0 but a path of its own is neither root nor
        // child, so Walk never reaches it and it stays hidden.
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

// Goes on to children only from a folder that passed both checks, so an id in allowed_ means that
// every folder above it passed as well.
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
        // The root has no segment to open. A duplicate lets fd close its own descriptor while the
        // caller's stays open.
        fd.Reset(fcntl(parentFd, F_DUPFD_CLOEXEC, 0));
    } else {
        const std::optional<std::string> name = LastSegment(folder.path);
        if (!name) {
            return;
        }
        // With O_PATH and O_NOFOLLOW alone a symbolic link would itself be opened; O_DIRECTORY
        // makes it fail instead.
        fd.Reset(openat(parentFd, name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // The kernel's word now, under the process's (the user's) ids.
    if (!fd || faccessat(fd.Get(), "", R_OK | X_OK, AT_EMPTY_PATH) != 0) {
        return;
    }
    // Folders on the way to the asked one are walked but not recorded: for below "a/b", the root
    // and "a" are only passed through, "a/b" and "a/b/c" are kept, and "a/c" is skipped.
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
        // fd stays open until all children are walked, since each opens relative to it; one
        // descriptor is held for each level of depth.
        Walk(folders, children, child, fd.Get(), share, below);
    }
}

// The pointer stays good as long as this object, since allowed_ is filled only during
// construction.
const AllowedFolder* SearchRights::Folder(std::int64_t folderId) const
{
    const auto found = allowed_.find(folderId);
    return found == allowed_.end() ? nullptr : &found->second;
}

// Does not judge the folder again, so folder must come from Folder(). Only a file with an access
// control list costs a system call.
bool SearchRights::MayRead(const AllowedFolder& folder, const std::string& name, std::int64_t uid,
                           std::int64_t gid, std::int64_t mode, bool hasAcl) const
{
    if (user_.uid == 0) {
        return true;
    }
    if (hasAcl) {
        const std::string file =
            folder.share->path + (folder.path.empty() ? "" : "/" + folder.path) + "/" + name;
        // Without AT_EACCESS the kernel judges by the real ids of the process, not the effective
        // ones.
        return faccessat(AT_FDCWD, file.c_str(), R_OK, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return Permits(StoredStat(uid, gid, mode), user_.uid, groups_, kRead);
}

// For share "pics", folder "2020" and name "a.jpg" this gives "/pics/2020/a.jpg"; in the share's
// root it gives "/pics/a.jpg". CheckAnswered splits such paths at the last slash.
std::string SearchRights::SharePath(const AllowedFolder& folder, const std::string& name)
{
    return "/" + folder.share->name + (folder.path.empty() ? "" : "/" + folder.path) + "/" + name;
}

std::vector<bool> SearchRights::CheckAnswered(const std::vector<std::string>& sharePaths,
                                              const std::string& sessionId) const
{
    // The paths by folder: what the download right judges of a folder is
    // judged once for all its pictures (ShareFolderFiles), a picture that
    // does not pass so is asked the download right whole.
    const std::size_t count = sharePaths.size();
    std::vector<std::vector<std::size_t>> byFolder;
    {
        std::unordered_map<std::string, std::size_t> folderOf;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string::size_type slash = sharePaths[i].rfind('/');
            if (sharePaths[i].empty() || slash == std::string::npos || slash == 0) {
                continue;  // nothing the right passes
            }
            // A new folder gets the number byFolder has next, so the emplace_back must follow at
            // once. Paths "/p/a/1", "/p/b/2", "/p/a/3" give the groups {0, 2} and {1}.
            const auto found = folderOf.emplace(sharePaths[i].substr(0, slash), byFolder.size());
            if (found.second) {
                byFolder.emplace_back();
            }
            byFolder[found.first->second].push_back(i);
        }
    }
    // Chars, not vector<bool>, whose entries share bytes: threads write different entries at the
    // same time. Paths left out of the groups keep their 0.
    std::vector<char> may(count, 0);
    auto whole = [&](std::size_t i) {
        // An exception leaving a helper thread's function would end the process, so it becomes a
        // refusal here.
        try {
            return OpenSharePath(sharePaths[i], user_.name, sessionId).error == 0;
        } catch (const std::exception&) {
            return false;  // the identity could not be made sure of
        }
    };
    std::atomic<std::size_t> next(0);
    auto check = [&]() {
        // next++ hands each group to exactly one thread, so no entry of may is written twice.
        for (std::size_t group; (group = next++) < byFolder.size();) {
            const std::vector<std::size_t>& members = byFolder[group];
            const std::string& first = sharePaths[members.front()];
            std::optional<ShareFolderFiles> folder;
            try {
                folder.emplace(first.substr(0, first.rfind('/')), user_.name);
            } catch (const std::exception&) {
                folder.reset();
            }
            for (const std::size_t i : members) {
                const std::string& path = sharePaths[i];
                // A folder that could not be judged refuses nothing by itself; it only costs the
                // whole check for each of its pictures.
                may[i] = (folder && folder->Passes(path.substr(path.rfind('/') + 1))) || whole(i);
            }
        }
    };
    // Folders shared out between a few threads, started and joined here; a
    // thread that cannot be started leaves its part to this one.
    const std::size_t threads = std::min<std::size_t>(kCheckThreads, (count + kPerThread - 1) / kPerThread);
    std::vector<std::thread> helpers;
    // Starts at 1 because this thread counts as one: up to 50 pictures start no helper.
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(check);
        } catch (const std::system_error&) {
            break;
        }
    }
    check();
    for (std::thread& helper : helpers) {
        // Must come before may is read and before the locals that check refers to go away.
        helper.join();
    }
    return std::vector<bool>(may.begin(), may.end());
}

namespace {

void MayReadFunction(sqlite3_context* context, int /*count*/, sqlite3_value** values)
{
    const auto* rights = static_cast<const SearchRights*>(sqlite3_user_data(context));
    const AllowedFolder* folder = rights->Folder(sqlite3_value_int64(values[0]));
    // An SQL NULL gives a null pointer here, which must be tested before a std::string is made of
    // it.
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
    // SQLite holds callers to six arguments, so values[0] to values[5] exist. Registering another
    // SearchRights on the same db replaces this one.
    if (sqlite3_create_function_v2(db.Get(), "search_may_read", 6, SQLITE_UTF8, self,
                                   MayReadFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw SqliteError(std::string("cannot register the rights functions: ") +
                          sqlite3_errmsg(db.Get()));
    }
}

}  // namespace index
}  // namespace refhost
