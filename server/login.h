// Checking a login: the password against the user's crypt(3) hash, and the
// delay that failed logins earn, per account and per client address, shared
// by every worker through small records in a root-only folder.
#pragma once

#include "refhost/config/host_config.h"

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

// Failed logins: after freeFailures failures of an account (or from an
// address) each further try must wait 2, 4, 8 ... seconds, at most
// maxDelaySeconds, after the last failure; a quarter of an hour without a
// failure forgets them. Records are named by a hash of what they count, so
// no account name or address becomes a file name.
class LoginThrottle {
public:
    LoginThrottle(std::string dir, int freeFailures, int maxDelaySeconds);

    // Seconds left before account may be tried from address; 0: now.
    long WaitSeconds(const std::string& account, const std::string& address) const;
    void RecordFailure(const std::string& account, const std::string& address) const;
    // Clears the account's failures. The address keeps its own: a login to
    // one's own account must not clear the way for guessing another's.
    void RecordSuccess(const std::string& account) const;

private:
    long WaitFor(const std::string& key) const;
    void Update(const std::string& key, bool failed) const;

    std::string dir_;
    int freeFailures_;
    int maxDelaySeconds_;
};

}  // namespace webapid
