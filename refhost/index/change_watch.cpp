/*
 * Tells which folders of the shares have changed, using fanotify for whole file systems where the
 * kernel allows it and inotify for single folders elsewhere. FollowShare comes first and settles
 * which of the two serves a share; where it returns false, the caller must hand each folder to
 * WatchFolder. The caller can wait on Fds and then call Drain, which reads all pending events and
 * reports each as a share number and a folder path relative to the share's root. Events name
 * folders, not files, and the same folder may be reported many times. When a queue overflows, the
 * shares it serves are reported as lost.
 */
#include "refhost/index/change_watch.h"

#include "refhost/shares/open_without_links.h"
#include "refhost/log_line.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace refhost {
namespace index {

namespace {

// Content counts as changed when a writer closes the file, not at each write. FAN_ONDIR is no
// event of its own: without it, the making, moving and deleting of subfolders would go unreported.
const std::uint64_t kFanotifyEvents = FAN_CREATE | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_MOVED_FROM |
                                      FAN_MOVED_TO | FAN_DELETE | FAN_ONDIR;
// IN_ONLYDIR is a condition, not an event: adding the watch fails when the descriptor is not a
// folder's.
const std::uint32_t kInotifyEvents = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;
// Folder paths known by their handles, forgotten beyond this many.
const std::size_t kMaxHandlePaths = 4096;

bool SameFsid(const fsid_t& a, const fsid_t& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Gives the current path of an open descriptor, or "" on failure. readlink writes no terminating
// zero, so the length it returns is used; a completely filled buffer may hold a cut-off path and
// counts as failure.
std::string LinkTarget(int fd)
{
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return std::string();
    }
    return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace

ChangeWatch::ChangeWatch() = default;

// Returns true when the share is followed by its file system, so that no folder needs a watch. Any
// failure on that way, such as a root that cannot be opened, falls back to inotify and false.
bool ChangeWatch::FollowShare(std::size_t share, const std::string& root)
{
    shares_[share] = Share{root, false};
    // One fanotify group serves all shares. A refusal is remembered, so that it is tried and
    // logged once and not for each share.
    if (!fanotify_ && !fanotifyRefused_) {
        // FAN_REPORT_DFID_NAME makes events carry the folder's handle instead of an open
        // descriptor, so there is none to close per event. FAN_NONBLOCK lets the reading loop end
        // when the queue is empty.
        fanotify_.Reset(fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                                      O_RDONLY | O_LARGEFILE));
        if (!fanotify_) {
            fanotifyRefused_ = true;
            LOG_LINE(LOG_INFO, "index: file-system events refused (%s): watching folders",
                     std::strerror(errno));
        }
    }
    if (fanotify_) {
        UniqueFd folder(OpenWithoutLinks(AT_FDCWD, root, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
        struct statfs fs {};
        if (folder && fstatfs(folder.Get(), &fs) == 0) {
            bool marked = false;
            // Two shares on one file system need a single mark: the second finds the first one's
            // id here and counts as marked.
            for (const FileSystem& known : fileSystems_) {
                marked = marked || SameFsid(known.fsid, fs.f_fsid);
            }
            const fsid_t none {};
            // Events are matched to a file system by its id alone, so one that reports no id
            // cannot be followed this way.
            if (!marked && !SameFsid(fs.f_fsid, none) &&
                fanotify_mark(fanotify_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyEvents,
                              folder.Get(), nullptr) == 0) {
                // The root's descriptor is kept open for as long as the entry lives:
                // FolderOfHandle needs one on the same file system to open handles.
                fileSystems_.push_back({fs.f_fsid, std::move(folder)});
                marked = true;
            } else if (!marked) {
                LOG_LINE(LOG_INFO, "index: share at %s cannot be followed by file system (%s): watching its folders",
                         root.c_str(), SameFsid(fs.f_fsid, none) ? "no file-system id" : std::strerror(errno));
            }
            shares_[share].byFileSystem = marked;
        }
    }
    // Made only once a share needs it, so inotify_ may stay empty; WatchFolder then does nothing.
    if (!shares_[share].byFileSystem && !inotify_) {
        inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify_) {
            LOG_LINE(LOG_ERR, "index: cannot watch folders: %s", std::strerror(errno));
        }
    }
    return shares_[share].byFileSystem;
}

// Needs an earlier FollowShare for the share. path is relative to the share's root, "" for the
// root itself, and is what Drain reports later. The descriptor is needed only during the call, as
// the watch holds on to the folder itself.
void ChangeWatch::WatchFolder(std::size_t share, const std::string& path, int fd)
{
    const auto found = shares_.find(share);
    if (!inotify_ || found == shares_.end() || found->second.byFileSystem) {
        return;
    }
    // Through the descriptor opened without links: the watch is on what was
    // checked, never on a path walked again.
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const int wd = inotify_add_watch(inotify_.Get(), name.c_str(), kInotifyEvents);
    if (wd < 0) {
        LOG_LINE(LOG_WARNING, "index: cannot watch %s/%s: %s", found->second.root.c_str(), path.c_str(),
                 std::strerror(errno));
        return;
    }
    // inotify gives the same number again for a folder already watched, so watching it anew after
    // a move replaces its old path.
    watched_[wd] = Watched{share, path};
}

// The descriptors stay owned by this object. FollowShare may open new ones, so a list taken before
// it can be incomplete.
std::vector<int> ChangeWatch::Fds() const
{
    std::vector<int> fds;
    if (fanotify_) {
        fds.push_back(fanotify_.Get());
    }
    if (inotify_) {
        fds.push_back(inotify_.Get());
    }
    return fds;
}

// Both callbacks run inside this call, as the events are read. Neither read waits, since both
// descriptors are non-blocking.
void ChangeWatch::Drain(const std::function<void(std::size_t, const std::string&)>& changed,
                        const std::function<void(std::size_t)>& lost)
{
    if (fanotify_) {
        DrainFileSystems(changed, lost);
    }
    if (inotify_) {
        DrainFolders(changed, lost);
    }
}

// Finds the share that holds an absolute path and the rest of the path below its root, "" for the
// root itself.
bool ChangeWatch::InShare(const std::string& path, std::size_t& share, std::string& relative) const
{
    for (const auto& [number, known] : shares_) {
        const std::string& root = known.root;
        if (path == root) {
            share = number;
            relative.clear();
            return true;
        }
        // The character after the root must be a slash: with root "/data/photo", "/data/photo/a/b"
        // gives "a/b", while "/data/photo2" is no match. The root "/" already ends in its slash,
        // so only 1 character is cut.
        if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
            (root == "/" || path[root.size()] == '/')) {
            share = number;
            relative = path.substr(root == "/" ? 1 : root.size() + 1);
            return true;
        }
    }
    return false;
}

// Turns a folder's handle into its path, or "" when it cannot be opened. handle must be aligned
// and hold handle_bytes bytes after its header.
std::string ChangeWatch::FolderOfHandle(const fsid_t& fsid, const void* handle)
{
    const auto* fileHandle = static_cast<const struct file_handle*>(handle);
    // Handles are unique only within a file system, so its id is part of the key, along with the
    // handle's header and bytes.
    std::string key(reinterpret_cast<const char*>(&fsid), sizeof fsid);
    key.append(static_cast<const char*>(handle), sizeof(struct file_handle) + fileHandle->handle_bytes);
    const auto known = handlePaths_.find(key);
    if (known != handlePaths_.end()) {
        return known->second;
    }
    for (const FileSystem& fs : fileSystems_) {
        if (!SameFsid(fs.fsid, fsid)) {
            continue;
        }
        UniqueFd folder(open_by_handle_at(fs.mountFd.Get(), const_cast<struct file_handle*>(fileHandle),
                                          O_PATH | O_CLOEXEC));
        if (!folder) {
            return std::string();  // gone: its parent's event tells
        }
        std::string path = LinkTarget(folder.Get());
        // Emptying the whole cache keeps its size bounded; a forgotten path costs only another
        // open and readlink.
        if (handlePaths_.size() >= kMaxHandlePaths) {
            handlePaths_.clear();
        }
        handlePaths_[key] = path;
        return path;
    }
    return std::string();
}

void ChangeWatch::DrainFileSystems(const std::function<void(std::size_t, const std::string&)>& changed,
                                   const std::function<void(std::size_t)>& lost)
{
    // Events and their parts need not be aligned in the buffer: each is
    // copied out before it is read.
    char buffer[65536];
    for (;;) {
        const ssize_t length = read(fanotify_.Get(), buffer, sizeof buffer);
        // The normal end: with nothing left, the non-blocking read fails.
        if (length <= 0) {
            return;
        }
        const std::size_t end = static_cast<std::size_t>(length);
        for (std::size_t at = 0; at + sizeof(fanotify_event_metadata) <= end;) {
            fanotify_event_metadata event {};
            std::memcpy(&event, buffer + at, sizeof event);
            // A length shorter than the header would not move the loop on properly (0 would repeat
            // the same event for good), and one past the end would read beyond what was received.
            if (event.event_len < sizeof event || at + event.event_len > end) {
                break;
            }
            if (event.vers == FANOTIFY_METADATA_VERSION) {
                EventFolders(event, buffer + at, changed, lost);
            }
            at += event.event_len;
        }
    }
}

void ChangeWatch::EventFolders(const fanotify_event_metadata& event, const char* bytes,
                               const std::function<void(std::size_t, const std::string&)>& changed,
                               const std::function<void(std::size_t)>& lost)
{
    // An overflow names no place, so every share followed by file system may have missed
    // something.
    if (event.mask & FAN_Q_OVERFLOW) {
        for (const auto& share : shares_) {
            if (share.second.byFileSystem) {
                lost(share.first);
            }
        }
        return;
    }
    // A handle still names the same folder after a move, so its cached path would be the old one,
    // and so would those of the folders below it. Hence the whole cache goes.
    if ((event.mask & FAN_ONDIR) && (event.mask & (FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE))) {
        handlePaths_.clear();  // folder paths change
    }
    const std::size_t headerSize = sizeof(fanotify_event_info_header);
    // The header takes 4 bytes and the file-system id 8, so the handle starts at 12. With its own
    // 8-byte head and 8 handle bytes, a record needs at least 12 + 16 = 28 bytes; a name may
    // follow, which is not read.
    const std::size_t handleAt = headerSize + sizeof(__kernel_fsid_t);
    for (std::size_t at = event.metadata_len; at + headerSize <= event.event_len;) {
        fanotify_event_info_header info {};
        std::memcpy(&info, bytes + at, sizeof info);
        if (info.len < handleAt + sizeof(struct file_handle) || at + info.len > event.event_len) {
            break;
        }
        if (info.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || info.info_type == FAN_EVENT_INFO_TYPE_DFID) {
            fsid_t fsid;
            std::memcpy(&fsid, bytes + at + headerSize, sizeof fsid);
            struct file_handle head {};
            std::memcpy(&head, bytes + at + handleAt, sizeof head);
            const std::size_t handleSize = sizeof head + head.handle_bytes;
            // handle_bytes comes from the event, so it is checked against both the local buffer
            // and the record before the copy.
            if (head.handle_bytes <= MAX_HANDLE_SZ && handleAt + handleSize <= info.len) {
                // An aligned copy for open_by_handle_at.
                alignas(struct file_handle) char handle[sizeof(struct file_handle) + MAX_HANDLE_SZ];
                std::memcpy(handle, bytes + at + handleAt, handleSize);
                const std::string folder = FolderOfHandle(fsid, handle);
                std::size_t share = 0;
                std::string relative;
                // The mark covers the whole file system, so events also come from folders outside
                // the shares; those are dropped, as are those of shares watched by folder.
                if (!folder.empty() && InShare(folder, share, relative) && shares_[share].byFileSystem) {
                    changed(share, relative);
                }
            }
        }
        at += info.len;
    }
}

void ChangeWatch::DrainFolders(const std::function<void(std::size_t, const std::string&)>& changed,
                               const std::function<void(std::size_t)>& lost)
{
    // The events are read in place, which needs this alignment; the kernel pads each name so that
    // the next event is aligned as well.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        const ssize_t length = read(inotify_.Get(), buffer, sizeof buffer);
        if (length <= 0) {
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Moved on before the event is handled, so that each continue below goes to the next
            // one.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                for (const auto& share : shares_) {
                    if (!share.second.byFileSystem) {
                        lost(share.first);
                    }
                }
                continue;
            }
            const auto found = watched_.find(event->wd);
            if (found == watched_.end()) {
                continue;
            }
            if (event->mask & IN_IGNORED) {
                // The folder went (its parent's event tells) or the watch
                // was lost: its parent is walked again either way.
                const std::string& path = found->second.path;
                // For "a/b" the parent is "a"; for "a", which has no slash, it is "", the share's
                // root. The root itself has no parent within the share, so the share is reported
                // as lost.
                const std::size_t slash = path.rfind('/');
                if (!path.empty()) {
                    changed(found->second.share, slash == std::string::npos ? "" : path.substr(0, slash));
                } else {
                    lost(found->second.share);
                }
                // Only now, because path refers into this entry. The kernel has already dropped
                // the watch, so there is none to remove.
                watched_.erase(found);
                continue;
            }
            changed(found->second.share, found->second.path);
        }
    }
}

}  // namespace index
}  // namespace refhost
