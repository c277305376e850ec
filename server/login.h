// Checking a login: the password against the user's crypt(3) hash, and the
// delay that failed logins earn, per account and per client address, shared
// by every worker through small records in a root-only folder.
#pragma once

#include "refhost/config/host_config.h"

#include <functional>
#include <string>

namespace webapid {

// A crypt(3) hash of password with a fresh salt, by the system's preferred
// method (yescrypt). Throws std::runtime_error when crypt cannot make one.
std::string HashPassword(const std::string& password);

// Whether password matches hash, by any method crypt_r knows.
bool PasswordMatches(const std::string& password, const std::string& hash);

// Whether account may log in with password. An unknown account, one without
// a password and a wrong password take the same time and give the same
// answer.
bool CheckLogin(const refhost::HostConfig& config, const std::string& account,
                const std::string& password);

// Makes the decoy that unknown accounts are checked against a hash of the
// same method and cost as the slowest of the configured users' hashes, and
// holds a failed check of a faster one until the slowest would be done, so
// that the answer's time tells nothing of which accounts exist.
void MatchDecoyToUsers(const refhost::HostConfig& config);

enum class LoginOutcome { kLoggedIn, kRefused, kDelayed };

struct LoginVerdict {
    LoginOutcome outcome;
    long wait;  // seconds, when delayed
};

// Failed logins: after freeFailures failures of an account (or from an
// address) each further try must wait 2, 4, 8 ... seconds, at most
// maxDelaySeconds, after the last failure; a quarter of an hour without a
// failure forgets them. Records are named by a hash of what they count, so
// no account name or address becomes a file name.
class LoginThrottle {
public:
    LoginThrottle(std::string dir, int freeFailures, int maxDelaySeconds);

    // One try as one step under the locks of the account and the address
    // that every worker shares: the delay is looked up, check (the password
    // check) runs only when no delay holds, and a failure is recorded before
    // the locks are let go, so that at most one guess is checked per delay
    // whatever the concurrency. A delayed address holds back only accounts
    // with failures of their own.
    LoginVerdict Attempt(const std::string& account, const std::string& address,
                         const std::function<bool()>& check) const;

    // Forgets records a quarter of an hour old, then the oldest beyond keep.
    void RemoveStale(int keep) const;

    // Seconds left before account may be tried from address; 0: now.
    long WaitSeconds(const std::string& account, const std::string& address) const;
    void RecordFailure(const std::string& account, const std::string& address) const;
    // Clears the account's failures. The address keeps its own: a login to
    // one's own account must not clear the way for guessing another's.
    void RecordSuccess(const std::string& account) const;

private:
    long WaitFor(const std::string& key) const;
    bool HasFailures(const std::string& key) const;
    void Update(const std::string& key, bool failed) const;

    std::string dir_;
    int freeFailures_;
    int maxDelaySeconds_;
};

}  // namespace webapid
