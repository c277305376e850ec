// Checking a login: the password against the user's crypt(3) hash, and the
// delay that failed logins earn, per account and per client address, shared
// by every worker through small records in a root-only folder.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/unique_fd.h"

#include <functional>
#include <string>
#include <vector>

namespace webapid {

// A crypt(3) hash of password with a fresh salt, by the system's preferred
// method (yescrypt). Throws std::runtime_error when crypt cannot make one.
std::string HashPassword(const std::string& password);

// Whether password matches hash, by any method crypt_r knows.
bool PasswordMatches(const std::string& password, const std::string& hash);

// How one password is checked against one crypt(3) hash: PasswordMatches,
// or a stand-in (the tests count the checks with one).
using PasswordCheck = std::function<bool(const std::string& password, const std::string& hash)>;

// The password check of one configuration, at the same cost for every
// account: a password no hash can match is refused before the account is
// looked up, and any other is checked against one hash of each method and
// cost among the users' hashes (the user's own for its kind, a decoy for
// every other), so that an unknown account, a user without a password, a
// wrong password and a right one do the same work whatever the load.
class LoginCheck {
public:
    // Makes a decoy of each kind (a yescrypt one when no user has a hash);
    // config must outlive the check.
    explicit LoginCheck(const refhost::HostConfig& config, PasswordCheck check = PasswordMatches);

    // Whether account may log in with password.
    bool Matches(const std::string& account, const std::string& password) const;

private:
    struct Kind {
        std::string setting;  // method and cost, "$y$j9T"
        std::string decoy;    // a hash of that kind that matches nothing
    };

    const refhost::HostConfig& config_;
    std::vector<Kind> kinds_;
    PasswordCheck check_;
};

enum class LoginOutcome { kLoggedIn, kRefused, kDelayed };

struct LoginVerdict {
    LoginOutcome outcome;
    long wait;  // seconds, when delayed
};

// Failed logins: after freeFailures failures of an account (or from an
// address) each further try must wait 2, 4, 8 ... seconds, at most
// maxDelaySeconds, after the last failure; a quarter of an hour without a
// failure forgets them. Records are named by a hash of what they count, so
// no account name or address becomes a file name. Every name has its record
// alike, configured or not, so that the answers tell no configured name
// from another.
class LoginThrottle {
public:
    LoginThrottle(std::string dir, int freeFailures, int maxDelaySeconds);

    // One try as one step under the locks of the account and the address
    // that every worker shares: the delay is looked up and, when none holds,
    // a failure of the account and of the address is recorded before check
    // (the password check) runs, and taken back only when it passes. So at
    // most one guess is checked per delay whatever the concurrency, and
    // none at all while a failure cannot be recorded (a full disk): the try
    // is then answered as delayed by maxDelaySeconds, logged once until
    // records can be written again. A delayed address holds back only
    // accounts with failures of their own, until it has failed for
    // kFreshNamesPerAddress names beyond its free failures: then it holds
    // back every name.
    LoginVerdict Attempt(const std::string& account, const std::string& address,
                         const std::function<bool()>& check) const;

    // Forgets records a quarter of an hour old, then the oldest beyond keep
    // among those that are not of the accounts named in configured: the
    // record of a configured account goes only with time.
    void RemoveStale(int keep, const std::vector<std::string>& configured) const;

    // Seconds left before account may be tried from address; 0: now.
    long WaitSeconds(const std::string& account, const std::string& address) const;
    void RecordFailure(const std::string& account, const std::string& address) const;
    // Clears the account's failures. The address keeps its own: a login to
    // one's own account must not clear the way for guessing another's.
    void RecordSuccess(const std::string& account) const;

    static const int kFreshNamesPerAddress = 16;

private:
    struct Failures {
        long count = 0;
        long last = 0;  // epoch seconds of the last
    };

    std::string FileOf(const std::string& key) const;
    Failures Read(const std::string& key) const;
    static Failures ReadFrom(int fd);
    long WaitFor(const Failures& failures) const;
    // Counts one more failure of key; false when it cannot be written.
    bool AddFailure(const std::string& key, Failures* before) const;
    // Puts key's record back as it was before a failure was added.
    void Restore(const std::string& key, const Failures& before) const;
    // The lock file of stripe index, locked; none when it cannot be made.
    refhost::UniqueFd LockStripe(int index) const;
    void CannotRecord(int error) const;

    std::string dir_;
    int freeFailures_;
    int maxDelaySeconds_;
    // Whether the failure to record has been logged (in this process) since
    // the last record that could be written.
    mutable bool cannotRecordLogged_ = false;
};

}  // namespace webapid
