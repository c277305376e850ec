// Sessions and logins as the workers share them through files.
#include "server/login.h"
#include "server/sessions.h"
#include "server/user_slots.h"

#include "support/test_host.h"

#include <crypt.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>

namespace {

class SessionTest : public ::testing::Test {
protected:
    SessionTest() { chmod(dir.Path().c_str(), 0700); }

    void SetTimes(const std::string& file, std::time_t when)
    {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    testsupport::TempDir dir;
    webapid::SessionStore store{dir.Path(), 60, 3600};
};

TEST_F(SessionTest, ATokenFindsItsSessionAndIsNotItsId)
{
    webapid::Session made;
    const std::string token = store.Create("alice", made);
    EXPECT_EQ(token.size(), 64u) << "256 bits";
    EXPECT_EQ(made.user, "alice");
    EXPECT_NE(made.id, token);
    EXPECT_EQ(token.find(made.id), std::string::npos);

    const std::optional<webapid::Session> found = store.Find(token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user, "alice");
    EXPECT_EQ(found->id, made.id);

    // The file is named by a hash and is root's alone.
    const std::string file = store.FileOf(token);
    EXPECT_EQ(file.find(token), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    webapid::Session other;
    EXPECT_NE(store.Create("alice", other), token);
    EXPECT_NE(other.id, made.id);
}

TEST_F(SessionTest, ForgedAndMalformedTokensFindNothing)
{
    webapid::Session made;
    const std::string token = store.Create("alice", made);
    std::string forged = token;
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(store.Find(forged));
    EXPECT_FALSE(store.Find(""));
    EXPECT_FALSE(store.Find("../" + token.substr(3)));
    EXPECT_FALSE(store.Find(webapid::Sha256Hex(token))) << "the file name is no token";
    EXPECT_FALSE(store.Find(made.id));
}

TEST_F(SessionTest, IdleSessionExpiresAndUseKeepsItAlive)
{
    webapid::Session made;
    const std::string token = store.Create("alice", made);
    const std::string file = store.FileOf(token);
    SetTimes(file, std::time(nullptr) - 50);
    ASSERT_TRUE(store.Find(token)) << "within the idle limit";
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_GE(info.st_mtime, std::time(nullptr) - 2) << "use marks the session";

    SetTimes(file, std::time(nullptr) - 61);
    EXPECT_FALSE(store.Find(token));
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "an expired session is removed";
}

TEST_F(SessionTest, SessionExpiresAfterTheAbsoluteLimitThoughUsed)
{
    webapid::Session made;
    const std::string token = store.Create("alice", made);
    std::ofstream(store.FileOf(token), std::ios::trunc)
        << R"({"created":)" << std::time(nullptr) - 3601 << R"(,"id":")" << made.id
        << R"(","user":"alice"})";
    EXPECT_FALSE(store.Find(token));
}

TEST_F(SessionTest, RemoveAndSweep)
{
    webapid::Session made;
    const std::string ended = store.Create("alice", made);
    const std::string idle = store.Create("bob", made);
    const std::string live = store.Create("bob", made);
    store.Remove(ended);
    EXPECT_FALSE(store.Find(ended));
    SetTimes(store.FileOf(idle), std::time(nullptr) - 120);
    store.RemoveExpired();
    EXPECT_NE(access(store.FileOf(idle).c_str(), F_OK), 0);
    EXPECT_TRUE(store.Find(live));
}

// Every worker keeps its own copy of the sessions it has read: a logout or
// a changed record on one takes effect on the next request of the other.
TEST_F(SessionTest, AnotherWorkersLogoutAndChangeTakeEffectAtOnce)
{
    const webapid::SessionStore other{dir.Path(), 60, 3600};
    webapid::Session made;
    const std::string ended = store.Create("alice", made);
    const std::string aged = store.Create("bob", made);
    ASSERT_TRUE(store.Find(ended));
    ASSERT_TRUE(store.Find(aged));

    other.Remove(ended);
    EXPECT_FALSE(store.Find(ended));

    std::ofstream(store.FileOf(aged), std::ios::trunc)
        << R"({"created":)" << std::time(nullptr) - 3601 << R"(,"id":")" << made.id
        << R"(","user":"bob"})";
    EXPECT_FALSE(store.Find(aged)) << "the record is read again once the file changed";
}

