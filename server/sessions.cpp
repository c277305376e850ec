/*
 * Keeps login sessions as small JSON files that all workers share, with a per-worker cache in
 * front. Create draws a random token, writes the record under the token's hash and trims the
 * user's surplus sessions. Find goes from token to file name to cache entry, checks that entry
 * against the file's current state, rereads it through Load if needed, applies the time limits and
 * refreshes the last use. It does not compare fingerprints: that is the work of Matches, which
 * callers combine with it. The sweeps read the folder through ReadAll and work by deleting files,
 * which other workers notice at their next Find. The const methods still change cache_, so threads
 * sharing a store would need a lock.
 */
#include "server/sessions.h"

#include "refhost/text/json_input.h"
#include "refhost/text/hex_digit.h"
#include "refhost/text/json_output.h"
#include "refhost/unique_fd.h"
#include "refhost/log_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <json/value.h>

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace webapid {

namespace {

// Counts raw bytes; as hex text a token has 64 characters and a session id 32.
const std::size_t kTokenBytes = 32;
const std::size_t kSessionIdBytes = 16;
const off_t kLargestSessionFile = 4096;
// The most sessions one worker keeps in memory; beyond, it starts afresh.
const std::size_t kMostCachedSessions = 4096;
const long kLongestTouchSeconds = 60;
const std::size_t kKeyBytes = 32;

// Upper-case digits are refused too, since the file name is a hash of the exact text and another
// spelling would lead to another file.
bool IsToken(const std::string& token)
{
    return token.size() == kTokenBytes * 2 &&
           token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Matches the 64 hex digits of a SHA-256 name, so a walk through the folder passes over "." and
// ".." and anything else stored there.
bool IsSessionFileName(const std::string& name)
{
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What a session file holds, with its last use.
struct Record {
    std::string user;
    std::string id;
    std::string fingerprint;
    std::time_t created = 0;
    std::time_t lastUse = 0;
    long long lastUseNs = 0;  // orders sessions made within one second
};

// The record of an open session file: a regular file of this account's, of
// a sane size, holding the record. Nothing otherwise.
std::optional<Record> ReadRecord(int fd)
{
    struct stat info {};
    // The checks look at the open descriptor and not at a path, so the file that was checked is
    // the one read below. The size limit also bounds the allocation that follows.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        info.st_size > kLargestSessionFile) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (pread(fd, &text[0], text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return std::nullopt;
    }
    Json::Value record;
    std::string errors;
    // The object test has to precede the lookups by name. A missing member reads as null and fails
    // its type test.
    if (!refhost::ParseStrictJson(text, record, errors) || !record.isObject() ||
        !record["user"].isString() || !record["id"].isString() || !record["created"].isInt64()) {
        return std::nullopt;
    }
    // A record without a fingerprint matches no user: it ends at its next use.
    const std::string fingerprint =
        record["fingerprint"].isString() ? record["fingerprint"].asString() : std::string();
    // The last use comes from the file's modification time and not from the JSON, so marking a
    // session as used needs no rewrite of the record.
    return Record{record["user"].asString(), record["id"].asString(), fingerprint,
                  static_cast<std::time_t>(record["created"].asInt64()), info.st_mtime,
                  info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

// Every session file of dir that reads as a record, by file name.
std::vector<std::pair<std::string, Record>> ReadAll(DIR* dir)
{
    std::vector<std::pair<std::string, Record>> all;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsSessionFileName(name)) {
            continue;
        }
        // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a FIFO of that name from hanging
        // the walk. A file that another worker deleted since readdir fails to open and is skipped.
        refhost::UniqueFd fd(openat(dirfd(dir), name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd) {
            if (std::optional<Record> record = ReadRecord(fd.Get())) {
                all.emplace_back(name, std::move(*record));
            }
        }
    }
    return all;
}

// The secret of file: kKeyBytes bytes of a regular 0600 file of this
// account's, made from getrandom when there is none.
std::string ReadOrMakeKey(const std::string& file)
{
    // O_EXCL makes this succeed only when no file was there, so an existing key is never
    // overwritten; if the file exists, control falls to the read below.
    refhost::UniqueFd made(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made) {
        const std::string hex = RandomHex(kKeyBytes);
        if (write(made.Get(), hex.data(), hex.size()) != static_cast<ssize_t>(hex.size()) ||
            fsync(made.Get()) != 0) {
            // errno is saved before unlink can change it. The partial file is removed because a
            // later start would find it and refuse it for its length.
            const int error = errno;
            unlink(file.c_str());
            throw std::runtime_error("cannot write " + file + ": " + std::strerror(error));
        }
        return hex;
    }
    refhost::UniqueFd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    std::string hex(kKeyBytes * 2, '\0');
    // The size must be exactly 64, so even a trailing newline is refused. Any permission for group
    // or others fails the mask: 0640 leaves 040. Making a fresh key instead of throwing would end
    // every stored session, as no fingerprint would match.
    if (!fd || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
        info.st_size != static_cast<off_t>(hex.size()) ||
        pread(fd.Get(), &hex[0], hex.size(), 0) != static_cast<ssize_t>(hex.size()) ||
        hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw std::runtime_error(file + " must be this account's alone (mode 0600) and hold " +
                                 std::to_string(kKeyBytes * 2) + " hex digits");
    }
    return hex;
}

}  // namespace

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from what is filled. The text is twice count characters long.
std::string RandomHex(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return refhost::HexText(bytes.data(), count);
}

std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return refhost::HexText(digest, length);
}

// touchSeconds_ is a tenth of the idle limit, capped at a minute: a limit of 1800 gives 60, 300
// gives 30, and below 10 the division gives 0, so every Find writes the last use.
SessionStore::SessionStore(std::string dir, const std::string& keyFile, long idleSeconds,
                           long absoluteSeconds, int perUser)
    : dir_(std::move(dir)), key_(ReadOrMakeKey(keyFile)), idleSeconds_(idleSeconds),
      absoluteSeconds_(absoluteSeconds),
      touchSeconds_(std::min(kLongestTouchSeconds, idleSeconds / 10)), perUser_(perUser)
{
}

// The line break keeps uid and hash apart: without it, uid 1 with hash "23" and uid 12 with hash
// "3" would give the same text. The HMAC key is the hex text itself, not the bytes it stands for;
// decoding it would change every fingerprint and so end all stored sessions.
std::string SessionStore::Fingerprint(const refhost::UserConfig& user) const
{
    const std::string text = std::to_string(user.uid) + "\n" + user.passwordHash;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
             &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 failed");
    }
    return refhost::HexText(digest, length);
}

bool SessionStore::Matches(const Session& session, const refhost::HostConfig& config) const
{
    const refhost::UserConfig* user = config.FindUser(session.user);
    if (user == nullptr) {
        return false;
    }
    const std::string expected = Fingerprint(*user);
    // The lengths are compared first because CRYPTO_memcmp reads the given count from both sides;
    // this is also where an empty fingerprint fails. CRYPTO_memcmp takes the same time wherever
    // the texts differ.
    return session.fingerprint.size() == expected.size() &&
           CRYPTO_memcmp(session.fingerprint.data(), expected.data(), expected.size()) == 0;
}

void SessionStore::RemoveUnmatched(const refhost::HostConfig& config) const
{
    std::unique_ptr<DIR, DirCloser> dir(opendir(dir_.c_str()));
    if (!dir) {
        return;
    }
    for (const auto& entry : ReadAll(dir.get())) {
        const Session session{entry.second.user, entry.second.id, entry.second.fingerprint};
        if (!Matches(session, config)) {
            unlinkat(dirfd(dir.get()), entry.first.c_str(), 0);
        }
    }
}

std::string SessionStore::FileOf(const std::string& token) const
{
    return dir_ + "/" + Sha256Hex(token);
}

// The limits are inclusive: with an idle limit of 1800, a session last used exactly 1800 seconds
// ago has ended. A creation time over a minute ahead, as after the clock was set back, counts as
// expired, since such a session would outlive its absolute limit.
bool SessionStore::IsExpired(std::time_t created, std::time_t lastUse, std::time_t now) const
{
    return now - created >= absoluteSeconds_ || now - lastUse >= idleSeconds_ || created > now + 60;
}

// session is filled before the file is written, so its contents count only if the call returns.
// The token goes to the caller alone; the record does not contain it.
std::string SessionStore::Create(const refhost::UserConfig& user, Session& session) const
{
    const std::string token = RandomHex(kTokenBytes);
    session.user = user.name;
    session.id = RandomHex(kSessionIdBytes);
    session.fingerprint = Fingerprint(user);
    Json::Value record(Json::objectValue);
    record["user"] = user.name;
    record["id"] = session.id;
    record["fingerprint"] = session.fingerprint;
    record["created"] = static_cast<Json::Int64>(std::time(nullptr));
    const std::string text = refhost::WriteJson(record);

    const std::string file = FileOf(token);
    refhost::UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        const int error = errno;
        unlink(file.c_str());
        throw std::runtime_error("cannot write a session file in " + dir_ + ": " +
                                 std::strerror(error));
    }
    // Runs after the write, so the new session is counted with the others. It reports no failure:
    // if the folder cannot be opened or locked, the login still succeeds and the surplus stays
    // until a later one.
    EndOldestOf(user.name);
    return token;
}

