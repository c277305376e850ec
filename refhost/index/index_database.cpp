/*
 * Keeps the index of shares, folders and pictures in one SQLite file, which is checked when it is
 * opened, migrated if it is older, and replaced by a new one if it fails. A method that changes
 * rows first calls Write, which opens a batch transaction or refuses while the disk is full; Run
 * then executes the statement, and CommitIfDue or Commit ends the batch. Newly read pictures take
 * a detour through a temporary table, which Prepared empties into "picture" before it hands out a
 * statement, so that queries see them. A full disk rolls the batch back and stops writing until
 * RoomAgain finds space.
 */
#include "refhost/index/index_database.h"

#include "refhost/index/index_schema.h"
#include "refhost/index/sqlite_connection.h"
#include "refhost/log_line.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace refhost {
namespace index {

namespace {

using Clock = std::chrono::steady_clock;

// A reader waits for the writer at most this long, since a batch is
// committed before it grows older.
const auto kBatchAge = std::chrono::milliseconds(250);

// Free space on the database's disk after which writing stopped by a full
// disk goes on: room for some batches.
const unsigned long long kRoomToWrite = 1u << 20;

// The columns of a picture new to the index, as AddReadPicture writes them:
// first into a temporary table of this connection, then from there into
// "picture" many at once.
const char kAddedColumns[] =
    "folder_id, name, inode, size, mtime_ns, ctime_ns, uid, gid, mode, has_acl, state, error,"
    " timeouts, type, taken, taken_local, taken_day, camera_id, lens_id, focal_length, aperture,"
    " exposure, iso, width, height, orientation, latitude, longitude, caption, title, keywords,"
    " city, country, rating, duration, frame_rate";

// Pictures added that wait at most before they go into their table: few
// statements, and a short wait at a pass's end.
const std::size_t kAddedAtOnce = 512;

// The low byte of an extended result code is its primary code: SQLITE_IOERR_WRITE is 778, and 778
// & 0xFF is 10, SQLITE_IOERR. Any I/O error therefore stops writing just as a full disk does,
// instead of being thrown as an IndexError.
bool IsFull(int code)
{
    return (code & 0xFF) == SQLITE_FULL || (code & 0xFF) == SQLITE_IOERR;
}

}  // namespace

namespace {

// Ids of rows are never 0: 0 is no row, kept as NULL.
std::optional<long long> IdOrNull(long long id)
{
    return id != 0 ? std::optional<long long>(id) : std::nullopt;
}

// "" is kept as NULL.
std::optional<std::string> TextOrNull(const std::string& text)
{
    return !text.empty() ? std::optional<std::string>(text) : std::nullopt;
}

// Binds stat's columns, from inode (and size) to has_acl.
SqliteStatement& AddStat(SqliteStatement& statement, const EntryStat& stat, bool withSize)
{
    // Binding is by position, so each statement given to this must list inode, size, mtime, ctime,
    // uid, gid, mode and has_acl in this order. Folders have no size column and pass withSize as
    // false; a wrong flag would shift every value after inode by one.
    statement.Add(stat.inode);
    if (withSize) {
        statement.Add(stat.size);
    }
    return statement.Add(stat.mtimeNs).Add(stat.ctimeNs).Add(stat.uid).Add(stat.gid).Add(stat.mode)
        .Add(stat.hasAcl ? 1 : 0);
}

// The columns AddStat binds, read from first on.
EntryStat StatOf(const SqliteStatement& row, int first, bool withSize)
{
    EntryStat stat;
    int i = first;
    stat.inode = row.Int(i++);
    if (withSize) {
        stat.size = row.Int(i++);
    }
    stat.mtimeNs = row.Int(i++);
    stat.ctimeNs = row.Int(i++);
    stat.uid = row.Int(i++);
    stat.gid = row.Int(i++);
    stat.mode = row.Int(i++);
    stat.hasAcl = row.Int(i) != 0;
    return stat;
}

// The next row; false after the last. Throws on an error.
bool Row(const SqliteConnection& db, SqliteStatement& statement)
{
    const int code = statement.StepResult();
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code != SQLITE_DONE) {
        throw IndexError("cannot read the index: " + db.Error());
    }
    return false;
}

}  // namespace