TEST_F(SessionTest, LastUseIsWrittenOnlyAfterATenthOfTheIdleLimit)
{
    webapid::Session made;
    const std::string token = store.Create("alice", made);
    const std::string file = store.FileOf(token);
    const std::time_t recent = std::time(nullptr) - 3;
    SetTimes(file, recent);
    ASSERT_TRUE(store.Find(token));
    ASSERT_TRUE(store.Find(token));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, recent) << "used 3 s ago: not written again";

    SetTimes(file, std::time(nullptr) - 7);
    ASSERT_TRUE(store.Find(token));
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_GE(info.st_mtime, std::time(nullptr) - 2) << "used 7 s ago: marked now";
}

TEST_F(SessionTest, SweepAppliesTheAbsoluteLimitAndANewSessionEndsTheOldestBeyondTheBound)
{
    // Made longer ago than the absolute limit (an hour), used just now.
    const std::string old(64, 'a');
    std::ofstream(store.FileOf(old))
        << R"({"created":)" << std::time(nullptr) - 7200 << R"(,"id":"x","user":"bob"})";
    store.RemoveExpired();
    EXPECT_NE(access(store.FileOf(old).c_str(), F_OK), 0);

    const webapid::SessionStore bounded(dir.Path(), 60, 3600, 2);
    webapid::Session made;
    const std::string first = bounded.Create("alice", made);
    const std::string second = bounded.Create("alice", made);
    const std::string other = bounded.Create("bob", made);
    const std::string third = bounded.Create("alice", made);
    EXPECT_FALSE(bounded.Find(first)) << "made in the same second, still the oldest";
    EXPECT_TRUE(bounded.Find(second));
    EXPECT_TRUE(bounded.Find(third));
    EXPECT_TRUE(bounded.Find(other));
}

std::string HashWith(const char* prefix, const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr);
    auto data = std::make_unique<crypt_data>();
    return crypt_r(password.c_str(), salt, data.get());
}

class PasswordTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PasswordTest, MatchesOnlyTheRightPassword)
{
    const std::string hash = HashWith(GetParam(), "correct horse");
    ASSERT_EQ(hash.rfind(GetParam(), 0), 0u) << hash;
    EXPECT_TRUE(webapid::PasswordMatches("correct horse", hash));
    EXPECT_FALSE(webapid::PasswordMatches("correct hors", hash));
    EXPECT_FALSE(webapid::PasswordMatches("", hash));
    EXPECT_FALSE(webapid::PasswordMatches(std::string("correct horse\0x", 15), hash));
}

INSTANTIATE_TEST_SUITE_P(Methods, PasswordTest, ::testing::Values("$y$", "$2b$", "$6$"));

TEST(PasswordTest, HashesWithTheDefaultMethodAndAFreshSalt)
{
    const std::string a = webapid::HashPassword("pw");
    EXPECT_EQ(a.rfind("$y$", 0), 0u) << a;
    EXPECT_NE(webapid::HashPassword("pw"), a);
    EXPECT_TRUE(webapid::PasswordMatches("pw", a));
    EXPECT_FALSE(webapid::PasswordMatches("pw", "")) << "no hash, no login";
    EXPECT_FALSE(webapid::PasswordMatches("pw", "*"));
}

TEST(LoginThrottleTest, DelaysAfterTheFreeFailuresPerAccountAndAddress)
{
    testsupport::TempDir dir;
    const webapid::LoginThrottle throttle(dir.Path(), 3, 60);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.WaitSeconds("alice", "10.0.0.1"), 0);
        throttle.RecordFailure("alice", "10.0.0.1");
    }
    throttle.RecordFailure("alice", "10.0.0.1");
    EXPECT_GT(throttle.WaitSeconds("alice", "10.0.0.1"), 0);
    EXPECT_GT(throttle.WaitSeconds("alice", "10.0.0.2"), 0) << "per account";
    EXPECT_GT(throttle.WaitSeconds("bob", "10.0.0.1"), 0) << "per address";
    EXPECT_EQ(throttle.WaitSeconds("bob", "10.0.0.2"), 0);

    throttle.RecordSuccess("alice");
    EXPECT_EQ(throttle.WaitSeconds("alice", "10.0.0.2"), 0);
    EXPECT_GT(throttle.WaitSeconds("alice", "10.0.0.1"), 0) << "the address keeps its failures";
}