void SessionStore::EndOldestOf(const std::string& user) const
{
    std::unique_ptr<DIR, DirCloser> dir(opendir(dir_.c_str()));
    // One login at a time counts, so that two at once cannot both keep the
    // oldest session alive.
    if (!dir || flock(dirfd(dir.get()), LOCK_EX) != 0) {
        return;
    }
    // Sorts by creation second, then by modification time in nanoseconds, then by name. The
    // modification time moves with use, so it serves only to break ties. The lock on the folder is
    // held through the deletions and goes when dir is closed.
    std::vector<std::pair<std::pair<std::time_t, long long>, std::string>> own;
    for (auto& entry : ReadAll(dir.get())) {
        if (entry.second.user == user) {
            own.push_back({{entry.second.created, entry.second.lastUseNs}, entry.first});
        }
    }
    // Also guards the loop below, whose unsigned subtraction would wrap around to a huge count.
    // With 22 sessions and a bound of 20, the entries at 0 and 1 are deleted.
    if (static_cast<int>(own.size()) <= perUser_) {
        return;
    }
    std::sort(own.begin(), own.end());
    for (std::size_t i = 0; i < own.size() - static_cast<std::size_t>(perUser_); ++i) {
        unlinkat(dirfd(dir.get()), own[i].second.c_str(), 0);
    }
}

