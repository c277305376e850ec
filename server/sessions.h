// Login sessions, shared by every worker: one file per session in a
// root-only folder, named by the SHA-256 of the session's token and never by
// the token itself, so that whoever can list the folder still cannot log in.
// A file holds the user, the session id that modules see, the creation time
// and the user's fingerprint; its modification time is the session's last
// use. The fingerprint is a keyed hash (HMAC-SHA-256 under a secret of this
// server's, kept in the state folder outside the sessions' own) of the
// user's uid and password hash as the session began: a session whose user
// the installed configuration no longer matches (another password, another
// uid, the user removed) ends, and the hash cannot be learnt from the file.
//
// Each worker keeps the sessions it has read in memory and checks them
// against their files' inode and change time on every use: one stat, no
// open or read while the file is as it was. A removed file (a logout, an
// expiry seen by another worker) ends the session on the next request of
// every worker. The last use is written at most once a minute (more often
// for idle limits under ten minutes: at a tenth of the limit), so a session
// may end up to that much before its idle limit, never after it.
#pragma once

#include "refhost/config/host_config.h"

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>

namespace webapid {

// Hex text of count bytes from getrandom; throws when the kernel gives none.
std::string RandomHex(std::size_t count);
// Lower-case hex SHA-256 of bytes.
std::string Sha256Hex(const std::string& bytes);

struct Session {
    std::string user;
    std::string id;           // what GetSessionID answers; not the token
    std::string fingerprint;  // of the user as the session began
};

class SessionStore {
public:
    // dir must exist and be the server's alone (mode 0700). A user has at
    // most perUser sessions: a new one ends the oldest. The fingerprints'
    // secret is read from keyFile (0600, this account's, 64 hex digits),
    // made when missing; throws std::runtime_error when it can be neither
    // read nor made.
    SessionStore(std::string dir, const std::string& keyFile, long idleSeconds,
                 long absoluteSeconds, int perUser = 20);

    // A new session for user, ending the user's oldest beyond the bound;
    // returns its token (256 bits, hex) and fills session. Throws
    // std::runtime_error when the file cannot be written.
    std::string Create(const refhost::UserConfig& user, Session& session) const;

    // Whether session's user is configured in config as the session began.
    bool Matches(const Session& session, const refhost::HostConfig& config) const;
    // Ends every session that config no longer matches (at each install
    // of a configuration, so that a user removed and added again finds no
    // session of before).
    void RemoveUnmatched(const refhost::HostConfig& config) const;

    // The live session of token, marked as used now. An expired session is
    // removed and answers nothing, as does a token of the wrong form.
    std::optional<Session> Find(const std::string& token) const;

    // Ends the session of token (nothing when there is none).
    void Remove(const std::string& token) const;

    // Removes every expired session's file, by the idle and the absolute
    // limit; a file that is no session record is left alone.
    void RemoveExpired() const;

    // The file of token's session (for tests and the sweep).
    std::string FileOf(const std::string& token) const;

private:
    // A session file as this worker last read it.
    struct Cached {
        std::string file;
        ino_t inode = 0;
        timespec changed {};
        std::time_t created = 0;
        Session session;
    };

    bool IsExpired(std::time_t created, std::time_t lastUse, std::time_t now) const;
    std::string Fingerprint(const refhost::UserConfig& user) const;
    // Reads the file anew into entry; false when it is no session file.
    bool Load(Cached& entry, const struct stat& info) const;
    void EndOldestOf(const std::string& user) const;

    std::string dir_;
    std::string key_;  // of the fingerprints
    long idleSeconds_;
    long absoluteSeconds_;
    long touchSeconds_;  // the least time between two writes of the last use
    // By file (the token's hash: the worker's memory never holds the
    // tokens of sessions it is not serving); every worker has its own,
    // filled after the fork.
    mutable std::unordered_map<std::string, Cached> cache_;
    int perUser_;
};

}  // namespace webapid
