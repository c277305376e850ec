#include "server/login.h"

#include "server/sessions.h"
#include "refhost/unique_fd.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace webapid {

namespace {

const long kForgetSeconds = 15 * 60;

bool SameText(const std::string& a, const std::string& b)
{
    // Time depends on the length only, which a hash of one method does not vary.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// The locks of one login step are this many files, each standing for the
// accounts and addresses whose hash falls on it: a bounded set that is never
// removed, so that a lock and the record it guards cannot come apart.
const int kLockStripes = 64;

using Clock = std::chrono::steady_clock;

// A hash to check unknown accounts against, so that they cost the same
// time, and the time the slowest configured hash takes to check: a check
// against a faster one is held until then.
struct Decoy {
    std::string hash;
    std::string kind;  // its method and cost
    Clock::duration cost{};
};

Decoy& TheDecoy()
{
    static Decoy decoy{HashPassword(RandomHex(16)), "", {}};
    return decoy;
}

// The least of three checks: the first of a method pays for setting it up.
Clock::duration CheckCost(const std::string& hash)
{
    Clock::duration least = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        const auto begin = Clock::now();
        PasswordMatches(RandomHex(16), hash);
        least = std::min(least, Clock::now() - begin);
    }
    return least;
}

// The method and cost of a crypt(3) hash without its salt and digest:
// "$y$j9T", "$6", "$6$rounds=9999", "$2b$12".
std::string MethodAndCost(const std::string& hash)
{
    std::string setting = hash.substr(0, hash.rfind('$'));
    if (hash.compare(0, 3, "$2") != 0 && setting.rfind('$') != std::string::npos) {
        setting.erase(setting.rfind('$'));
    }
    return setting;
}
struct Record {
    long failures = 0;
    long last = 0;
};

Record ReadRecord(int fd)
{
    Record record;
    char text[64] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got > 0 && std::sscanf(text, "%ld %ld", &record.failures, &record.last) != 2) {
        record = Record();
    }
    return record;
}

}  // namespace

std::string HashPassword(const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr) {
        throw std::runtime_error("crypt cannot make a salt");
    }
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), salt, data.get());
    if (hash == nullptr || hash[0] != '$') {
        throw std::runtime_error("crypt cannot hash the password");
    }
    return hash;
}

bool PasswordMatches(const std::string& password, const std::string& hash)
{
    if (hash.empty() || password.find('\0') != std::string::npos) {
        return false;
    }
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    return result != nullptr && result[0] != '*' && SameText(result, hash);
}

void MatchDecoyToUsers(const refhost::HostConfig& config)
{
    // One hash of each method and cost is timed; the slowest becomes the
    // decoy (its salt is a user's, its password random: it matches nothing).
    std::map<std::string, std::string> kinds;
    for (const refhost::UserConfig& user : config.users) {
        if (user.passwordHash.size() > 1 && user.passwordHash[0] == '$') {
            kinds.emplace(MethodAndCost(user.passwordHash), user.passwordHash);
        }
    }
    Decoy& decoy = TheDecoy();
    decoy.kind = MethodAndCost(decoy.hash);
    decoy.cost = CheckCost(decoy.hash);
    bool fromUsers = false;
    for (const auto& kind : kinds) {
        const Clock::duration cost = CheckCost(kind.second);
        if (!fromUsers || cost > decoy.cost) {
            auto data = std::make_unique<crypt_data>();
            const char* hash = crypt_r(RandomHex(16).c_str(), kind.second.c_str(), data.get());
            if (hash != nullptr && hash[0] == '$') {
                decoy.hash = hash;
                decoy.kind = kind.first;
                decoy.cost = cost;
                fromUsers = true;
            }
        }
    }
}

bool CheckLogin(const refhost::HostConfig& config, const std::string& account,
                const std::string& password)
{
    const Decoy& decoy = TheDecoy();
    const auto begin = Clock::now();
    const refhost::UserConfig* user = config.FindUser(account);
    if (user == nullptr || user->passwordHash.empty()) {
        PasswordMatches(password, decoy.hash);
        return false;
    }
    const bool matches = PasswordMatches(password, user->passwordHash);
    if (!matches && MethodAndCost(user->passwordHash) != decoy.kind) {
        std::this_thread::sleep_until(begin + decoy.cost);
    }
    return matches;
}

LoginThrottle::LoginThrottle(std::string dir, int freeFailures, int maxDelaySeconds)
    : dir_(std::move(dir)), freeFailures_(freeFailures), maxDelaySeconds_(maxDelaySeconds)
{
    TheDecoy();
    mkdir((dir_ + "/locks").c_str(), 0700);
}