bool SessionStore::Load(Cached& entry, const struct stat& info) const
{
    refhost::UniqueFd fd(open(entry.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened {};
    // The path may have come to name another file since the caller's lstat; comparing inodes keeps
    // one file's record from being stored with another's state.
    if (!fd || fstat(fd.Get(), &opened) != 0 || opened.st_ino != info.st_ino) {
        return false;
    }
    const std::optional<Record> record = ReadRecord(fd.Get());
    if (!record) {
        LOG_LINE(LOG_ERR, "unreadable session file %s", entry.file.c_str());
        return false;
    }
    // entry is written only after the record has been read. The change time is the one from before
    // the read, so a change made in between shows up as a difference at the next Find and causes
    // another read.
    entry.inode = info.st_ino;
    entry.changed = info.st_ctim;
    entry.created = record->created;
    entry.session = Session{record->user, record->id, record->fingerprint};
    return true;
}

std::optional<Session> SessionStore::Find(const std::string& token) const
{
    if (!IsToken(token)) {
        return std::nullopt;
    }
    // Kept by the file's name, never by the token: every call process
    // forked from this worker starts with a copy of its memory.
    std::string file = FileOf(token);
    auto found = cache_.find(file);
    if (found == cache_.end()) {
        // Clearing comes before the insertion so that found stays valid. It ends no session: the
        // files remain, and each entry is read again when next asked for.
        if (cache_.size() >= kMostCachedSessions) {
            cache_.clear();
        }
        // A fresh entry has inode 0 and a zero change time, so the comparison below sees a
        // different file and Load fills it.
        found = cache_.emplace(file, Cached()).first;
        found->second.file = std::move(file);
    }
    Cached& entry = found->second;
    struct stat info {};
    // lstat does not follow a symbolic link, so one in place of the session file fails the
    // regular-file test. A deleted file ends here too, even when its record is still cached.
    if (lstat(entry.file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid()) {
        cache_.erase(found);
        return std::nullopt;
    }
    // The record is read again only when the file is another or was changed.
    const bool same = entry.inode == info.st_ino && entry.changed.tv_sec == info.st_ctim.tv_sec &&
                      entry.changed.tv_nsec == info.st_ctim.tv_nsec;
    if (!same && !Load(entry, info)) {
        cache_.erase(found);
        return std::nullopt;
    }
    const std::time_t now = std::time(nullptr);
    // The modification time is fresh from lstat, so use seen by other workers counts as well; only
    // the creation time comes from the cache.
    if (IsExpired(entry.created, info.st_mtime, now)) {
        // The file goes first because entry refers into cache_ and is gone after the erase.
        unlink(entry.file.c_str());
        cache_.erase(found);
        return std::nullopt;
    }
    // The null times set the file to now, which also moves its change time; the second lstat
    // fetches that, or the next Find would read the record again. If the mark cannot be written,
    // the session is still returned.
    if (now - info.st_mtime >= touchSeconds_ &&
        utimensat(AT_FDCWD, entry.file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0 &&
        lstat(entry.file.c_str(), &info) == 0) {
        // This worker's own mark is no change of the record.
        entry.changed = info.st_ctim;
    }
    return entry.session;
}

void SessionStore::Remove(const std::string& token) const
{
    if (IsToken(token)) {
        // The name is computed once for both the file and this worker's cache entry. Other workers
        // drop theirs when their next lstat finds no file.
        const std::string file = FileOf(token);
        unlink(file.c_str());
        cache_.erase(file);
    }
}

void SessionStore::RemoveExpired() const
{
    std::unique_ptr<DIR, DirCloser> dir(opendir(dir_.c_str()));
    if (!dir) {
        return;
    }
    // One reading of the clock serves the whole sweep. Reading the records leaves their
    // modification times alone, so a sweep does not count as use.
    const std::time_t now = std::time(nullptr);
    for (const auto& entry : ReadAll(dir.get())) {
        if (IsExpired(entry.second.created, entry.second.lastUse, now)) {
            unlinkat(dirfd(dir.get()), entry.first.c_str(), 0);
        }
    }
}

}  // namespace webapid
