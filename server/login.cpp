#include "server/login.h"

#include "server/sessions.h"
#include "refhost/log_line.h"
#include "refhost/unique_fd.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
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

// The longest passphrase crypt(3) takes, in bytes.
const std::size_t kLongestPassword = 511;

// A record is rewritten in place at its full width, so that a record that
// exists can always be written again, a full disk or not.
const char kRecordFormat[] = "%20ld %20ld\n";
const std::size_t kRecordWidth = 42;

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

// Whether no crypt(3) hash can match password: crypt refuses a longer
// phrase, and a NUL would end it early.
bool IsUncheckablePassword(const std::string& password)
{
    return password.size() > kLongestPassword || password.find('\0') != std::string::npos;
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

LoginCheck::LoginCheck(const refhost::HostConfig& config, PasswordCheck check)
    : config_(config), check_(std::move(check))
{
    // A decoy has a user's salt and a random password: it matches nothing.
    std::map<std::string, std::string> kinds;
    for (const refhost::UserConfig& user : config.users) {
        if (user.passwordHash.size() > 1 && user.passwordHash[0] == '$') {
            kinds.emplace(MethodAndCost(user.passwordHash), user.passwordHash);
        }
    }
    for (const auto& kind : kinds) {
        auto data = std::make_unique<crypt_data>();
        const char* decoy = crypt_r(RandomHex(16).c_str(), kind.second.c_str(), data.get());
        if (decoy != nullptr && decoy[0] == '$') {
            kinds_.push_back({kind.first, decoy});
        }
    }
    if (kinds_.empty()) {
        const std::string decoy = HashPassword(RandomHex(16));
        kinds_.push_back({MethodAndCost(decoy), decoy});
    }
}

bool LoginCheck::Matches(const std::string& account, const std::string& password) const
{
    if (IsUncheckablePassword(password)) {
        return false;
    }
    const refhost::UserConfig* user = config_.FindUser(account);
    const std::string own = user != nullptr && !user->passwordHash.empty()
                                ? MethodAndCost(user->passwordHash)
                                : std::string();
    // Every kind once, in the same order for every account; a hash of no
    // kind here (one crypt cannot read) is never checked and never matches.
    bool matches = false;
    for (const Kind& kind : kinds_) {
        if (kind.setting == own) {
            matches = check_(password, user->passwordHash);
        } else {
            check_(password, kind.decoy);
        }
    }
    return matches;
}

LoginThrottle::LoginThrottle(std::string dir, int freeFailures, int maxDelaySeconds)
    : dir_(std::move(dir)), freeFailures_(freeFailures), maxDelaySeconds_(maxDelaySeconds)
{
    mkdir((dir_ + "/locks").c_str(), 0700);
}

LoginVerdict LoginThrottle::Attempt(const std::string& account, const std::string& address,
                                    const std::function<bool()>& check) const
{
    const std::string accountKey = "account\n" + account;
    const std::string addressKey = "address\n" + address;
    // Both locks, always in the same order, for the whole step: the waits,
    // the failure record and the check. A lock file is opened for the step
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
        locks.push_back(LockStripe(index));
        if (!locks.back()) {
            return {LoginOutcome::kDelayed, maxDelaySeconds_};
        }
    }

    const Failures accountFailures = Read(accountKey);
    const long accountWait = WaitFor(accountFailures);
    if (accountWait > 0) {
        return {LoginOutcome::kDelayed, accountWait};
    }
    // The address's failures hold back only accounts that have failures of
    // their own (a right password of an untouched account goes through, a
    // wrong one earns that account its first failure), until the address
    // has failed for too many names: fresh names are no way around it.
    const Failures addressFailures = Read(addressKey);
    const long addressWait = WaitFor(addressFailures);
    if (addressWait > 0 && (accountFailures.count > 0 ||
                            addressFailures.count >= freeFailures_ + kFreshNamesPerAddress)) {
        return {LoginOutcome::kDelayed, addressWait};
    }
    // The failure stands before the password is checked: a try whose
    // failure could not be counted is never checked.
    Failures accountBefore, addressBefore;
    if (!AddFailure(accountKey, &accountBefore)) {
        return {LoginOutcome::kDelayed, maxDelaySeconds_};
    }
    if (!AddFailure(addressKey, &addressBefore)) {
        Restore(accountKey, accountBefore);
        return {LoginOutcome::kDelayed, maxDelaySeconds_};
    }
    cannotRecordLogged_ = false;
    if (!check()) {
        return {LoginOutcome::kRefused, 0};
    }
    RecordSuccess(account);
    Restore(addressKey, addressBefore);
    return {LoginOutcome::kLoggedIn, 0};
}

