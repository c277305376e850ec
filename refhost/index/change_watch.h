// What tells the indexer that folders of the shares changed, made by anyone
// (a share served over SMB or NFS, a shell, another program). Where the
// kernel and the privileges allow, one fanotify mark per file system
// reports, with the folder's handle and the entry's name, every create,
// write closed, attribute change, move and delete; where that is refused
// (EXDEV, no file-system id, no privilege), every folder of the share is
// watched with inotify instead. A queue that overflowed, or a watch lost,
// is reported as the share's loss, after which the indexer walks it whole.
#pragma once

#include "refhost/unique_fd.h"

#include <sys/fanotify.h>
#include <sys/vfs.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace refhost {
namespace index {

class ChangeWatch {
public:
    ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Follows share number share at root (an absolute path without links):
    // true when a file-system mark covers it; false when its folders are
    // to be watched one by one (WatchFolder).
    bool FollowShare(std::size_t share, const std::string& root);

    // Watches the share's folder at path (relative to its root), open as
    // fd, when FollowShare returned false for the share.
    void WatchFolder(std::size_t share, const std::string& path, int fd);

    // The descriptors to wait on for changes.
    std::vector<int> Fds() const;

    // Reads the changes there are, without waiting: each folder that
    // changed to changed, each share whose changes were lost to lost.
    void Drain(const std::function<void(std::size_t share, const std::string& path)>& changed,
               const std::function<void(std::size_t share)>& lost);

private:
    struct Share {
        std::string root;
        bool byFileSystem = false;
    };
    struct FileSystem {
        fsid_t fsid;
        UniqueFd mountFd;  // a folder on it, for opening handles
    };
    struct Watched {
        std::size_t share;
        std::string path;
    };
    void DrainFileSystems(const std::function<void(std::size_t, const std::string&)>& changed,
                          const std::function<void(std::size_t)>& lost);
    // The folders one file-system event names (bytes: the event as read).
    void EventFolders(const fanotify_event_metadata& event, const char* bytes,
                      const std::function<void(std::size_t, const std::string&)>& changed,
                      const std::function<void(std::size_t)>& lost);
    void DrainFolders(const std::function<void(std::size_t, const std::string&)>& changed,
                      const std::function<void(std::size_t)>& lost);
    // The share and relative path of an absolute folder path; false when
    // it lies in no followed share.
    bool InShare(const std::string& path, std::size_t& share, std::string& relative) const;
    std::string FolderOfHandle(const fsid_t& fsid, const void* handle);

    std::map<std::size_t, Share> shares_;
    UniqueFd fanotify_;
    bool fanotifyRefused_ = false;
    std::vector<FileSystem> fileSystems_;
    std::unordered_map<std::string, std::string> handlePaths_;  // handle bytes -> folder path
    UniqueFd inotify_;
    std::unordered_map<int, Watched> watched_;
};

}  // namespace index
}  // namespace refhost
