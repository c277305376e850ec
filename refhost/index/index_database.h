// The metadata index's database as its one writer uses it: opened (made,
// checked, set aside and made again when it fails its check, made anew
// when it is of another version), in WAL mode so that readers never wait
// for the writer, and written in batched transactions that are committed
// at least every quarter second. A disk that fills stops the writing (one
// log line) until there is room again; what was committed stays readable.
#pragma once

#include "refhost/index/picture_fields.h"
#include "refhost/index/sqlite_connection.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {
namespace index {

// A database that cannot be used; what() says why.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the index keeps of an entry's status.
struct EntryStat {
    long long inode = 0;
    long long size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    long long uid = 0;
    long long gid = 0;
    long long mode = 0;
    bool hasAcl = false;
};

struct FolderRecord {
    long long id = 0;
    long long parentId = 0;  // 0 for the share's root
    std::string path;        // "" for the root, "a/b" below it
    EntryStat stat;
};

struct PictureRecord {
    long long id = 0;
    long long folderId = 0;
    std::string name;
    EntryStat stat;  // size included
    int state = 0;   // 0 waiting, 1 read, 2 unreadable
    int timeouts = 0;  // reads of it as it is that ran out of time
};

// Reads of a file that ran out of time, after which it stays unreadable
// until it changes.
constexpr int kMostTimedOutReads = 3;

// Whether a pass is to read the picture of record: it waits, or its last
// read ran out of time and it may be tried again.
bool NeedsRead(const PictureRecord& record);

// Picture states as the table keeps them.
constexpr int kWaiting = 0;
constexpr int kRead = 1;
constexpr int kUnreadable = 2;

class IndexDatabase {
public:
    // Opens the database at path, made when missing. Throws IndexError
    // when it can be neither opened nor made.
    explicit IndexDatabase(const std::string& path);
    ~IndexDatabase();
    IndexDatabase(const IndexDatabase&) = delete;
    IndexDatabase& operator=(const IndexDatabase&) = delete;

    // The share's id, its row made or its root updated.
    long long Share(const std::string& name, const std::string& root);
    // Removes every share (and all it holds) not named.
    void KeepOnlyShares(const std::vector<std::string>& names);
    void SetFollowsEvents(long long share, bool follows);
    void SetLastFullPass(long long share, long long ns);

    // Whether the index holds any picture of the share.
    bool HasPictures(long long share);
    std::optional<FolderRecord> Folder(long long share, const std::string& path);
    // The folders directly in folder, by name.
    std::map<std::string, FolderRecord> Subfolders(long long folder);
    // The folder at path and every folder below it.
    std::vector<FolderRecord> FolderTree(long long share, const std::string& path);
    // The pictures directly in folder, by name.
    std::map<std::string, PictureRecord> Pictures(long long folder);

    long long AddFolder(long long share, long long parent, const std::string& path, const EntryStat& stat);
    void UpdateFolder(long long id, const EntryStat& stat);
    void RemoveFolder(long long id);  // with everything in it

    // Keeps what was read: a picture renamed or moved.
    void MovePicture(long long id, long long folder, const std::string& name, const EntryStat& stat);
    // New status: the picture waits to be read again.
    void ChangePicture(long long id, const EntryStat& stat);
    void StoreRead(long long id, const PictureFields& fields);
    // A picture new to the index, with what its read found: its fields, or
    // (fields null) why it is unreadable. One row written once, so that
    // its words and place are indexed once.
    // outOfTime: the read ran out of its time (it counts in timeouts).
    void AddReadPicture(long long folder, const std::string& name, const EntryStat& stat,
                        const PictureFields* fields, const std::string& error, bool outOfTime);
    void StoreUnreadable(long long id, const std::string& error, bool outOfTime);
    void RemovePicture(long long id);

    // Commits what was written when the last commit is a while ago.
    void CommitIfDue();
    void Commit();
    // Whether the database's file was deleted or replaced since it was
    // opened: its writer should start again, with a database made anew.
    bool Replaced() const;
    // Whether the disk filled and writing stopped.
    // May be asked from any thread.
    bool Full() const { return full_; }
    // Whether writing had stopped on a full disk and may go on now that
    // the disk has room: true once, and the writer is to walk again what
    // it could not write. A disk that fills again at once stops it again
    // without another log line.
    bool RoomAgain();

private:
    bool Write();  // opens the batch's transaction; false once the disk is full
    void StopWriting();  // on a full disk, with its batch rolled back
    void Run(SqliteStatement& statement);
    // The statement of sql, kept from its first use, once the pictures
    // added are in their table, so that it sees and follows them.
    SqliteStatement& Prepared(const char* sql);
    SqliteStatement& Kept(const char* sql);
    // Moves the pictures added since the last time into their table, in
    // one statement: the word, name and place tables take a statement's
    // rows in one go, but write what they hold at each statement's end.
    void InsertAdded();
    long long CameraId(const PictureFields& fields);
    long long LensId(const PictureFields& fields);
    // Binds fields' columns, from type to frame_rate, as StoreRead and
    // AddReadPicture write them, with the ids of their camera and lens.
    void BindFields(SqliteStatement& statement, const PictureFields& fields, long long camera, long long lens);

    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    SqliteConnection db_;
    std::map<const char*, std::unique_ptr<SqliteStatement>> statements_;
    std::map<std::string, long long> cameras_;
    std::map<std::string, long long> lenses_;
    bool inTransaction_ = false;
    std::size_t added_ = 0;  // pictures waiting in the temporary table of the added
    std::atomic<bool> full_{false};
    bool retrying_ = false;  // room again, and nothing committed since
    std::chrono::steady_clock::time_point batchStart_;
};

}  // namespace index
}  // namespace refhost