namespace {

// The first column of the first row of sql, or "" when it fails.
std::string Single(const SqliteConnection& db, const char* sql)
{
    // A failed query and one without rows both give "". Callers compare with "ok" or "0", so a
    // failure is never taken for a passed check or for an empty database.
    try {
        SqliteStatement statement = db.Prepare(sql);
        return statement.Step() ? statement.Text(0) : std::string();
    } catch (const SqliteError&) {
        return std::string();
    }
}

// Ends the transaction open, if any; what is left of a failure was told
// already.
void RollBack(SqliteConnection& db)
{
    try {
        db.Execute("ROLLBACK");
    } catch (const SqliteError&) {
    }
}

// Removes the database along with the files SQLite keeps beside it. Results are ignored, as some
// of the four names are usually absent.
void RemoveFiles(const std::string& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        (void)unlink((path + suffix).c_str());
    }
}

// The database at path, or nothing (why says why) when it is no usable
// database of this version.
std::optional<SqliteConnection> OpenChecked(const std::string& path, std::string& why)
{
    std::optional<SqliteConnection> db;
    try {
        db.emplace(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    } catch (const SqliteError& e) {
        why = e.Reason();
        return std::nullopt;
    }
    // A lock held by another connection is waited for up to 5 seconds before a statement fails as
    // busy.
    sqlite3_busy_timeout(db->Get(), 5000);
    const std::string check = Single(*db, "PRAGMA quick_check");
    if (check != "ok") {
        why = "it fails its integrity check (" + (check.empty() ? db->Error() : check) + ")";
        return std::nullopt;
    }
    // No entry in the schema means a file that was just created: it passes without a version
    // check, and the constructor makes its tables later.
    const std::string tables = Single(*db, "SELECT count(*) FROM sqlite_schema");
    // Each step must change user_version, or the loop would run the same step again. Were
    // kSchemaVersion 3 and the file at 1, the steps for 1 and then 2 would run. A version without
    // a step, such as one newer than this code, ends the loop and is turned down by the check
    // after it.
    std::string version = Single(*db, "PRAGMA user_version");
    // An older version is taken up step by step; each step is all or nothing.
    for (std::string step; tables != "0" && version != std::to_string(kSchemaVersion) &&
                           !(step = MigrationSql(std::atoi(version.c_str()))).empty();) {
        try {
            db->Execute("BEGIN IMMEDIATE;" + step + "COMMIT;");
        } catch (const SqliteError& e) {
            // The step failed after BEGIN, so its transaction may still be open; the message is
            // put together before the rollback.
            why = "its tables of version " + version + " cannot be taken up: " + e.what();
            RollBack(*db);
            return std::nullopt;
        }
        const std::string from = version;
        version = Single(*db, "PRAGMA user_version");
        LOG_LINE(LOG_INFO, "index database %s taken from version %s to %s", path.c_str(),
                 from.c_str(), version.c_str());
    }
    if (tables != "0" && version != std::to_string(kSchemaVersion)) {
        why = "its tables are of version " + version + ", not " + std::to_string(kSchemaVersion);
        return std::nullopt;
    }
    return db;
}

// The database at path as OpenChecked finds it; one that fails is set
// aside for a look and made anew, since the index is a cache.
SqliteConnection OpenOrMakeAnew(const std::string& path)
{
    // SQLite counts every allocation under a lock of the whole process
    // unless told not to before its first use; the writer allocates for
    // every row it writes. Later in a process that used SQLite already,
    // this is refused and changes nothing.
    static const int kNoMemoryStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)kNoMemoryStatus;
    std::string why;
    std::optional<SqliteConnection> db = OpenChecked(path, why);
    if (db) {
        return std::move(*db);
    }
    // The rename replaces an earlier ".set-aside" file, so no more than the latest failed database
    // is kept.
    LOG_LINE(LOG_WARNING, "index database %s set aside and made anew: %s", path.c_str(), why.c_str());
    (void)std::rename(path.c_str(), (path + ".set-aside").c_str());
    // After the rename this mostly clears the side files: an old write-ahead log left under the
    // same name could otherwise be taken for the new database's own. If the rename failed, it
    // removes the database itself, so that the second attempt starts from nothing.
    RemoveFiles(path);
    std::optional<SqliteConnection> made = OpenChecked(path, why);
    if (!made) {
        throw IndexError("cannot make the index database " + path + ": " + why);
    }
    return std::move(*made);
}

}  // namespace