refhost::UniqueFd LoginThrottle::LockStripe(int index) const
{
    refhost::UniqueFd fd(open((dir_ + "/locks/" + std::to_string(index)).c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        CannotRecord(errno);
        return fd;
    }
    while (flock(fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    return fd;
}

void LoginThrottle::CannotRecord(int error) const
{
    if (!cannotRecordLogged_) {
        LOG_LINE(LOG_AUTH | LOG_ERR,
                 "cannot record a failed login in %s: %s; logins are refused until it can",
                 dir_.c_str(), std::strerror(error));
        cannotRecordLogged_ = true;
    }
}

std::string LoginThrottle::FileOf(const std::string& key) const
{
    return dir_ + "/" + Sha256Hex(key);
}

LoginThrottle::Failures LoginThrottle::Read(const std::string& key) const
{
    refhost::UniqueFd fd(open(FileOf(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return Failures();
    }
    flock(fd.Get(), LOCK_SH);
    return ReadFrom(fd.Get());
}

// The failures a record file holds; none when they are forgotten or the
// file holds no record.
LoginThrottle::Failures LoginThrottle::ReadFrom(int fd)
{
    Failures failures;
    char text[64] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0 || std::sscanf(text, "%ld %ld", &failures.count, &failures.last) != 2 ||
        static_cast<long>(std::time(nullptr)) - failures.last >= kForgetSeconds) {
        failures = Failures();
    }
    return failures;
}

long LoginThrottle::WaitFor(const Failures& failures) const
{
    if (failures.count < freeFailures_) {
        return 0;
    }
    const long now = static_cast<long>(std::time(nullptr));
    const long over = std::min<long>(failures.count - freeFailures_, 30);
    const long delay = std::min<long>(2L << over, maxDelaySeconds_);
    return std::max<long>(0, failures.last + delay - now);
}

bool LoginThrottle::AddFailure(const std::string& key, Failures* before) const
{
    const std::string file = FileOf(key);
    refhost::UniqueFd fd(open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        CannotRecord(errno);
        return false;
    }
    flock(fd.Get(), LOCK_EX);
    *before = ReadFrom(fd.Get());
    Failures now = *before;
    ++now.count;
    now.last = static_cast<long>(std::time(nullptr));
    char text[64];
    std::snprintf(text, sizeof text, kRecordFormat, now.count, now.last);
    if (pwrite(fd.Get(), text, kRecordWidth, 0) != static_cast<ssize_t>(kRecordWidth)) {
        const int error = errno;
        if (before->count == 0) {
            unlink(file.c_str());
        }
        CannotRecord(error);
        return false;
    }
    return true;
}

void LoginThrottle::Restore(const std::string& key, const Failures& before) const
{
    const std::string file = FileOf(key);
    if (before.count == 0) {
        unlink(file.c_str());
        return;
    }
    refhost::UniqueFd fd(open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    char text[64];
    std::snprintf(text, sizeof text, kRecordFormat, before.count, before.last);
    if (fd) {
        flock(fd.Get(), LOCK_EX);
        // In place over the record just written: no new block is needed.
        (void)!pwrite(fd.Get(), text, kRecordWidth, 0);
    }
}

void LoginThrottle::RemoveStale(int keep, const std::vector<std::string>& configured) const
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dir_.c_str()), closedir);
    if (!dir) {
        return;
    }
    std::set<std::string> kept;
    for (const std::string& account : configured) {
        kept.insert(Sha256Hex("account\n" + account));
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
        } else if (kept.count(name) == 0) {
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

long LoginThrottle::WaitSeconds(const std::string& account, const std::string& address) const
{
    return std::max(WaitFor(Read("account\n" + account)), WaitFor(Read("address\n" + address)));
}

void LoginThrottle::RecordFailure(const std::string& account, const std::string& address) const
{
    Failures before;
    AddFailure("account\n" + account, &before);
    AddFailure("address\n" + address, &before);
}

void LoginThrottle::RecordSuccess(const std::string& account) const
{
    unlink(FileOf("account\n" + account).c_str());
}

}  // namespace webapid
