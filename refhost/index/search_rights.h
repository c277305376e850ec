// Which pictures of the index a user may be answered about: only those the
// user may download, judged as the download service judges it, and never
// one that names what a folder the user may not read holds.
//
// It goes in two steps. The stored owner, group and mode of every folder
// and file narrow the candidates fast: a folder counts when it and every
// folder above it up to the share's root grant the user read and search, a
// file when it grants read (a folder or file with an access control list
// is kept for the live check, never judged by its mode bits). Then the
// folders that passed are checked live, as the user: each is opened from
// its share's directory without following a link and must grant read and
// search now (the kernel judges, lists included). Counts are made over
// those. Every picture a call answers by its path is then checked once
// more with the download right itself (CheckAnswered).
//
// Only shares the configuration marks "indexed" and on which the user has
// the download right ("ro" or "rw") take part; a share only the index
// knows takes none.
//
// Run as the user: the live checks act with the process's identity.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/index/sqlite_connection.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace refhost {
namespace index {

struct AllowedFolder {
    const ShareConfig* share = nullptr;
    std::string path;  // below the share's directory, "" for its root
};

class SearchRights {
public:
    // folder (a share path, optional) narrows to that folder and below.
    SearchRights(const SqliteConnection& db, const HostConfig& config, const UserConfig& user,
                 const std::optional<std::string>& folder);

    // The folder's record when the user may read in it, else null.
    const AllowedFolder* Folder(std::int64_t folderId) const;

    // Whether the stored rights of a file in an allowed folder let the user
    // read it; a file with an access control list is asked live.
    bool MayRead(const AllowedFolder& folder, const std::string& name, std::int64_t uid,
                 std::int64_t gid, std::int64_t mode, bool hasAcl) const;

    // The share path of a file in folder.
    static std::string SharePath(const AllowedFolder& folder, const std::string& name);

    // The download right on each of sharePaths ("" fails), checked now as
    // the download service checks it (share level, POSIX rights, a regular
    // file opened as the user without following a link). What it judges of
    // a folder is judged once for the folder's pictures among them
    // (ShareFolderFiles); a picture that does not pass so is asked the
    // whole right. The folders are shared out between a few threads,
    // started and joined here, which act with the process's identity of
    // the call.
    std::vector<bool> CheckAnswered(const std::vector<std::string>& sharePaths,
                                    const std::string& sessionId) const;

    const UserConfig& User() const { return user_; }

    // Registers search_may_read(folder_id, name, uid, gid, mode, has_acl)
    // on db: 1 when the folder is allowed and MayRead holds. For this
    // object's lifetime; the caller keeps it alive while db runs it.
    void RegisterFunctions(const SqliteConnection& db) const;

private:
    struct StoredFolder {
        std::int64_t id = 0;
        std::int64_t parent = 0;  // 0 for the root
        std::string path;
        std::int64_t uid = 0;
        std::int64_t gid = 0;
        std::int64_t mode = 0;
        bool hasAcl = false;
    };

    void AddShare(const SqliteConnection& db, const ShareConfig& share,
                  const std::optional<std::string>& below);
    void Walk(const std::vector<StoredFolder>& folders,
              const std::unordered_map<std::int64_t, std::vector<std::size_t>>& children,
              std::size_t index, int parentFd, const ShareConfig& share,
              const std::optional<std::string>& below);

    const UserConfig& user_;
    std::vector<gid_t> groups_;
    std::unordered_map<std::int64_t, AllowedFolder> allowed_;
};

}  // namespace index
}  // namespace refhost