// A picture that failed for a reason other than time has timeouts 0 and is not read again until
// ChangePicture resets its state. One that ran out of time is tried again while its count is below
// kMostTimedOutReads.
bool NeedsRead(const PictureRecord& record)
{
    return record.state == kWaiting ||
           (record.state == kUnreadable && record.timeouts > 0 && record.timeouts < kMostTimedOutReads);
}

// The order of the steps matters. Lookaside memory can be set only while the connection uses none
// of it, the journal mode and foreign_keys cannot be changed inside a transaction, and a change of
// temp_store drops existing temporary tables, so added_picture is made last.
IndexDatabase::IndexDatabase(const std::string& path) : path_(path), db_(OpenOrMakeAnew(path))
{
    // Small allocations of statements and rows from a connection's own
    // slots of 512 bytes (4,096 of them, 2 MiB) rather than the heap.
    (void)sqlite3_db_config(db_.Get(), SQLITE_DBCONFIG_LOOKASIDE, nullptr, 512, 4096);
    try {
        // A page cache of 32 MiB holds the tables' and indexes' upper pages
        // of a share of some 100,000 pictures, so that a write rarely reads.
        db_.Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                    " PRAGMA cache_size=-32768; PRAGMA temp_store=MEMORY;");
    } catch (const SqliteError& e) {
        throw IndexError("cannot set up the index database " + path + ": " + e.what());
    }
    if (Single(db_, "SELECT count(*) FROM sqlite_schema") == "0") {
        try {
            db_.Execute("BEGIN;" + SchemaSql() + "COMMIT;");
        } catch (const SqliteError& e) {
            throw IndexError("cannot make the index's tables in " + path + ": " + e.what());
        }
    }
    try {
        // WHERE 0 copies the columns but no rows. A table made this way has none of the
        // constraints of "picture", so a row that breaks one is found out in InsertAdded and not
        // when it is added here.
        db_.Execute(std::string("CREATE TEMP TABLE added_picture AS SELECT ") + kAddedColumns +
                    " FROM picture WHERE 0");
    } catch (const SqliteError& e) {
        throw IndexError("cannot set up the index database " + path + ": " + e.what());
    }
    // Remembers which file was opened, for Replaced to compare with what lies at the path later.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
}

