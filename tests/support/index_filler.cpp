/*
 * Writes shares, folders, pictures and camera and lens names into an index database, taking
 * ownership, mode and times from the files on disk. AddShare must come first for a share, since
 * the other steps look up its id and root. AddPicture then creates missing folders and names on
 * demand through Folder and NameId, whose maps remember row ids so that each is inserted once. A
 * transaction stays open from the constructor on, and Commit closes it and opens the next.
 */
#include "support/index_filler.h"

#include "refhost/index/index_schema.h"
#include "refhost/index/search_filter.h"

#include <sys/stat.h>

#include <stdexcept>

namespace testsupport {

namespace {

struct stat StatOf(const std::string& path)
{
    struct stat info {};
    // lstat describes a symbolic link itself, not the file it points to.
    if (lstat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return info;
}

// Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The seconds are widened before the
// multiplication, which needs 64 bits.
std::int64_t Ns(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Inode, times, owner, group and mode at first and the five after it, in
// the order of the tables' columns.
void BindStat(refhost::index::SqliteStatement& insert, int first, const struct stat& info)
{
    // The caller's SQL must number these six in a row: Folder passes 4 and fills ?4 to ?9,
    // AddPicture passes 3 and fills ?3 to ?8.
    insert.Bind(first, static_cast<std::int64_t>(info.st_ino));
    insert.Bind(first + 1, Ns(info.st_mtim));
    insert.Bind(first + 2, Ns(info.st_ctim));
    insert.Bind(first + 3, static_cast<std::int64_t>(info.st_uid));
    insert.Bind(first + 4, static_cast<std::int64_t>(info.st_gid));
    insert.Bind(first + 5, static_cast<std::int64_t>(info.st_mode));
}

}  // namespace

IndexFiller::IndexFiller(const std::string& database)
    : db_(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
{
    // SQLite cannot switch to WAL inside a transaction, so this comes before BEGIN.
    db_.Execute("PRAGMA journal_mode = WAL");
    db_.Execute(refhost::index::SchemaSql().c_str());
    db_.Execute("BEGIN");
}

IndexFiller::~IndexFiller()
{
    // Without this COMMIT, SQLite would roll back the open transaction when the connection closes.
    // The error is caught because an exception must not leave a destructor.
    try {
        db_.Execute("COMMIT");
    } catch (const refhost::index::SqliteError&) {
        // Committed already.
    }
}

void IndexFiller::Commit()
{
    // The new BEGIN keeps a transaction open for later rows and for the destructor's COMMIT.
    db_.Execute("COMMIT; BEGIN");
}

void IndexFiller::AddShare(const std::string& name, const std::string& root,
                           std::int64_t lastFullPassNs, bool followsEvents)
{
    refhost::index::SqliteStatement insert = db_.Prepare(
        "INSERT INTO share(name, root, last_full_pass_ns, follows_events) VALUES (?1, ?2, ?3, ?4)");
    insert.Bind(1, name);
    insert.Bind(2, root);
    insert.Bind(3, lastFullPassNs);
    insert.Bind(4, std::int64_t(followsEvents ? 1 : 0));
    insert.Step();
    refhost::index::SqliteStatement id = db_.Prepare("SELECT last_insert_rowid()");
    id.Step();
    // Both maps are filled before the call to Folder, whose at() throws for an unknown share.
    shareIds_[name] = id.Int(0);
    shareRoots_[name] = root;
    Folder(name, "");
}

std::int64_t IndexFiller::Folder(const std::string& share, const std::string& relative)
{
    const std::string key = share + "\n" + relative;
    const auto found = folders_.find(key);
    if (found != folders_.end()) {
        return found->second;
    }
    // Parents are made first, so that their id is known for this row: "a/b" recurses to "a", then
    // to "", the share's root. The root keeps parent 0, which nullif stores as NULL.
    std::int64_t parent = 0;
    if (!relative.empty()) {
        const std::string::size_type slash = relative.rfind('/');
        parent = Folder(share, slash == std::string::npos ? "" : relative.substr(0, slash));
    }
    const std::string path = shareRoots_.at(share) + (relative.empty() ? "" : "/" + relative);
    const struct stat info = StatOf(path);
    refhost::index::SqliteStatement insert = db_.Prepare(
        "INSERT INTO folder(share_id, parent_id, path, inode, mtime_ns, ctime_ns, uid, gid, mode,"
        " has_acl) VALUES (?1, nullif(?2, 0), ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0)");
    insert.Bind(1, shareIds_.at(share));
    insert.Bind(2, parent);
    insert.Bind(3, relative);
    BindStat(insert, 4, info);
    insert.Step();
    refhost::index::SqliteStatement id = db_.Prepare("SELECT last_insert_rowid()");
    id.Step();
    return folders_[key] = id.Int(0);
}

std::int64_t IndexFiller::NameId(const char* table, const std::string& name)
{
    // 0 stands for no name; AddPicture's nullif turns it into NULL.
    if (name.empty()) {
        return 0;
    }
    const std::string key = std::string(table) + "\n" + name;
    const auto found = names_.find(key);
    if (found != names_.end()) {
        return found->second;
    }
    // A table name cannot be a bound parameter, so it is joined into the SQL and must be a fixed
    // word from the caller. A camera row gets the name as its model too, with an empty make.
    const std::string camera = std::string(table) == "camera" ? "(make, model, name) VALUES ('', ?1, ?1)"
                                                              : "(name) VALUES (?1)";
    refhost::index::SqliteStatement insert =
        db_.Prepare(std::string("INSERT INTO ") + table + camera);
    insert.Bind(1, name);
    insert.Step();
    refhost::index::SqliteStatement id = db_.Prepare("SELECT last_insert_rowid()");
    id.Step();
    return names_[key] = id.Int(0);
}

void IndexFiller::AddPicture(const std::string& share, const std::string& relative,
                             const IndexedPicture& picture)
{
    const std::string::size_type slash = relative.rfind('/');
    // "trips/may/x.jpg" splits into folder "trips/may" and name "x.jpg"; without a slash the
    // picture lies in the root folder "".
    const std::int64_t folder = Folder(share, slash == std::string::npos ? "" : relative.substr(0, slash));
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const struct stat info = StatOf(shareRoots_.at(share) + "/" + relative);
    refhost::index::SqliteStatement insert = db_.Prepare(
        "INSERT INTO picture(folder_id, name, inode, mtime_ns, ctime_ns, uid, gid, mode, size,"
        " has_acl, state, type, taken, taken_local, taken_day, camera_id, lens_id, width, height,"
        " orientation, latitude, longitude, caption, title, keywords, city, country, rating)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?28, ?10, ?11, nullif(?12, ''), ?13, ?14,"
        " nullif(?15, 0), nullif(?16, 0), ?17, ?18, ?19, ?20, ?21, nullif(?22, ''),"
        " nullif(?23, ''), nullif(?24, ''), nullif(?25, ''), nullif(?26, ''), ?27)");
    insert.Bind(1, folder);
    insert.Bind(2, name);
    BindStat(insert, 3, info);
    insert.Bind(9, static_cast<std::int64_t>(info.st_size));
    insert.Bind(10, std::int64_t(picture.state));
    insert.Bind(11, picture.type);
    insert.Bind(12, picture.taken);
    // "2026-05-01T10:20:30Z" gives its first 19 characters to the parser and "2026-05-01" as the
    // day, while ?12 keeps the whole text. With no time, ?13 and ?14 stay unbound, which SQLite
    // reads as NULL.
    if (!picture.taken.empty()) {
        const std::optional<std::int64_t> local =
            refhost::index::ParseLocalTime(picture.taken.substr(0, 19), false);
        if (!local) {
            throw std::runtime_error("not a time: " + picture.taken);
        }
        insert.Bind(13, *local);
        insert.Bind(14, picture.taken.substr(0, 10));
    }
    insert.Bind(15, NameId("camera", picture.camera));
    insert.Bind(16, NameId("lens", picture.lens));
    insert.Bind(17, std::int64_t(picture.width));
    insert.Bind(18, std::int64_t(picture.height));
    insert.Bind(19, std::int64_t(picture.orientation));
    // A position is stored only when both halves are given; otherwise both columns are NULL.
    if (picture.latitude && picture.longitude) {
        insert.Bind(20, *picture.latitude);
        insert.Bind(21, *picture.longitude);
    }
    insert.Bind(22, picture.caption);
    insert.Bind(23, picture.title);
    insert.Bind(24, picture.keywords);
    insert.Bind(25, picture.city);
    insert.Bind(26, picture.country);
    insert.Bind(27, std::int64_t(picture.rating));
    insert.Bind(28, std::int64_t(picture.hasAcl ? 1 : 0));
    insert.Step();
}

}  // namespace testsupport
