#include "refhost/index/share_indexer.h"

#include "refhost/index/background_writer.h"
#include "refhost/index/indexed_names.h"
#include "refhost/pictures/clip_file.h"
#include "refhost/shares/open_without_links.h"
#include "refhost/log_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

namespace refhost {
namespace index {

namespace {

// Pictures handed to the readers between two looks at whether the pass is
// to stop (and two reports of its progress).
const std::size_t kLookEvery = 512;

// Results handed to the writer's thread at once.
const std::size_t kPostedAtOnce = 64;

long long Nanoseconds(const timespec& time)
{
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

EntryStat StatOf(const struct stat& info, bool hasAcl)
{
    EntryStat stat;
    stat.inode = static_cast<long long>(info.st_ino);
    stat.size = static_cast<long long>(info.st_size);
    stat.mtimeNs = Nanoseconds(info.st_mtim);
    stat.ctimeNs = Nanoseconds(info.st_ctim);
    stat.uid = info.st_uid;
    stat.gid = info.st_gid;
    stat.mode = info.st_mode & 07777;
    stat.hasAcl = hasAcl;
    return stat;
}

// Whether an access control list beyond the mode is set. The name is read
// through the folder's descriptor, never by a path walked again.
bool HasAcl(int folder, const char* name)
{
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + (name != nullptr ? std::string("/") + name : "");
    return lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0 ||
           (name == nullptr && lgetxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) > 0);
}

// Whether the open file has an access control list beyond its mode.
bool FileHasAcl(int file)
{
    return fgetxattr(file, "system.posix_acl_access", nullptr, 0) > 0;
}

// HasAcl of the file at path below root, through its folder opened without
// following links; false when that folder cannot be opened.
bool HasAclBelow(int root, const std::string& folder, const std::string& name)
{
    const UniqueFd opened(folder.empty() ? fcntl(root, F_DUPFD_CLOEXEC, 0)
                                         : OpenWithoutLinks(root, folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    return opened && HasAcl(opened.Get(), name.c_str());
}

bool SameFile(const EntryStat& a, const EntryStat& b)
{
    return a.inode == b.inode && a.size == b.size && a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs;
}

bool SameFolder(const EntryStat& a, const EntryStat& b)
{
    return a.inode == b.inode && a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs;
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

// The entries of folder: names and their types as the directory gives them.
std::vector<std::pair<std::string, unsigned char>> Entries(int folder)
{
    std::vector<std::pair<std::string, unsigned char>> entries;
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return entries;
    }
    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> dir(fdopendir(copy));
    if (!dir) {
        close(copy);
        return entries;
    }
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            entries.emplace_back(entry->d_name, entry->d_type);
        }
    }
    return entries;
}

}  // namespace

struct ShareIndexer::Pass {
    UniqueFd root;
    PassCounts counts;
    struct Seen {
        long long folderId;
        std::string folderPath;
        std::string name;
        EntryStat stat;
    };
    std::vector<Seen> added;
    std::vector<PictureRecord> gone;
    std::vector<long long> goneFolders;
    // Pictures to read: those of the index (pictureId) and those new to it
    // (pictureId 0), which are added once read.
    struct ToRead {
        long long pictureId;
        long long folderId;
        std::string folderPath;
        std::string name;
        EntryStat stat;
    };
    std::vector<ToRead> toRead;
    std::function<void(const PassCounts&)> progress;
    bool abandoned = false;
    std::set<std::string> walked;  // each folder is walked once a pass
    // The index holds no picture of the share: every picture found is new
    // (none can be a move), so its status is taken only when it is opened
    // to be read.
    bool fresh = false;
};

ShareIndexer::ShareIndexer(IndexDatabase& database, PictureReaders& readers, std::string name,
                           std::string root)
    : database_(database), readers_(readers), name_(std::move(name)), root_(std::move(root))
{
    id_ = database_.Share(name_, root_);
}

PassCounts ShareIndexer::FullPass(const std::function<void(const PassCounts&)>& progress)
{
    Pass pass;
    pass.progress = progress;
    pass.root.Reset(OpenWithoutLinks(AT_FDCWD, root_, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    if (!pass.root) {
        // An absent root (a disk not mounted) says nothing of what it held.
        LOG_LINE(LOG_WARNING, "share \"%s\" not indexed: cannot open %s: %s", name_.c_str(),
                 root_.c_str(), std::strerror(errno));
        return pass.counts;
    }
    pass.fresh = !database_.HasPictures(id_);
    Walk(pass, "", 0, true);
    if (!pass.abandoned) {
        Resolve(pass);
        ReadPictures(pass);
    }
    database_.Commit();
    pass.counts.finished = !pass.abandoned;
    return pass.counts;
}

PassCounts ShareIndexer::Rescan(const std::set<std::string>& folders)
{
    Pass pass;
    pass.root.Reset(OpenWithoutLinks(AT_FDCWD, root_, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    if (!pass.root) {
        return pass.counts;
    }
    for (const std::string& path : folders) {
        std::optional<FolderRecord> known = database_.Folder(id_, path);
        if (!known && !path.empty()) {
            // A folder the index has not met: its parent brings it in.
            const std::size_t slash = path.rfind('/');
            const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
            if (folders.count(parent) == 0) {
                if (const std::optional<FolderRecord> above = database_.Folder(id_, parent)) {
                    Walk(pass, path, above->id, true);
                }
            }
            continue;
        }
        Walk(pass, path, known ? known->parentId : 0, false);
    }
    if (!pass.abandoned) {
        Resolve(pass);
        ReadPictures(pass);
    }
    database_.Commit();
    return pass.counts;
}

void ShareIndexer::Walk(Pass& pass, const std::string& path, long long parentId, bool whole)
{
    if (pass.abandoned || (stopAsked && stopAsked())) {
        pass.abandoned = true;
        return;
    }
    if (!pass.walked.insert(path).second) {
        return;
    }
    UniqueFd folder(path.empty() ? fcntl(pass.root.Get(), F_DUPFD_CLOEXEC, 0)
                                 : OpenWithoutLinks(pass.root.Get(), path, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    struct stat info {};
    if (!folder || fstat(folder.Get(), &info) != 0) {
        return;  // gone (its parent's walk removes it) or not to be entered
    }
    const std::optional<FolderRecord> known = database_.Folder(id_, path);
    const EntryStat stat = StatOf(info, HasAcl(folder.Get(), nullptr));
    long long id = 0;
    std::map<std::string, PictureRecord> pictures;
    std::map<std::string, FolderRecord> subfolders;
    if (!known) {
        id = database_.AddFolder(id_, parentId, path, stat);
        if (id == 0) {
            return;  // the disk is full
        }
    } else {
        id = known->id;
        if (!SameFolder(known->stat, stat) || known->stat.mode != stat.mode ||
            known->stat.hasAcl != stat.hasAcl) {
            database_.UpdateFolder(id, stat);
        }
        pictures = database_.Pictures(id);
        subfolders = database_.Subfolders(id);
    }
    ++pass.counts.folders;
    if (onFolder) {
        onFolder(path, folder.Get());
    }
    for (const auto& [name, type] : Entries(folder.Get())) {
        const bool picture = IsIndexedName(name);
        if (type != DT_DIR && type != DT_UNKNOWN && !(type == DT_REG && picture)) {
            continue;
        }
        if (pass.fresh && type == DT_REG) {
            ++pass.counts.pictures;
            pass.toRead.push_back({0, id, path, name, EntryStat()});
            continue;
        }
        struct stat entry {};
        if (fstatat(folder.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(entry.st_mode)) {
            const auto sub = subfolders.find(name);
            if (sub == subfolders.end() || whole) {
                Walk(pass, Join(path, name), id, true);
            } else {
                const EntryStat now = StatOf(entry, sub->second.stat.hasAcl);
                if (!SameFolder(sub->second.stat, now) || sub->second.stat.mode != now.mode) {
                    database_.UpdateFolder(sub->second.id, StatOf(entry, HasAcl(folder.Get(), name.c_str())));
                }
            }
            if (sub != subfolders.end()) {
                subfolders.erase(sub);
            }
            continue;
        }
        if (!S_ISREG(entry.st_mode) || !picture) {
            continue;
        }
        ++pass.counts.pictures;
        EntryStat now = StatOf(entry, false);
        const auto record = pictures.find(name);
        if (record != pictures.end()) {
            const PictureRecord old = record->second;
            pictures.erase(record);
            if (SameFile(old.stat, now) && old.stat.uid == now.uid && old.stat.gid == now.gid &&
                old.stat.mode == now.mode) {
                if (NeedsRead(old)) {
                    pass.toRead.push_back({old.id, id, path, name, old.stat});
                }
                continue;
            }
            if (old.stat.inode == now.inode) {
                // Changed in place, or its status (a chmod, a restore that
                // set the old mtime again): read again.
                now.hasAcl = HasAcl(folder.Get(), name.c_str());
                database_.ChangePicture(old.id, now);
                pass.toRead.push_back({old.id, id, path, name, now});
                continue;
            }
            pass.gone.push_back(old);  // another file took its name
        }
        // Its ACL is looked at once known to be moved (Resolve) or when it
        // is opened to be read.
        pass.added.push_back({id, path, name, now});
    }
    for (auto& entry : pictures) {
        pass.gone.push_back(entry.second);
    }
    for (const auto& entry : subfolders) {
        for (const FolderRecord& below : database_.FolderTree(id_, entry.second.path)) {
            for (auto& picture : database_.Pictures(below.id)) {
                pass.gone.push_back(picture.second);
            }
            pass.goneFolders.push_back(below.id);
        }
    }
    database_.CommitIfDue();
    if (pass.progress) {
        pass.progress(pass.counts);
    }
}

void ShareIndexer::Resolve(Pass& pass)
{
    std::unordered_multimap<long long, std::size_t> byInode;
    for (std::size_t i = 0; i < pass.gone.size(); ++i) {
        byInode.emplace(pass.gone[i].stat.inode, i);
    }
    // Each picture that appeared, with the record that went with its
    // inode, size and mtime, if one did.
    std::vector<bool> moved(pass.gone.size(), false);
    std::vector<std::pair<const Pass::Seen*, const PictureRecord*>> moves;
    std::vector<const Pass::Seen*> fresh;
    for (const Pass::Seen& seen : pass.added) {
        const PictureRecord* match = nullptr;
        const auto range = byInode.equal_range(seen.stat.inode);
        for (auto it = range.first; it != range.second && match == nullptr; ++it) {
            const PictureRecord& old = pass.gone[it->second];
            if (!moved[it->second] && old.stat.size == seen.stat.size && old.stat.mtimeNs == seen.stat.mtimeNs) {
                moved[it->second] = true;
                match = &old;
            }
        }
        if (match != nullptr) {
            moves.emplace_back(&seen, match);
        } else {
            fresh.push_back(&seen);
        }
    }
    // What went first, so that a new picture may take a name it held.
    for (std::size_t i = 0; i < pass.gone.size(); ++i) {
        if (!moved[i]) {
            database_.RemovePicture(pass.gone[i].id);
            ++pass.counts.removed;
        }
    }
    // Moves that swap names pass through names no file has ("/" and the id).
    if (moves.size() > 1) {
        for (const auto& [seen, old] : moves) {
            database_.MovePicture(old->id, seen->folderId, "/" + std::to_string(old->id), seen->stat);
        }
    }
    for (const auto& [seen, old] : moves) {
        EntryStat stat = seen->stat;
        stat.hasAcl = HasAclBelow(pass.root.Get(), seen->folderPath, seen->name);
        database_.MovePicture(old->id, seen->folderId, seen->name, stat);
        ++pass.counts.moved;
        if (NeedsRead(*old)) {
            pass.toRead.push_back({old->id, seen->folderId, seen->folderPath, seen->name, stat});
        }
    }
    for (const Pass::Seen* seen : fresh) {
        pass.toRead.push_back({0, seen->folderId, seen->folderPath, seen->name, seen->stat});
    }
    for (const long long folder : pass.goneFolders) {
        database_.RemoveFolder(folder);
    }
    pass.added.clear();
    pass.gone.clear();
    database_.CommitIfDue();
}

void ShareIndexer::ReadPictures(Pass& pass)
{
    // From here to its end the pass writes only through writer's thread,
    // which holds still while a reader is forked.
    BackgroundWriter writer(database_);
    readers_.beforeFork = [&writer] { return writer.Paused(); };
    struct ForkAsBefore {
        PictureReaders& readers;
        ~ForkAsBefore() { readers.beforeFork = nullptr; }
    } forkAsBefore{readers_};
    // Results go to the writer some at a time, since each post wakes its
    // thread.
    struct Stored {
        Pass::ToRead picture;
        EntryStat stat;
        ReadResult result;
    };
    std::vector<Stored> results;
    const auto post = [&] {
        if (results.empty()) {
            return;
        }
        writer.Post([results = std::move(results)](IndexDatabase& database) {
            for (const Stored& s : results) {
                Store(database, s.picture.pictureId, s.picture.folderId, s.picture.name, s.stat,
                      s.result.read ? &s.result.fields : nullptr, s.result.error, s.result.outOfTime);
            }
            database.CommitIfDue();
        });
        results.clear();
    };
    const auto store = [&](const Pass::ToRead& picture, const EntryStat& stat, ReadResult result) {
        results.push_back({picture, stat, std::move(result)});
        if (results.size() >= kPostedAtOnce) {
            post();
        }
    };
    // The result of the picture number id of the pass.
    const auto done = [&](ReadResult result) {
        const Pass::ToRead& picture = pass.toRead[static_cast<std::size_t>(result.id)];
        if (!result.read) {
            ++pass.counts.unreadable;
            LOG_LINE(LOG_WARNING, "index: cannot read %s/%s: %s", root_.c_str(),
                     Join(picture.folderPath, picture.name).c_str(), result.error.c_str());
        }
        store(picture, picture.stat, std::move(result));
    };
    const auto unreadable = [&](const Pass::ToRead& picture, const EntryStat& stat, std::string why) {
        ++pass.counts.unreadable;
        ReadResult result;
        result.error = std::move(why);
        store(picture, stat, std::move(result));
    };
    // Each picture is opened when a reader can take it, so that few are
    // open at once and the readers never wait for a batch to be opened.
    std::size_t next = 0;
    const auto nextJob = [&]() -> std::optional<ReadJob> {
        while (next < pass.toRead.size() && !database_.Full()) {
            if (next % kLookEvery == 0 && next > 0 && pass.progress) {
                pass.progress(pass.counts);
            }
            if (next % kLookEvery == 0 && stopAsked && stopAsked()) {
                pass.abandoned = true;  // what was not read waits for the next pass
                return std::nullopt;
            }
            const std::size_t i = next++;
            Pass::ToRead& picture = pass.toRead[i];
            const std::string path = Join(picture.folderPath, picture.name);
            UniqueFd file(OpenWithoutLinks(pass.root.Get(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
            struct stat info {};
            if (!file || fstat(file.Get(), &info) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    continue;  // gone since: its folder's next walk removes it
                }
                const std::string why = std::string("cannot open: ") + std::strerror(errno);
                picture.stat.hasAcl = HasAclBelow(pass.root.Get(), picture.folderPath, picture.name);
                unreadable(picture, picture.stat, why);
                continue;
            }
            const EntryStat now = StatOf(info, FileHasAcl(file.Get()));
            if (!S_ISREG(info.st_mode)) {
                unreadable(picture, now, "not a regular file");
                continue;
            }
            if (!SameFile(now, picture.stat) || now.mode != picture.stat.mode ||
                now.hasAcl != picture.stat.hasAcl) {
                // What is read is what is kept.
                picture.stat = now;
                if (picture.pictureId != 0) {
                    writer.Post([id = picture.pictureId, now](IndexDatabase& database) {
                        database.ChangePicture(id, now);
                    });
                }
            }
            ++pass.counts.read;
            return ReadJob{static_cast<long long>(i), std::move(file), HasClipExtension(picture.name)};
        }
        return std::nullopt;
    };
    readers_.Read(nextJob, done);
    post();
    if (pass.progress) {
        pass.progress(pass.counts);
    }
    writer.Finish();
    pass.toRead.clear();
}

void ShareIndexer::Store(IndexDatabase& database, long long pictureId, long long folderId,
                         const std::string& name, const EntryStat& stat,
                         const PictureFields* fields, const std::string& error, bool outOfTime)
{
    if (pictureId == 0) {
        database.AddReadPicture(folderId, name, stat, fields, error, outOfTime);
    } else if (fields != nullptr) {
        database.StoreRead(pictureId, *fields);
    } else {
        database.StoreUnreadable(pictureId, error, outOfTime);
    }
}

}  // namespace index
}  // namespace refhost