// An open connection goes on using its file even after that was deleted or renamed, so the path is
// looked up again. A path that cannot be looked up counts as replaced too.
bool IndexDatabase::Replaced() const
{
    struct stat info {};
    return stat(path_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_;
}

IndexDatabase::~IndexDatabase()
{
    // Commits the last batch, including pictures still waiting in added_picture. An exception must
    // not leave a destructor, so a failure is logged.
    try {
        Commit();
    } catch (const IndexError& e) {
        LOG_LINE(LOG_ERR, "%s", e.what());
    }
}

// Waiting pictures go into their table first, so that the statement finds them there. Code that
// must not trigger this uses Kept.
SqliteStatement& IndexDatabase::Prepared(const char* sql)
{
    InsertAdded();
    return Kept(sql);
}

// A statement is prepared at its first use and handed out again for the same sql. A caller must
// therefore finish with its rows before the same sql is asked for again.
SqliteStatement& IndexDatabase::Kept(const char* sql)
{
    std::unique_ptr<SqliteStatement>& statement = statements_[sql];
    if (!statement) {
        try {
            statement = std::make_unique<SqliteStatement>(db_.Get(), sql, SQLITE_PREPARE_PERSISTENT);
        } catch (const SqliteError&) {
            throw IndexError(std::string("cannot prepare ") + sql + ": " + db_.Error());
        }
    }
    return statement->Clear();
}

// True means that a transaction is open and the caller may go on to Run; false means that the
// change is to be dropped. BEGIN IMMEDIATE takes the write lock right away, so a competing writer
// shows up here and not in the middle of a batch.
bool IndexDatabase::Write()
{
    if (full_) {
        return false;
    }
    if (!inTransaction_) {
        try {
            db_.Execute("BEGIN IMMEDIATE");
        } catch (const SqliteError& e) {
            if (IsFull(e.Code())) {
                StopWriting();
                return false;
            }
            throw IndexError(std::string("cannot write the index: ") + e.what());
        }
        inTransaction_ = true;
        batchStart_ = Clock::now();
    }
    return true;
}

// Returns normally on a full disk as well, after the whole batch was rolled back, so a caller that
// needs to know must look at full_. Other errors are thrown and leave inTransaction_ as it was.
void IndexDatabase::Run(SqliteStatement& statement)
{
    const int code = statement.StepResult();
    if (code == SQLITE_DONE || code == SQLITE_ROW) {
        return;
    }
    if (IsFull(code)) {
        RollBack(db_);
        inTransaction_ = false;
        StopWriting();
        return;
    }
    throw IndexError("cannot write the index: " + db_.Error());
}

void IndexDatabase::StopWriting()
{
    // The batch is rolled back: the names it added are gone with it.
    cameras_.clear();
    lenses_.clear();
    // The exchange lets just the change from writing to stopped be logged. While retrying_ is set,
    // a disk that fills up again is not reported a second time.
    if (!full_.exchange(true) && !retrying_) {
        LOG_LINE(LOG_ERR, "the index's disk is full: the index is not written until there is room again");
    }
}

// Returns true once for each stop, when at least 1 MiB is free: with blocks of 4,096 bytes that is
// 256 of them. The folder is the path up to its last slash, so "/a/index.db" gives "/a/", and a
// bare file name gives "", for which "." is asked.
bool IndexDatabase::RoomAgain()
{
    struct statvfs disk {};
    const std::string folder = path_.substr(0, path_.find_last_of('/') + 1);
    if (!full_ || statvfs(folder.empty() ? "." : folder.c_str(), &disk) != 0 ||
        static_cast<unsigned long long>(disk.f_bfree) * disk.f_frsize < kRoomToWrite) {
        return false;
    }
    if (!retrying_) {
        LOG_LINE(LOG_NOTICE, "the index's disk has room again: the index is written again");
    }
    // Set until a commit succeeds. Space that is found and lost again before then does not fill
    // the log with pairs of messages.
    retrying_ = true;
    full_ = false;
    return true;
}

// The age is looked at only when this is called; no timer ends a batch, so a writer has to call it
// regularly to keep within kBatchAge.
void IndexDatabase::CommitIfDue()
{
    if (inTransaction_ && Clock::now() - batchStart_ >= kBatchAge) {
        Commit();
    }
}

void IndexDatabase::InsertAdded()
{
    if (added_ == 0) {
        return;
    }
    // Reset before anything can throw, so that the next Prepared does not try the same rows again.
    added_ = 0;
    // With OR FAIL, rows inserted before one that breaks a uniqueness rule stay. If the 301st of
    // 512 fails, the first 300 are kept, and the handler below drops the rest from the temporary
    // table.
    static const std::string insert = std::string("INSERT OR FAIL INTO picture(") + kAddedColumns +
                                      ") SELECT " + kAddedColumns + " FROM added_picture ORDER BY rowid";
    try {
        Run(Kept(insert.c_str()));
    } catch (const IndexError&) {
        // None of them is added later: what failed is told once.
        (void)Kept("DELETE FROM added_picture").StepResult();
        throw;
    }
    // A full disk rolled them back with the rest of the batch.
    if (!full_) {
        Run(Kept("DELETE FROM added_picture"));
    }
}

void IndexDatabase::Commit()
{
    // Comes before the check of inTransaction_, since a full disk met here rolls the batch back
    // and leaves nothing to commit.
    InsertAdded();
    if (!inTransaction_) {
        return;
    }
    inTransaction_ = false;
    try {
        db_.Execute("COMMIT");
    } catch (const SqliteError& e) {
        // A COMMIT that fails, for instance as busy, can leave the transaction open, and the next
        // BEGIN would then be refused.
        RollBack(db_);
        if (IsFull(e.Code())) {
            StopWriting();
            return;
        }
        throw IndexError(std::string("cannot commit to the index: ") + e.what());
    }
    retrying_ = false;
}

// Finds the share by name or adds it, and returns its id. Unlike the other writers it throws when
// a new share cannot be added for lack of space, since the caller would have no id to go on with.
long long IndexDatabase::Share(const std::string& name, const std::string& root)
{
    SqliteStatement& find = Prepared("SELECT id, root FROM share WHERE name = ?");
    find.Add(name);
    if (Row(db_, find)) {
        const long long id = find.Int(0);
        // If the disk is full the old root and folders stay, and a later call with the new root
        // finds the difference again. Clearing last_full_pass_ns removes the record of a pass made
        // over the other directory.
        if (find.Text(1) != root && Write()) {
            // Another directory: what the old one held says nothing of it.
            Run(Prepared("DELETE FROM folder WHERE share_id = ?").Add(id));
            Run(Prepared("UPDATE share SET root = ?, last_full_pass_ns = NULL WHERE id = ?").Add(root).Add(id));
        }
        return id;
    }
    if (!Write()) {
        throw IndexError("the index's disk is full");
    }
    Run(Prepared("INSERT INTO share(name, root) VALUES (?, ?)").Add(name).Add(root));
    return sqlite3_last_insert_rowid(db_.Get());
}

// The ids are gathered before the first delete, so that the table does not change under the query
// reading it. An empty list of names removes every share.
void IndexDatabase::KeepOnlyShares(const std::vector<std::string>& names)
{
    SqliteStatement& all = Prepared("SELECT id, name FROM share");
    std::vector<long long> gone;
    while (Row(db_, all)) {
        bool kept = false;
        for (const std::string& name : names) {
            kept = kept || all.Text(1) == name;
        }
        if (!kept) {
            gone.push_back(all.Int(0));
        }
    }
    for (const long long id : gone) {
        if (Write()) {
            Run(Prepared("DELETE FROM share WHERE id = ?").Add(id));
        }
    }
}

// While the disk is full the flag keeps its old value, and the caller is not told.
void IndexDatabase::SetFollowsEvents(long long share, bool follows)
{
    if (Write()) {
        Run(Prepared("UPDATE share SET follows_events = ? WHERE id = ?").Add(follows ? 1 : 0).Add(share));
    }
}

void IndexDatabase::SetLastFullPass(long long share, long long ns)
{
    if (Write()) {
        Run(Prepared("UPDATE share SET last_full_pass_ns = ? WHERE id = ?").Add(ns).Add(share));
    }
}

namespace {

// FolderOf reads these by position: inode is column 3 and has_acl column 9. A missing parent, kept
// as NULL, is read as 0.
const char kFolderColumns[] =
    "id, coalesce(parent_id, 0), path, inode, mtime_ns, ctime_ns, uid, gid, mode, has_acl";

FolderRecord FolderOf(const SqliteStatement& row)
{
    FolderRecord folder;
    folder.id = row.Int(0);
    folder.parentId = row.Int(1);
    folder.path = row.Text(2);
    folder.stat = StatOf(row, 3, false);
    return folder;
}

}  // namespace

bool IndexDatabase::HasPictures(long long share)
{
    SqliteStatement& find = Prepared(
        "SELECT 1 FROM folder f JOIN picture p ON p.folder_id = f.id WHERE f.share_id = ? LIMIT 1");
    find.Add(share);
    const bool any = Row(db_, find);
    find.Reset();  // holds no snapshot until its next use
    return any;
}

std::optional<FolderRecord> IndexDatabase::Folder(long long share, const std::string& path)
{
    static const std::string sql = std::string("SELECT ") + kFolderColumns + " FROM folder WHERE share_id = ? AND path = ?";
    SqliteStatement& find = Prepared(sql.c_str());
    find.Add(share).Add(path);
    if (!Row(db_, find)) {
        return std::nullopt;
    }
    return FolderOf(find);
}

std::map<std::string, FolderRecord> IndexDatabase::Subfolders(long long folder)
{
    static const std::string sql = std::string("SELECT ") + kFolderColumns + " FROM folder WHERE parent_id = ?";
    SqliteStatement& find = Prepared(sql.c_str());
    find.Add(folder);
    std::map<std::string, FolderRecord> folders;
    while (Row(db_, find)) {
        FolderRecord record = FolderOf(find);
        // The key is the last part of the path: "trips/2020" is kept under "2020", and "trips"
        // under itself. The name is taken out before the record is moved.
        const std::size_t slash = record.path.rfind('/');
        std::string name = slash == std::string::npos ? record.path : record.path.substr(slash + 1);
        folders.emplace(std::move(name), std::move(record));
    }
    return folders;
}

// An empty path gives every folder of the share. For "a" both "a" and "a/b" match but "ab" does
// not, since its first two characters are not "a/". Comparing with substr is exact, while LIKE
// would treat "%" and "_" in names as wildcards. The rows come in no set order.
std::vector<FolderRecord> IndexDatabase::FolderTree(long long share, const std::string& path)
{
    static const std::string sql = std::string("SELECT ") + kFolderColumns +
                                   " FROM folder WHERE share_id = ?1 AND (?2 = '' OR path = ?2 OR"
                                   " substr(path, 1, length(?2) + 1) = ?2 || '/')";
    SqliteStatement& find = Prepared(sql.c_str());
    find.Add(share).Add(path);
    std::vector<FolderRecord> folders;
    while (Row(db_, find)) {
        folders.push_back(FolderOf(find));
    }
    return folders;
}

// Fills in what is needed to compare a picture with its file and to decide on reading it; what was
// read from it, such as caption or camera, is not loaded.
std::map<std::string, PictureRecord> IndexDatabase::Pictures(long long folder)
{
    SqliteStatement& find = Prepared(
        "SELECT id, name, inode, size, mtime_ns, ctime_ns, uid, gid, mode, has_acl, state, timeouts"
        " FROM picture WHERE folder_id = ?");
    find.Add(folder);
    std::map<std::string, PictureRecord> pictures;
    while (Row(db_, find)) {
        PictureRecord picture;
        picture.id = find.Int(0);
        picture.folderId = folder;
        picture.name = find.Text(1);
        // The stat takes columns 2 (inode) to 9 (has_acl), size among them, which puts state at 10
        // and timeouts at 11.
        picture.stat = StatOf(find, 2, true);
        picture.state = static_cast<int>(find.Int(10));
        picture.timeouts = static_cast<int>(find.Int(11));
        pictures.emplace(picture.name, std::move(picture));
    }
    return pictures;
}

long long IndexDatabase::AddFolder(long long share, long long parent, const std::string& path,
                                   const EntryStat& stat)
{
    if (!Write()) {
        return 0;
    }
    Run(AddStat(Prepared("INSERT INTO folder(share_id, parent_id, path, inode, mtime_ns, ctime_ns,"
                         " uid, gid, mode, has_acl) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                    .Add(share).Add(IdOrNull(parent)).Add(path),
                stat, false));
    // Run may have rolled the insert back, in which case the last row id would name a row that is
    // not there; 0 tells the caller that no folder was added.
    return full_ ? 0 : sqlite3_last_insert_rowid(db_.Get());
}

void IndexDatabase::UpdateFolder(long long id, const EntryStat& stat)
{
    if (Write()) {
        Run(AddStat(Prepared("UPDATE folder SET inode = ?, mtime_ns = ?, ctime_ns = ?, uid = ?,"
                             " gid = ?, mode = ?, has_acl = ? WHERE id = ?"),
                    stat, false)
                .Add(id));
    }
}

void IndexDatabase::RemoveFolder(long long id)
{
    if (Write()) {
        Run(Prepared("DELETE FROM folder WHERE id = ?").Add(id));
    }
}

// State, timeouts and what was read stay as they are, so a move alone causes no new reading.
void IndexDatabase::MovePicture(long long id, long long folder, const std::string& name,
                                const EntryStat& stat)
{
    if (Write()) {
        Run(AddStat(Prepared("UPDATE picture SET folder_id = ?, name = ?, inode = ?, size = ?,"
                             " mtime_ns = ?, ctime_ns = ?, uid = ?, gid = ?, mode = ?, has_acl = ?"
                             " WHERE id = ?")
                        .Add(folder).Add(name),
                    stat, true)
                .Add(id));
    }
}

// Sets the state back to 0 so that the picture is read again, with a fresh count of timeouts. The
// earlier fields stay until StoreRead or StoreUnreadable replaces them.
void IndexDatabase::ChangePicture(long long id, const EntryStat& stat)
{
    if (Write()) {
        Run(AddStat(Prepared("UPDATE picture SET inode = ?, size = ?, mtime_ns = ?, ctime_ns = ?,"
                             " uid = ?, gid = ?, mode = ?, has_acl = ?, state = 0, timeouts = 0"
                             " WHERE id = ?"),
                    stat, true)
                .Add(id));
    }
}

// Returns 0, kept as NULL, when there is no name. The caller must have had true from Write, as
// this may insert a row.
long long IndexDatabase::CameraId(const PictureFields& f)
{
    const std::string name = CameraName(f.make, f.model);
    if (name.empty()) {
        return 0;
    }
    // Asking the map first saves more than a query: Prepared would push the waiting pictures into
    // their table each time and so undo their batching.
    const auto known = cameras_.find(name);
    if (known != cameras_.end()) {
        return known->second;
    }
    Run(Prepared("INSERT OR IGNORE INTO camera(make, model, name) VALUES (?, ?, ?)")
            .Add(f.make).Add(f.model).Add(name));
    // An insert that was ignored sets no new last row id, so the id is looked up by name whether
    // the row is new or old.
    SqliteStatement& find = Prepared("SELECT id FROM camera WHERE name = ?");
    find.Add(name);
    const long long id = Row(db_, find) ? find.Int(0) : 0;
    if (id != 0) {
        cameras_[name] = id;  // none on a full disk: it is looked for again
    }
    return id;
}

// Works as CameraId does, with the lens text itself as the name.
long long IndexDatabase::LensId(const PictureFields& f)
{
    if (f.lens.empty()) {
        return 0;
    }
    const auto known = lenses_.find(f.lens);
    if (known != lenses_.end()) {
        return known->second;
    }
    Run(Prepared("INSERT OR IGNORE INTO lens(name) VALUES (?)").Add(f.lens));
    SqliteStatement& find = Prepared("SELECT id FROM lens WHERE name = ?");
    find.Add(f.lens);
    const long long id = Row(db_, find) ? find.Int(0) : 0;
    if (id != 0) {
        lenses_[f.lens] = id;
    }
    return id;
}

// Binds the 23 columns from type to frame_rate in the order that StoreRead and kAddedColumns
// share; a column added to one must be added to all three places.
void IndexDatabase::BindFields(SqliteStatement& statement, const PictureFields& f, long long camera,
                               long long lens)
{
    // The time's text, seconds and day are kept together or not at all: a text that LocalTimeOf
    // cannot read leaves all three NULL.
    const std::optional<LocalTime> local = LocalTimeOf(f.taken);
    statement.Add(f.type).Add(TextOrNull(local ? f.taken : std::string()))
        .Add(local ? std::optional<long long>(local->seconds) : std::nullopt)
        .Add(TextOrNull(local ? local->day : std::string()))
        .Add(IdOrNull(camera)).Add(IdOrNull(lens)).Add(f.focalLength).Add(f.aperture).Add(f.exposure)
        .Add(f.iso).Add(f.width).Add(f.height).Add(f.orientation)
        .Add(f.latitude).Add(f.longitude)
        .Add(TextOrNull(f.caption)).Add(TextOrNull(f.title)).Add(TextOrNull(f.keywords))
        .Add(TextOrNull(f.city)).Add(TextOrNull(f.country)).Add(f.rating).Add(f.duration).Add(f.frameRate);
}

void IndexDatabase::StoreRead(long long id, const PictureFields& f)
{
    if (!Write()) {
        return;
    }
    // Both ids are found before the update is prepared and bound, since finding them may write
    // rows of their own.
    const long long camera = CameraId(f);
    const long long lens = LensId(f);
    SqliteStatement& store = Prepared(
        "UPDATE OR FAIL picture SET state = 1, error = NULL, timeouts = 0, type = ?, taken = ?, taken_local = ?,"
        " taken_day = ?, camera_id = ?, lens_id = ?, focal_length = ?, aperture = ?, exposure = ?,"
        " iso = ?, width = ?, height = ?, orientation = ?, latitude = ?, longitude = ?,"
        " caption = ?, title = ?, keywords = ?, city = ?, country = ?, rating = ?, duration = ?,"
        " frame_rate = ? WHERE id = ?");
    BindFields(store, f, camera, lens);
    store.Add(id);
    Run(store);
}

// Adds a picture not yet in the index together with the outcome of its reading; fields is null
// when it could not be read. No id is returned, because the row gets one only when InsertAdded
// moves it to "picture".
void IndexDatabase::AddReadPicture(long long folder, const std::string& name, const EntryStat& stat,
                                   const PictureFields* fields, const std::string& error,
                                   bool outOfTime)
{
    if (!Write()) {
        return;
    }
    // Camera and lens first: finding a new one runs statements of its own.
    const long long camera = fields != nullptr ? CameraId(*fields) : 0;
    const long long lens = fields != nullptr ? LensId(*fields) : 0;
    // Finding the camera or lens may have met a full disk. The batch is then gone, possibly with
    // the row of this picture's folder.
    if (full_) {
        return;
    }
    static const std::string sql = std::string("INSERT INTO added_picture(") + kAddedColumns +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                                   " ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // Taken from Kept, since Prepared would empty the temporary table before every single picture.
    SqliteStatement& add = Kept(sql.c_str());
    AddStat(add.Add(folder).Add(name), stat, true);
    if (fields != nullptr) {
        add.Add(kRead).Add(TextOrNull(std::string())).Add(0);
        BindFields(add, *fields, camera, lens);
    } else {
        // Binds 13 of the 36 values; the 23 fields after them are left unbound and rely on Clear
        // having dropped those of the picture before.
        add.Add(kUnreadable).Add(error).Add(outOfTime ? 1 : 0);
    }
    Run(add);
    // A row that a full disk rolled back is not counted.
    if (!full_ && ++added_ >= kAddedAtOnce) {
        InsertAdded();
    }
}

// Timeouts count in a row: two reads out of time give 1 and then 2, and a failure of another kind
// sets 0, which ends the retries NeedsRead allows. The literal 2 must stay equal to kUnreadable,
// which AddReadPicture binds for the same state.
void IndexDatabase::StoreUnreadable(long long id, const std::string& error, bool outOfTime)
{
    if (Write()) {
        // What an earlier read found no longer holds.
        Run(Prepared("UPDATE picture SET state = 2, error = ?, timeouts = CASE WHEN ? THEN timeouts + 1 ELSE 0 END,"
                     " type = NULL, taken = NULL,"
                     " taken_local = NULL, taken_day = NULL, camera_id = NULL, lens_id = NULL,"
                     " focal_length = NULL, aperture = NULL, exposure = NULL, iso = NULL,"
                     " width = NULL, height = NULL, orientation = NULL, latitude = NULL,"
                     " longitude = NULL, caption = NULL, title = NULL, keywords = NULL,"
                     " city = NULL, country = NULL, rating = NULL, duration = NULL,"
                     " frame_rate = NULL WHERE id = ?")
                .Add(error).Add(outOfTime ? 1 : 0).Add(id));
    }
}

// Does nothing while the disk is full, so the row stays until a later call removes it.
void IndexDatabase::RemovePicture(long long id)
{
    if (Write()) {
        Run(Prepared("DELETE FROM picture WHERE id = ?").Add(id));
    }
}

}  // namespace index
}  // namespace refhost
