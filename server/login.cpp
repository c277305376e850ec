#include "server/login.h"

#include "server/sessions.h"
#include "refhost/unique_fd.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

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

// A hash to check unknown accounts against, so that they cost the same time.
const std::string& DecoyHash()
{
    static const std::string hash = HashPassword(RandomHex(16));
    return hash;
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

bool CheckLogin(const refhost::HostConfig& config, const std::string& account,
                const std::string& password)
{
    const refhost::UserConfig* user = config.FindUser(account);
    if (user == nullptr || user->passwordHash.empty()) {
        PasswordMatches(password, DecoyHash());
        return false;
    }
    return PasswordMatches(password, user->passwordHash);
}

LoginThrottle::LoginThrottle(std::string dir, int freeFailures, int maxDelaySeconds)
    : dir_(std::move(dir)), freeFailures_(freeFailures), maxDelaySeconds_(maxDelaySeconds)
{
    DecoyHash();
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
