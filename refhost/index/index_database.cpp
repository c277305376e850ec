#include "refhost/index/index_database.h"

#include "refhost/index/index_schema.h"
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

[[noreturn]] void Throw(sqlite3* db, const std::string& what)
{
    throw IndexError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

bool IsFull(int code)
{
    return (code & 0xFF) == SQLITE_FULL || (code & 0xFF) == SQLITE_IOERR;
}

}  // namespace

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db)
    {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
            Throw(db, std::string("cannot prepare ") + sql);
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Reset()
    {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        at_ = 0;
        return *this;
    }
    Statement& Int(long long value)
    {
        sqlite3_bind_int64(stmt_, ++at_, value);
        return *this;
    }
    // 0 is NULL: the ids of rows are never 0.
    Statement& Id(long long value)
    {
        if (value == 0) {
            ++at_;
            return *this;
        }
        return Int(value);
    }
    Statement& Text(const std::string& value)
    {
        sqlite3_bind_text(stmt_, ++at_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // "" is NULL.
    Statement& TextOrNull(const std::string& value)
    {
        if (value.empty()) {
            ++at_;
            return *this;
        }
        return Text(value);
    }
    template <typename T>
    Statement& Maybe(const std::optional<T>& value)
    {
        ++at_;
        if (value) {
            if constexpr (std::is_floating_point<T>::value) {
                sqlite3_bind_double(stmt_, at_, *value);
            } else {
                sqlite3_bind_int64(stmt_, at_, *value);
            }
        }
        return *this;
    }
    Statement& Stat(const EntryStat& stat, bool withSize)
    {
        Int(stat.inode);
        if (withSize) {
            Int(stat.size);
        }
        return Int(stat.mtimeNs).Int(stat.ctimeNs).Int(stat.uid).Int(stat.gid).Int(stat.mode).Int(stat.hasAcl ? 1 : 0);
    }
    // The next row; false after the last. Throws on an error.
    int Step() { return sqlite3_step(stmt_); }
    bool Row()
    {
        const int code = Step();
        if (code == SQLITE_ROW) {
            return true;
        }
        if (code != SQLITE_DONE) {
            Throw(db_, "cannot read the index");
        }
        return false;
    }
    long long ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string ColumnText(int i) const
    {
        const unsigned char* text = sqlite3_column_text(stmt_, i);
        return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                              static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                               : std::string();
    }
    EntryStat ColumnStat(int first, bool withSize) const
    {
        EntryStat stat;
        int i = first;
        stat.inode = ColumnInt(i++);
        if (withSize) {
            stat.size = ColumnInt(i++);
        }
        stat.mtimeNs = ColumnInt(i++);
        stat.ctimeNs = ColumnInt(i++);
        stat.uid = ColumnInt(i++);
        stat.gid = ColumnInt(i++);
        stat.mode = ColumnInt(i++);
        stat.hasAcl = ColumnInt(i) != 0;
        return stat;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int at_ = 0;
};

namespace {

// Runs sql; the SQLite result code.
int Exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The first column of the first row of sql, or "" when it fails.
std::string Single(sqlite3* db, const char* sql)
{
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(stmt);
    return value;
}

void RemoveFiles(const std::string& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        (void)unlink((path + suffix).c_str());
    }
}

// Opens path, or nothing when it is no usable database of this version.
sqlite3* OpenChecked(const std::string& path, std::string& why)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    const std::string check = Single(db, "PRAGMA quick_check");
    if (check != "ok") {
        why = "it fails its integrity check (" + (check.empty() ? std::string(sqlite3_errmsg(db)) : check) + ")";
        sqlite3_close(db);
        return nullptr;
    }
    const std::string tables = Single(db, "SELECT count(*) FROM sqlite_schema");
    std::string version = Single(db, "PRAGMA user_version");
    // An older version is taken up step by step; each step is all or nothing.
    for (std::string step; tables != "0" && version != std::to_string(kSchemaVersion) &&
                           !(step = MigrationSql(std::atoi(version.c_str()))).empty();) {
        if (Exec(db, ("BEGIN IMMEDIATE;" + step + "COMMIT;").c_str()) != SQLITE_OK) {
            why = "its tables of version " + version + " cannot be taken up: " + sqlite3_errmsg(db);
            (void)Exec(db, "ROLLBACK");
            sqlite3_close(db);
            return nullptr;
        }
        const std::string from = version;
        version = Single(db, "PRAGMA user_version");
        LOG_LINE(LOG_INFO, "index database %s taken from version %s to %s", path.c_str(),
                 from.c_str(), version.c_str());
    }
    if (tables != "0" && version != std::to_string(kSchemaVersion)) {
        why = "its tables are of version " + version + ", not " + std::to_string(kSchemaVersion);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace

bool NeedsRead(const PictureRecord& record)
{
    return record.state == kWaiting ||
           (record.state == kUnreadable && record.timeouts > 0 && record.timeouts < kMostTimedOutReads);
}

IndexDatabase::IndexDatabase(const std::string& path) : path_(path)
{
    // SQLite counts every allocation under a lock of the whole process
    // unless told not to before its first use; the writer allocates for
    // every row it writes. Later in a process that used SQLite already,
    // this is refused and changes nothing.
    static const int kNoMemoryStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)kNoMemoryStatus;
    std::string why;
    db_ = OpenChecked(path, why);
    if (db_ == nullptr) {
        // A cache: what fails is set aside for a look and made anew.
        LOG_LINE(LOG_WARNING, "index database %s set aside and made anew: %s", path.c_str(), why.c_str());
        (void)std::rename(path.c_str(), (path + ".set-aside").c_str());
        RemoveFiles(path);
        db_ = OpenChecked(path, why);
        if (db_ == nullptr) {
            throw IndexError("cannot make the index database " + path + ": " + why);
        }
    }
    // Small allocations of statements and rows from a connection's own
    // slots of 512 bytes (4,096 of them, 2 MiB) rather than the heap.
    (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 512, 4096);
    // A page cache of 32 MiB holds the tables' and indexes' upper pages of
    // a share of some 100,000 pictures, so that a write rarely reads.
    if (Exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                  " PRAGMA cache_size=-32768; PRAGMA temp_store=MEMORY;") != SQLITE_OK) {
        Throw(db_, "cannot set up the index database " + path);
    }
    if (Single(db_, "SELECT count(*) FROM sqlite_schema") == "0") {
        if (Exec(db_, ("BEGIN;" + SchemaSql() + "COMMIT;").c_str()) != SQLITE_OK) {
            Throw(db_, "cannot make the index's tables in " + path);
        }
    }
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
}

bool IndexDatabase::Replaced() const
{
    struct stat info {};
    return stat(path_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_;
}

IndexDatabase::~IndexDatabase()
{
    try {
        Commit();
    } catch (const IndexError& e) {
        LOG_LINE(LOG_ERR, "%s", e.what());
    }
    statements_.clear();
    sqlite3_close(db_);
}

Statement& IndexDatabase::Prepared(const char* sql)
{
    std::unique_ptr<Statement>& statement = statements_[sql];
    if (!statement) {
        statement = std::make_unique<Statement>(db_, sql);
    }
    return statement->Reset();
}

bool IndexDatabase::Write()
{
    if (full_) {
        return false;
    }
    if (!inTransaction_) {
        const int code = Exec(db_, "BEGIN IMMEDIATE");
        if (code != SQLITE_OK) {
            if (IsFull(code)) {
                StopWriting();
                return false;
            }
            Throw(db_, "cannot write the index");
        }
        inTransaction_ = true;
        batchStart_ = Clock::now();
    }
    return true;
}

void IndexDatabase::Run(Statement& statement)
{
    const int code = statement.Step();
    if (code == SQLITE_DONE || code == SQLITE_ROW) {
        return;
    }
    if (IsFull(code)) {
        (void)Exec(db_, "ROLLBACK");
        inTransaction_ = false;
        StopWriting();
        return;
    }
    Throw(db_, "cannot write the index");
}

void IndexDatabase::StopWriting()
{
    // The batch is rolled back: the names it added are gone with it.
    cameras_.clear();
    lenses_.clear();
    if (!full_.exchange(true) && !retrying_) {
        LOG_LINE(LOG_ERR, "the index's disk is full: the index is not written until there is room again");
    }
}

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
    retrying_ = true;
    full_ = false;
    return true;
}

void IndexDatabase::CommitIfDue()
{
    if (inTransaction_ && Clock::now() - batchStart_ >= kBatchAge) {
        Commit();
    }
}

void IndexDatabase::Commit()
{
    if (!inTransaction_) {
        return;
    }
    inTransaction_ = false;
    const int code = Exec(db_, "COMMIT");
    if (code != SQLITE_OK) {
        (void)Exec(db_, "ROLLBACK");
        if (IsFull(code)) {
            StopWriting();
            return;
        }
        Throw(db_, "cannot commit to the index");
    }
    retrying_ = false;
}

long long IndexDatabase::Share(const std::string& name, const std::string& root)
{
    Statement& find = Prepared("SELECT id, root FROM share WHERE name = ?");
    find.Text(name);
    if (find.Row()) {
        const long long id = find.ColumnInt(0);
        if (find.ColumnText(1) != root && Write()) {
            // Another directory: what the old one held says nothing of it.
            Run(Prepared("DELETE FROM folder WHERE share_id = ?").Int(id));
            Run(Prepared("UPDATE share SET root = ?, last_full_pass_ns = NULL WHERE id = ?").Text(root).Int(id));
        }
        return id;
    }
    if (!Write()) {
        throw IndexError("the index's disk is full");
    }
    Run(Prepared("INSERT INTO share(name, root) VALUES (?, ?)").Text(name).Text(root));
    return sqlite3_last_insert_rowid(db_);
}

void IndexDatabase::KeepOnlyShares(const std::vector<std::string>& names)
{
    Statement& all = Prepared("SELECT id, name FROM share");
    std::vector<long long> gone;
    while (all.Row()) {
        bool kept = false;
        for (const std::string& name : names) {
            kept = kept || all.ColumnText(1) == name;
        }
        if (!kept) {
            gone.push_back(all.ColumnInt(0));
        }
    }
    for (const long long id : gone) {
        if (Write()) {
            Run(Prepared("DELETE FROM share WHERE id = ?").Int(id));
        }
    }
}

void IndexDatabase::SetFollowsEvents(long long share, bool follows)
{
    if (Write()) {
        Run(Prepared("UPDATE share SET follows_events = ? WHERE id = ?").Int(follows ? 1 : 0).Int(share));
    }
}

void IndexDatabase::SetLastFullPass(long long share, long long ns)
{
    if (Write()) {
        Run(Prepared("UPDATE share SET last_full_pass_ns = ? WHERE id = ?").Int(ns).Int(share));
    }
}

namespace {

const char kFolderColumns[] =
    "id, coalesce(parent_id, 0), path, inode, mtime_ns, ctime_ns, uid, gid, mode, has_acl";

FolderRecord FolderOf(const Statement& row)
{
    FolderRecord folder;
    folder.id = row.ColumnInt(0);
    folder.parentId = row.ColumnInt(1);
    folder.path = row.ColumnText(2);
    folder.stat = row.ColumnStat(3, false);
    return folder;
}

}  // namespace

std::optional<FolderRecord> IndexDatabase::Folder(long long share, const std::string& path)
{
    static const std::string sql = std::string("SELECT ") + kFolderColumns + " FROM folder WHERE share_id = ? AND path = ?";
    Statement& find = Prepared(sql.c_str());
    find.Int(share).Text(path);
    if (!find.Row()) {
        return std::nullopt;
    }
    return FolderOf(find);
}

std::map<std::string, FolderRecord> IndexDatabase::Subfolders(long long folder)
{
    static const std::string sql = std::string("SELECT ") + kFolderColumns + " FROM folder WHERE parent_id = ?";
    Statement& find = Prepared(sql.c_str());
    find.Int(folder);
    std::map<std::string, FolderRecord> folders;
    while (find.Row()) {
        FolderRecord record = FolderOf(find);
        const std::size_t slash = record.path.rfind('/');
        std::string name = slash == std::string::npos ? record.path : record.path.substr(slash + 1);
        folders.emplace(std::move(name), std::move(record));
    }
    return folders;
}

std::vector<FolderRecord> IndexDatabase::FolderTree(long long share, const std::string& path)
{
    static const std::string sql = std::string("SELECT ") + kFolderColumns +
                                   " FROM folder WHERE share_id = ?1 AND (?2 = '' OR path = ?2 OR"
                                   " substr(path, 1, length(?2) + 1) = ?2 || '/')";
    Statement& find = Prepared(sql.c_str());
    find.Int(share).Text(path);
    std::vector<FolderRecord> folders;
    while (find.Row()) {
        folders.push_back(FolderOf(find));
    }
    return folders;
}

std::map<std::string, PictureRecord> IndexDatabase::Pictures(long long folder)
{
    Statement& find = Prepared(
        "SELECT id, name, inode, size, mtime_ns, ctime_ns, uid, gid, mode, has_acl, state, timeouts"
        " FROM picture WHERE folder_id = ?");
    find.Int(folder);
    std::map<std::string, PictureRecord> pictures;
    while (find.Row()) {
        PictureRecord picture;
        picture.id = find.ColumnInt(0);
        picture.folderId = folder;
        picture.name = find.ColumnText(1);
        picture.stat = find.ColumnStat(2, true);
        picture.state = static_cast<int>(find.ColumnInt(10));
        picture.timeouts = static_cast<int>(find.ColumnInt(11));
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
    Run(Prepared("INSERT INTO folder(share_id, parent_id, path, inode, mtime_ns, ctime_ns, uid, gid,"
                 " mode, has_acl) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .Int(share).Id(parent).Text(path).Stat(stat, false));
    return full_ ? 0 : sqlite3_last_insert_rowid(db_);
}

void IndexDatabase::UpdateFolder(long long id, const EntryStat& stat)
{
    if (Write()) {
        Run(Prepared("UPDATE folder SET inode = ?, mtime_ns = ?, ctime_ns = ?, uid = ?, gid = ?,"
                     " mode = ?, has_acl = ? WHERE id = ?")
                .Stat(stat, false).Int(id));
    }
}

void IndexDatabase::RemoveFolder(long long id)
{
    if (Write()) {
        Run(Prepared("DELETE FROM folder WHERE id = ?").Int(id));
    }
}

void IndexDatabase::MovePicture(long long id, long long folder, const std::string& name,
                                const EntryStat& stat)
{
    if (Write()) {
        Run(Prepared("UPDATE picture SET folder_id = ?, name = ?, inode = ?, size = ?, mtime_ns = ?,"
                     " ctime_ns = ?, uid = ?, gid = ?, mode = ?, has_acl = ? WHERE id = ?")
                .Int(folder).Text(name).Stat(stat, true).Int(id));
    }
}

void IndexDatabase::ChangePicture(long long id, const EntryStat& stat)
{
    if (Write()) {
        Run(Prepared("UPDATE picture SET inode = ?, size = ?, mtime_ns = ?, ctime_ns = ?, uid = ?,"
                     " gid = ?, mode = ?, has_acl = ?, state = 0, timeouts = 0 WHERE id = ?")
                .Stat(stat, true).Int(id));
    }
}

long long IndexDatabase::CameraId(const PictureFields& f)
{
    const std::string name = CameraName(f.make, f.model);
    if (name.empty()) {
        return 0;
    }
    const auto known = cameras_.find(name);
    if (known != cameras_.end()) {
        return known->second;
    }
    Run(Prepared("INSERT OR IGNORE INTO camera(make, model, name) VALUES (?, ?, ?)")
            .Text(f.make).Text(f.model).Text(name));
    Statement& find = Prepared("SELECT id FROM camera WHERE name = ?");
    find.Text(name);
    const long long id = find.Row() ? find.ColumnInt(0) : 0;
    cameras_[name] = id;
    return id;
}

long long IndexDatabase::LensId(const PictureFields& f)
{
    if (f.lens.empty()) {
        return 0;
    }
    const auto known = lenses_.find(f.lens);
    if (known != lenses_.end()) {
        return known->second;
    }
    Run(Prepared("INSERT OR IGNORE INTO lens(name) VALUES (?)").Text(f.lens));
    Statement& find = Prepared("SELECT id FROM lens WHERE name = ?");
    find.Text(f.lens);
    const long long id = find.Row() ? find.ColumnInt(0) : 0;
    lenses_[f.lens] = id;
    return id;
}

void IndexDatabase::BindFields(Statement& statement, const PictureFields& f)
{
    const long long camera = CameraId(f);
    const long long lens = LensId(f);
    const std::optional<LocalTime> local = LocalTimeOf(f.taken);
    statement.Text(f.type).TextOrNull(local ? f.taken : std::string())
        .Maybe(local ? std::optional<long long>(local->seconds) : std::nullopt)
        .TextOrNull(local ? local->day : std::string())
        .Id(camera).Id(lens).Maybe(f.focalLength).Maybe(f.aperture).Maybe(f.exposure)
        .Maybe(f.iso).Maybe(f.width).Maybe(f.height).Maybe(f.orientation)
        .Maybe(f.latitude).Maybe(f.longitude)
        .TextOrNull(f.caption).TextOrNull(f.title).TextOrNull(f.keywords)
        .TextOrNull(f.city).TextOrNull(f.country).Maybe(f.rating).Maybe(f.duration).Maybe(f.frameRate);
}

void IndexDatabase::StoreRead(long long id, const PictureFields& f)
{
    if (!Write()) {
        return;
    }
    Statement& store = Prepared(
        "UPDATE OR FAIL picture SET state = 1, error = NULL, timeouts = 0, type = ?, taken = ?, taken_local = ?,"
        " taken_day = ?, camera_id = ?, lens_id = ?, focal_length = ?, aperture = ?, exposure = ?,"
        " iso = ?, width = ?, height = ?, orientation = ?, latitude = ?, longitude = ?,"
        " caption = ?, title = ?, keywords = ?, city = ?, country = ?, rating = ?, duration = ?,"
        " frame_rate = ? WHERE id = ?");
    BindFields(store, f);
    store.Int(id);
    Run(store);
}

void IndexDatabase::AddReadPicture(long long folder, const std::string& name, const EntryStat& stat,
                                   const PictureFields* fields, const std::string& error,
                                   bool outOfTime)
{
    if (!Write()) {
        return;
    }
    Statement& add = Prepared(
        "INSERT OR FAIL INTO picture(folder_id, name, inode, size, mtime_ns, ctime_ns, uid, gid, mode,"
        " has_acl, state, error, timeouts, type, taken, taken_local, taken_day, camera_id, lens_id,"
        " focal_length, aperture, exposure, iso, width, height, orientation, latitude, longitude,"
        " caption, title, keywords, city, country, rating, duration, frame_rate) VALUES (?, ?, ?, ?,"
        " ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
        " ?, ?)");
    add.Int(folder).Text(name).Stat(stat, true);
    if (fields != nullptr) {
        add.Int(kRead).TextOrNull(std::string()).Int(0);
        BindFields(add, *fields);
    } else {
        add.Int(kUnreadable).Text(error).Int(outOfTime ? 1 : 0);
    }
    Run(add);
}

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
                .Text(error).Int(outOfTime ? 1 : 0).Int(id));
    }
}

void IndexDatabase::RemovePicture(long long id)
{
    if (Write()) {
        Run(Prepared("DELETE FROM picture WHERE id = ?").Int(id));
    }
}

}  // namespace index
}  // namespace refhost