LoginVerdict LoginThrottle::Attempt(const std::string& account, const std::string& address,
                                    const std::function<bool()>& check) const
{
    const std::string accountKey = "account\n" + account;
    const std::string addressKey = "address\n" + address;
    // Both locks, always in the same order, for the whole step: the waits,
    // the check and the failure record. A lock file is opened for the step
    // only, so that a worker that dies drops it.
    auto stripe = [](const std::string& key) {
        return std::stoi(Sha256Hex(key).substr(0, 4), nullptr, 16) % kLockStripes;
    };
    int first = stripe(accountKey), second = stripe(addressKey);
    if (first > second) {
        std::swap(first, second);
    }
    std::vector<refhost::UniqueFd> locks;
    for (const int index : {first, second}) {
        if (!locks.empty() && index == first) {
            continue;
        }
        refhost::UniqueFd fd(open((dir_ + "/locks/" + std::to_string(index)).c_str(),
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        while (fd && flock(fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        locks.push_back(std::move(fd));
    }

    const long accountWait = WaitFor(accountKey);
    if (accountWait > 0) {
        return {LoginOutcome::kDelayed, accountWait};
    }
    // The address's failures hold back only accounts that have failures of
    // their own: a right password of an untouched account goes through, a
    // wrong one earns that account its first failure.
    const long addressWait = WaitFor(addressKey);
    if (addressWait > 0 && HasFailures(accountKey)) {
        return {LoginOutcome::kDelayed, addressWait};
    }
    if (!check()) {
        Update(accountKey, true);
        Update(addressKey, true);
        return {LoginOutcome::kRefused, 0};
    }
    Update(accountKey, false);
    return {LoginOutcome::kLoggedIn, 0};
}

bool LoginThrottle::HasFailures(const std::string& key) const
{
    refhost::UniqueFd fd(open((dir_ + "/" + Sha256Hex(key)).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return false;
    }
    const Record record = ReadRecord(fd.Get());
    return record.failures > 0 && static_cast<long>(std::time(nullptr)) - record.last < kForgetSeconds;
}

void LoginThrottle::RemoveStale(int keep) const
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dir_.c_str()), closedir);
    if (!dir) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::vector<std::pair<std::time_t, std::string>> live;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        struct stat info {};
        if (fstatat(dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        // A record is rewritten at every failure: its time is its last one.
        if (now - info.st_mtime >= kForgetSeconds) {
            unlinkat(dirfd(dir.get()), name.c_str(), 0);
        } else {
            live.emplace_back(info.st_mtime, name);
        }
    }
    if (static_cast<int>(live.size()) > keep) {
        std::sort(live.begin(), live.end());
        for (std::size_t i = 0; i < live.size() - static_cast<std::size_t>(keep); ++i) {
            unlinkat(dirfd(dir.get()), live[i].second.c_str(), 0);
        }
    }
}

long LoginThrottle::WaitFor(const std::string& key) const
{
    refhost::UniqueFd fd(open((dir_ + "/" + Sha256Hex(key)).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return 0;
    }
    flock(fd.Get(), LOCK_SH);
    const Record record = ReadRecord(fd.Get());
    const long now = static_cast<long>(std::time(nullptr));
    if (record.failures < freeFailures_ || now - record.last >= kForgetSeconds) {
        return 0;
    }
    const long over = std::min<long>(record.failures - freeFailures_, 30);
    const long delay = std::min<long>(2L << over, maxDelaySeconds_);
    return std::max<long>(0, record.last + delay - now);
}

void LoginThrottle::Update(const std::string& key, bool failed) const
{
    const std::string file = dir_ + "/" + Sha256Hex(key);
    if (!failed) {
        unlink(file.c_str());
        return;
    }
    refhost::UniqueFd fd(open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return;
    }
    flock(fd.Get(), LOCK_EX);
    Record record = ReadRecord(fd.Get());
    const long now = static_cast<long>(std::time(nullptr));
    if (now - record.last >= kForgetSeconds) {
        record.failures = 0;
    }
    ++record.failures;
    record.last = now;
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%ld %ld\n", record.failures, record.last);
    if (ftruncate(fd.Get(), 0) != 0 ||
        pwrite(fd.Get(), text, static_cast<std::size_t>(length), 0) != length) {
        unlink(file.c_str());
    }
}

long LoginThrottle::WaitSeconds(const std::string& account, const std::string& address) const
{
    return std::max(WaitFor("account\n" + account), WaitFor("address\n" + address));
}

void LoginThrottle::RecordFailure(const std::string& account, const std::string& address) const
{
    Update("account\n" + account, true);
    Update("address\n" + address, true);
}

void LoginThrottle::RecordSuccess(const std::string& account) const
{
    Update("account\n" + account, false);
}

}  // namespace webapid
