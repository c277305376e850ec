// The index of one share kept in step with its folders. A pass walks
// folders (all of them, or those known to have changed), compares every
// entry's inode, size, mtime and ctime with its record, and then: a picture
// whose record matches is left alone; one that changed in place is read
// again; one that appears under a new name or folder with the inode, size
// and mtime of one that went in the same pass keeps that record, moved
// (a rename or a move within the share reads nothing again); the others
// are new and read; the records of what went are removed. Pictures are
// opened without following links, below the share's root opened the same
// way, and handed to the readers.
#pragma once

#include "refhost/index/index_database.h"
#include "refhost/index/picture_readers.h"
#include "refhost/unique_fd.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace refhost {
namespace index {

// What a pass found, for progress and tests.
struct PassCounts {
    unsigned long long folders = 0;
    unsigned long long pictures = 0;  // seen
    unsigned long long read = 0;      // handed to the readers
    unsigned long long unreadable = 0;
    unsigned long long moved = 0;
    unsigned long long removed = 0;
    bool finished = false;  // false when stopAsked ended the pass
};

class ShareIndexer {
public:
    ShareIndexer(IndexDatabase& database, PictureReaders& readers, std::string name, std::string root);

    const std::string& Name() const { return name_; }
    const std::string& Root() const { return root_; }
    long long Id() const { return id_; }

    // Walks the whole share. progress, when set, is told after each folder.
    PassCounts FullPass(const std::function<void(const PassCounts&)>& progress = nullptr);
    // Walks the folders given (paths relative to the root, "" the root),
    // each without the folders in it that the index already knows; folders
    // new to the index are walked whole.
    PassCounts Rescan(const std::set<std::string>& folders);

    // Asked between folders and between batches of pictures: true ends the
    // pass at once, with nothing of it removed (what it added stays).
    std::function<bool()> stopAsked;

    // Called with every folder a pass walks (its path and an open
    // descriptor), so that a watch can follow it.
    std::function<void(const std::string& path, int fd)> onFolder;

private:
    struct Pass;
    void Walk(Pass& pass, const std::string& path, long long parentId, bool whole);
    void Resolve(Pass& pass);
    void ReadPictures(Pass& pass);
    // What a read found (fields null: unreadable for error, outOfTime when
    // a time limit ended it), into the picture's record, or into a new one
    // when pictureId is 0.
    static void Store(IndexDatabase& database, long long pictureId, long long folderId,
                      const std::string& name, const EntryStat& stat, const PictureFields* fields,
                      const std::string& error, bool outOfTime);

    IndexDatabase& database_;
    PictureReaders& readers_;
    std::string name_;
    std::string root_;
    long long id_ = 0;
};

}  // namespace index
}  // namespace refhost