TEST(LoginThrottleTest, DelayGrowsUpToTheLimit)
{
    testsupport::TempDir dir;
    const webapid::LoginThrottle throttle(dir.Path(), 1, 5);
    long wait = 0;
    for (int i = 0; i < 12; ++i) {
        throttle.RecordFailure("alice", "a");
        wait = throttle.WaitSeconds("alice", "a");
        EXPECT_LE(wait, 5);
    }
    EXPECT_GE(wait, 4);
}

int CountRecords(const std::string& dir)
{
    int count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            count += std::string(entry->d_name).size() == 64;
        }
        closedir(d);
    }
    return count;
}

void AgeRecords(const std::string& dir, std::time_t when)
{
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            if (std::string(entry->d_name).size() == 64) {
                const timespec times[2] = {{when, 0}, {when, 0}};
                utimensat(dirfd(d), entry->d_name, times, 0);
            }
        }
        closedir(d);
    }
}

TEST(LoginThrottleTest, RecordsAreForgottenAfterAQuarterOfAnHourAndKeptToTheBound)
{
    testsupport::TempDir dir;
    const webapid::LoginThrottle throttle(dir.Path(), 3, 60);
    for (const char* name : {"a", "b", "c"}) {
        throttle.RecordFailure(name, "10.0.0.1");
    }
    ASSERT_EQ(CountRecords(dir.Path()), 4) << "three accounts and one address";
    throttle.RemoveStale(100);
    EXPECT_EQ(CountRecords(dir.Path()), 4);
    throttle.RemoveStale(2);
    EXPECT_EQ(CountRecords(dir.Path()), 2);
    AgeRecords(dir.Path(), std::time(nullptr) - 16 * 60);
    throttle.RemoveStale(100);
    EXPECT_EQ(CountRecords(dir.Path()), 0);
}

TEST(LoginThrottleTest, AnAttemptChecksOnlyWhenNoDelayHoldsIt)
{
    testsupport::TempDir dir;
    const webapid::LoginThrottle throttle(dir.Path(), 1, 60);
    bool checked = false;
    auto wrong = [&] { checked = true; return false; };
    auto right = [&] { checked = true; return true; };

    EXPECT_EQ(throttle.Attempt("alice", "10.0.0.1", wrong).outcome, webapid::LoginOutcome::kRefused);
    checked = false;
    const webapid::LoginVerdict delayed = throttle.Attempt("alice", "10.0.0.2", right);
    EXPECT_EQ(delayed.outcome, webapid::LoginOutcome::kDelayed);
    EXPECT_GT(delayed.wait, 0);
    EXPECT_FALSE(checked) << "the account waits, from any address";

    // The address is delayed too; an account without failures is checked.
    EXPECT_EQ(throttle.Attempt("bob", "10.0.0.1", right).outcome, webapid::LoginOutcome::kLoggedIn);
    EXPECT_EQ(throttle.Attempt("carol", "10.0.0.1", wrong).outcome, webapid::LoginOutcome::kRefused);
    checked = false;
    EXPECT_EQ(throttle.Attempt("carol", "10.0.0.3", right).outcome, webapid::LoginOutcome::kDelayed);
    EXPECT_FALSE(checked) << "carol has a failure of her own now";
}

TEST(UserSlotsTest, EachUserHasTheBoundOverAllProcesses)
{
    // Each worker is a process that holds at most one slot at a time.
    testsupport::TempDir dir;
    const webapid::UserSlots slots(dir.Path(), 2);
    auto takes = [&](const char* user) {
        const pid_t child = fork();
        if (child == 0) {
            _exit(slots.TryTake(user) ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    std::optional<webapid::UserSlots::Slot> mine = slots.TryTake("alice");
    ASSERT_TRUE(mine);
    EXPECT_TRUE(takes("alice")) << "one of two taken";

    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const std::optional<webapid::UserSlots::Slot> held = slots.TryTake("alice");
        char byte = held ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    EXPECT_FALSE(takes("alice")) << "both taken";
    EXPECT_TRUE(takes("bob")) << "another user's slots are their own";
    mine.reset();
    EXPECT_TRUE(takes("alice")) << "given back";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    mine = slots.TryTake("alice");
    EXPECT_TRUE(mine && takes("alice")) << "a process that died holds nothing";
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
        close(fd);
    }
}

}  // namespace
