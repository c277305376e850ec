// Sessions and logins as the workers share them through files.
#include "server/login.h"
#include "server/sessions.h"

#include "support/test_host.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
