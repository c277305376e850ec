// Sessions and logins as the workers share them through files.
#include "server/login.h"
#include "server/sessions.h"
#include "server/user_slots.h"

#include "support/test_host.h"

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// A configured user as a session records it.
refhost::UserConfig User(const std::string& name, uid_t uid = 61001, const std::string& hash = "$y$x")
{
    // The group id takes the uid's value, so one argument sets both. The default hash is merely
    // recorded by the session tests; those that check a password pass or make a real one.
    refhost::UserConfig user;
    user.name = name;
    user.uid = uid;
    user.gid = uid;
    user.passwordHash = hash;
    return user;
}

// Gives each test a session folder, a folder for the secret and a store over both. The store is
// declared last because its initialiser takes the paths of the two folders, and members are built
// in the order they are declared.
class SessionTest : public ::testing::Test {
protected:
    // The body runs after the members are initialised, so the store already exists when the folder
    // is narrowed to its owner, but no test has used it yet.
    SessionTest() { chmod(dir.Path().c_str(), 0700); }

    // Sets access and modification time to a whole second. The modification time is what the store
    // reads as a session's last use, so a test can let a session age without sleeping. A failed
    // assertion here ends this helper, not the test that called it.
    void SetTimes(const std::string& file, std::time_t when)
    {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    testsupport::TempDir dir;
    testsupport::TempDir state;  // of the fingerprints' secret
    // Idle limit 60 s, absolute limit 3600 s. The ages used in the tests are chosen around these
    // two numbers: 50 and 61 s for idling, 3601 and 7200 s for a session's whole life.
    webapid::SessionStore store{dir.Path(), state / "fingerprint.key", 60, 3600};
};

TEST_F(SessionTest, ATokenFindsItsSessionAndIsNotItsId)
{
    webapid::Session made;
    const std::string token = store.Create(User("alice"), made);
    // 64 characters of four bits each.
    EXPECT_EQ(token.size(), 64u) << "256 bits";
    EXPECT_EQ(made.user, "alice");
    EXPECT_NE(made.id, token);
    // The id may not even be a part of the token, so showing an id gives away nothing of what logs
    // in.
    EXPECT_EQ(token.find(made.id), std::string::npos);

    const std::optional<webapid::Session> found = store.Find(token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user, "alice");
    EXPECT_EQ(found->id, made.id);

    // The file is named by a hash and is root's alone.
    const std::string file = store.FileOf(token);
    // Whoever lists the folder must not learn a token from a file's name.
    EXPECT_EQ(file.find(token), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    webapid::Session other;
    // The same user logging in again gets a session of its own, with another token and another id.
    EXPECT_NE(store.Create(User("alice"), other), token);
    EXPECT_NE(other.id, made.id);
}

TEST_F(SessionTest, ForgedAndMalformedTokensFindNothing)
{
    webapid::Session made;
    const std::string token = store.Create(User("alice"), made);
    std::string forged = token;
    // The replacement depends on the character already there: writing 'a' regardless would leave a
    // token that begins with 'a' unchanged, and it would rightly be found.
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(store.Find(forged));
    EXPECT_FALSE(store.Find(""));
    // Three characters are swapped for three, so the length is still 64 and a check of the length
    // alone would let this path through.
    EXPECT_FALSE(store.Find("../" + token.substr(3)));
    // A SHA-256 in hex has the length and alphabet of a token, so only the lookup itself can turn
    // it down.
    EXPECT_FALSE(store.Find(webapid::Sha256Hex(token))) << "the file name is no token";
    EXPECT_FALSE(store.Find(made.id));
}

TEST_F(SessionTest, IdleSessionExpiresAndUseKeepsItAlive)
{
    webapid::Session made;
    const std::string token = store.Create(User("alice"), made);
    const std::string file = store.FileOf(token);
    // 50 s is below the limit of 60, yet long enough ago that Find writes the use down as a new
    // modification time.
    SetTimes(file, std::time(nullptr) - 50);
    ASSERT_TRUE(store.Find(token)) << "within the idle limit";
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The two seconds of slack allow for the clock moving on between Find and this line.
    EXPECT_GE(info.st_mtime, std::time(nullptr) - 2) << "use marks the session";

    // The time has to be set back again, since the Find above has just renewed it. 61 s is one
    // past the limit.
    SetTimes(file, std::time(nullptr) - 61);
    EXPECT_FALSE(store.Find(token));
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "an expired session is removed";
}

TEST_F(SessionTest, SessionExpiresAfterTheAbsoluteLimitThoughUsed)
{
    webapid::Session made;
    const std::string token = store.Create(User("alice"), made);
    // Rewriting the file also gives it a modification time of now, so idling cannot be what ends
    // the session: only the creation time, 3601 s ago against a limit of 3600, is too old. The
    // temporary stream closes at the end of the statement, so the record is on file before Find
    // reads it.
    std::ofstream(store.FileOf(token), std::ios::trunc)
        << R"({"created":)" << std::time(nullptr) - 3601 << R"(,"id":")" << made.id
        << R"(","user":"alice"})";
    EXPECT_FALSE(store.Find(token));
}

TEST_F(SessionTest, RemoveAndSweep)
{
    // Each Create overwrites this one record; the test tells its sessions apart by their tokens.
    webapid::Session made;
    const std::string ended = store.Create(User("alice"), made);
    const std::string idle = store.Create(User("bob"), made);
    const std::string live = store.Create(User("bob"), made);
    store.Remove(ended);
    EXPECT_FALSE(store.Find(ended));
    SetTimes(store.FileOf(idle), std::time(nullptr) - 120);
    store.RemoveExpired();
    // Looks at the file rather than calling Find, because Find removes an expired session itself
    // and would hide a sweep that did nothing.
    EXPECT_NE(access(store.FileOf(idle).c_str(), F_OK), 0);
    EXPECT_TRUE(store.Find(live));
}

// Every worker keeps its own copy of the sessions it has read: a logout or
// a changed record on one takes effect on the next request of the other.
TEST_F(SessionTest, AnotherWorkersLogoutAndChangeTakeEffectAtOnce)
{
    // Same folder, same secret and same limits, but a separate object with its own memory, as a
    // second worker would have.
    const webapid::SessionStore other{dir.Path(), state / "fingerprint.key", 60, 3600};
    webapid::Session made;
    const std::string ended = store.Create(User("alice"), made);
    const std::string aged = store.Create(User("bob"), made);
    // These two lookups matter: they make the store read both records, so the later misses show
    // that a copy already read does not outlive a change to its file.
    ASSERT_TRUE(store.Find(ended));
    ASSERT_TRUE(store.Find(aged));

    other.Remove(ended);
    EXPECT_FALSE(store.Find(ended));

    // The id is that of bob's session, since the second Create overwrote it. Only the creation
    // time puts this record past a limit.
    std::ofstream(store.FileOf(aged), std::ios::trunc)
        << R"({"created":)" << std::time(nullptr) - 3601 << R"(,"id":")" << made.id
        << R"(","user":"bob"})";
    EXPECT_FALSE(store.Find(aged)) << "the record is read again once the file changed";
}

TEST_F(SessionTest, LastUseIsWrittenOnlyAfterATenthOfTheIdleLimit)
{
    webapid::Session made;
    const std::string token = store.Create(User("alice"), made);
    const std::string file = store.FileOf(token);
    // A tenth of the 60 s idle limit is 6 s, so 3 s ago falls below the threshold and the 7 s
    // further down falls above it.
    const std::time_t recent = std::time(nullptr) - 3;
    SetTimes(file, recent);
    ASSERT_TRUE(store.Find(token));
    // Asked twice, so that a lookup following an earlier one is covered as well as the first.
    ASSERT_TRUE(store.Find(token));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // Exact equality works because SetTimes wrote a whole second; any rewrite by Find would have
    // moved it.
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
    // Plants a record without Create, under a name derived from a made-up token of the right
    // length. Its file is new, so the sweep can remove it only for the 7200 s since its creation.
    std::ofstream(store.FileOf(old))
        << R"({"created":)" << std::time(nullptr) - 7200 << R"(,"id":"x","user":"bob"})";
    store.RemoveExpired();
    EXPECT_NE(access(store.FileOf(old).c_str(), F_OK), 0);

    // The last argument bounds the sessions of one user to two. Alice's third login below must end
    // her first, while bob's counts apart: four are made and three remain.
    const webapid::SessionStore bounded(dir.Path(), state / "fingerprint.key", 60, 3600, 2);
    webapid::Session made;
    const std::string first = bounded.Create(User("alice"), made);
    const std::string second = bounded.Create(User("alice"), made);
    const std::string other = bounded.Create(User("bob"), made);
    const std::string third = bounded.Create(User("alice"), made);
    EXPECT_FALSE(bounded.Find(first)) << "made in the same second, still the oldest";
    EXPECT_TRUE(bounded.Find(second));
    EXPECT_TRUE(bounded.Find(third));
    EXPECT_TRUE(bounded.Find(other));
}

// Makes a real hash by the method the prefix names. A count of 0 takes the method's default cost,
// and a null pointer for the random bytes lets the library fetch its own, so each call has a new
// salt.
std::string HashWith(const char* prefix, const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return a string.
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr);
    // crypt_data is large, hence the heap, and make_unique zeroes it, as crypt_r needs before its
    // first use. The result points into this block; the returned string copies it before the block
    // is freed.
    auto data = std::make_unique<crypt_data>();
    return crypt_r(password.c_str(), salt, data.get());
}

// The parameter is the prefix of a hash method, so each test below runs once per method.
class PasswordTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PasswordTest, MatchesOnlyTheRightPassword)
{
    const std::string hash = HashWith(GetParam(), "correct horse");
    // Makes sure the library really used the method asked for, or the checks would cover another
    // one.
    ASSERT_EQ(hash.rfind(GetParam(), 0), 0u) << hash;
    EXPECT_TRUE(webapid::PasswordMatches("correct horse", hash));
    EXPECT_FALSE(webapid::PasswordMatches("correct hors", hash));
    EXPECT_FALSE(webapid::PasswordMatches("", hash));
    // 13 characters, a zero byte and an x make 15. crypt reads up to the zero byte and would see
    // the right password, so the extra bytes must be noticed before it is called.
    EXPECT_FALSE(webapid::PasswordMatches(std::string("correct horse\0x", 15), hash));
}

INSTANTIATE_TEST_SUITE_P(Methods, PasswordTest, ::testing::Values("$y$", "$2b$", "$6$"));

// Not parameterised: HashPassword picks the method itself, so this runs once.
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
    // Three free failures, and a wait of at most 60 s.
    const webapid::LoginThrottle throttle(dir.Path(), 3, 60);
    for (int i = 0; i < 3; ++i) {
        // Asked before each failure is recorded, so it sees zero, one and two failures, all within
        // the free three. The fourth, after the loop, brings the delay.
        EXPECT_EQ(throttle.WaitSeconds("alice", "10.0.0.1"), 0);
        throttle.RecordFailure("alice", "10.0.0.1");
    }
    throttle.RecordFailure("alice", "10.0.0.1");
    EXPECT_GT(throttle.WaitSeconds("alice", "10.0.0.1"), 0);
    EXPECT_GT(throttle.WaitSeconds("alice", "10.0.0.2"), 0) << "per account";
    EXPECT_GT(throttle.WaitSeconds("bob", "10.0.0.1"), 0) << "per address";
    // The counterpart of the lines above: this pair shares neither the account nor the address
    // that failed.
    EXPECT_EQ(throttle.WaitSeconds("bob", "10.0.0.2"), 0);

    // Clears the account's record only. Were the address cleared too, one working login would let
    // its owner go on guessing at other accounts.
    throttle.RecordSuccess("alice");
    EXPECT_EQ(throttle.WaitSeconds("alice", "10.0.0.2"), 0);
    EXPECT_GT(throttle.WaitSeconds("alice", "10.0.0.1"), 0) << "the address keeps its failures";
}

TEST(LoginThrottleTest, DelayGrowsUpToTheLimit)
{
    testsupport::TempDir dir;
    // One free failure and a limit of 5 s, low enough that twelve failures in a row must reach it.
    const webapid::LoginThrottle throttle(dir.Path(), 1, 5);
    long wait = 0;
    for (int i = 0; i < 12; ++i) {
        throttle.RecordFailure("alice", "a");
        wait = throttle.WaitSeconds("alice", "a");
        EXPECT_LE(wait, 5);
    }
    // 4 rather than 5, as a second may pass between recording the failure and asking for the wait.
    EXPECT_GE(wait, 4);
}

// Counts the entries whose name is 64 characters long, which is how a record is named; this leaves
// out "." and ".." as well. A folder that cannot be opened counts as empty.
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

// Sets the time of every record, so that a test can pass the quarter of an hour without waiting.
void AgeRecords(const std::string& dir, std::time_t when)
{
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            if (std::string(entry->d_name).size() == 64) {
                const timespec times[2] = {{when, 0}, {when, 0}};
                // An entry's name is relative to its folder, so it is resolved against the open
                // directory and not the working directory.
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
    // Four fresh records are under the bound of 100, so neither age nor number removes one; with a
    // bound of 2, two have to go.
    throttle.RemoveStale(100, {});
    EXPECT_EQ(CountRecords(dir.Path()), 4);
    throttle.RemoveStale(2, {});
    EXPECT_EQ(CountRecords(dir.Path()), 2);
    AgeRecords(dir.Path(), std::time(nullptr) - 16 * 60);
    // The two left are 16 minutes old against a limit of 15, and the bound has room for them, so
    // age alone removes them. Listing "a" may not hold a record back from that.
    throttle.RemoveStale(100, {"a"});
    EXPECT_EQ(CountRecords(dir.Path()), 0);
}

// Fresh names cannot wipe a delayed account's failures: from one address
// they stop being checked soon after its free failures, and from many the
// sweep to the bound leaves every configured account's record.
TEST(LoginThrottleTest, FreshNamesNeitherEvictAConfiguredAccountNorPassAnAddressForFree)
{
    testsupport::TempDir dir;
    const webapid::LoginThrottle throttle(dir.Path(), 5, 60);
    // Counts how often a password is really checked; a delayed try does not call the function.
    int checks = 0;
    auto wrong = [&] {
        ++checks;
        return false;
    };
    for (int i = 0; i < 6; ++i) {
        throttle.Attempt("alice", "10.0.0.1", wrong);
    }
    // Comes from an address with no failures, so it is alice's own record that delays her.
    ASSERT_EQ(throttle.Attempt("alice", "10.0.0.9", wrong).outcome, webapid::LoginOutcome::kDelayed);

    checks = 0;
    // Each name is used once, so no account builds up failures and only the address's record can
    // stop the tries.
    for (int i = 0; i < 240; ++i) {
        throttle.Attempt("fresh" + std::to_string(i), "10.0.0.2", wrong);
    }
    EXPECT_EQ(checks, 5 + webapid::LoginThrottle::kFreshNamesPerAddress)
        << "the address holds back every name once it failed for that many";

    // Now both name and address are new each time, so nothing is delayed and the folder fills with
    // far more records than the bound allows.
    for (int i = 0; i < 240; ++i) {
        throttle.Attempt("spread" + std::to_string(i), "192.0.2." + std::to_string(i), wrong);
    }
    // The listed accounts' records are kept on top of the bound: 100 others and alice's make 101.
    // Bob is listed too but never failed, so he adds none.
    throttle.RemoveStale(100, {"alice", "bob"});
    EXPECT_EQ(CountRecords(dir.Path()), 101) << "alice's record beside the 100 kept";
    EXPECT_EQ(throttle.Attempt("alice", "10.0.0.9", wrong).outcome, webapid::LoginOutcome::kDelayed)
        << "alice keeps her failures";
}

// A failure is recorded before the password is checked, and a try whose
// failure cannot be recorded is not checked at all.
TEST(LoginThrottleTest, ATryIsCheckedOnlyOnceItsFailureStands)
{
    testsupport::TempDir dir;
    const webapid::LoginThrottle throttle(dir.Path(), 3, 60);
    int recordsDuringCheck = 0;
    auto right = [&] {
        // Runs inside Attempt, in place of the password check, and so sees the folder as it is at
        // that moment.
        recordsDuringCheck = CountRecords(dir.Path());
        return true;
    };
    EXPECT_EQ(throttle.Attempt("alice", "10.0.0.1", right).outcome, webapid::LoginOutcome::kLoggedIn);
    EXPECT_EQ(recordsDuringCheck, 2) << "the account's and the address's failure, then the check";
    EXPECT_EQ(CountRecords(dir.Path()), 0) << "a success takes both back";

    // Records that cannot be written (no byte of a file may be written, as
    // on a full disk): the try waits, unchecked.
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Must come before the limit is lowered: writing past it raises SIGXFSZ, which by default ends
    // the process. Ignored, the write fails with an error instead, which is the case wanted here.
    const sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved;
    // Only the soft limit is lowered. A process may raise that back up to its hard limit without
    // privilege, which the restoring call relies on.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    bool checked = false;
    // The verdict is stored and tested only after the limit is restored, since a failure message
    // written to a file would itself run into the limit.
    const webapid::LoginVerdict verdict = throttle.Attempt("alice", "10.0.0.1", [&] {
        checked = true;
        return true;
    });
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(verdict.outcome, webapid::LoginOutcome::kDelayed);
    // With no record to reckon from, the wait is the throttle's full limit.
    EXPECT_EQ(verdict.wait, 60);
    EXPECT_FALSE(checked);
}

// The work of a login check is the same for every account and password:
// one check against a hash of every kind configured, or none at all for a
// password no hash can match.
TEST(LoginCheckTest, EveryAccountCostsTheSameChecks)
{
    // Two kinds of hash are configured, so each login that is checked at all must cost two checks,
    // whoever it names.
    std::string yescrypt = HashWith("$y$", "right");
    std::string sha512 = HashWith("$6$", "right");
    const refhost::HostConfig config = refhost::ParseHostConfig(
        R"({"users": [{"name": "yes", "uid": 61001, "gid": 61001, "password": ")" + yescrypt +
            R"("}, {"name": "sha", "uid": 61002, "gid": 61002, "password": ")" + sha512 +
            R"("}, {"name": "nopassword", "uid": 61003, "gid": 61003}]})",
        "test");
    std::vector<std::string> checked;  // the method of each hash checked, in order
    // Wraps the real check: it notes the first three characters of the hash, "$y$" or "$6$", and
    // still returns the true result, so matches and cost are tested together.
    const webapid::LoginCheck check(config, [&](const std::string& password, const std::string& hash) {
        checked.push_back(hash.substr(0, 3));
        return webapid::PasswordMatches(password, hash);
    });
    // 511 bytes is the longest password still checked: the table expects two checks for it and
    // none for one byte more. Accounts that do not exist or have no password must cost the same as
    // the others.
    const std::string longest(511, 'a');
    const struct {
        const char* account;
        std::string password;
        bool matches;
        std::size_t checks;
    } kCases[] = {
        {"yes", "right", true, 2},          {"sha", "right", true, 2},
        {"yes", "wrong", false, 2},         {"sha", "wrong", false, 2},
        {"nobody", "wrong", false, 2},      {"nopassword", "wrong", false, 2},
        {"yes", longest, false, 2},         {"nobody", longest, false, 2},
        {"yes", longest + "a", false, 0},   {"sha", longest + "a", false, 0},
        {"nobody", longest + "a", false, 0}, {"yes", std::string("right\0", 6), false, 0},
        {"sha", std::string("a\0b", 3), false, 0}, {"nobody", std::string("a\0b", 3), false, 0},
    };
    std::vector<std::string> firstKinds;
    for (const auto& c : kCases) {
        checked.clear();
        EXPECT_EQ(check.Matches(c.account, c.password), c.matches) << c.account;
        EXPECT_EQ(checked.size(), c.checks) << c.account << ", " << c.password.size() << " bytes";
        // The first case that is checked sets the order that all later ones are compared with; the
        // test itself prescribes none.
        if (c.checks != 0 && firstKinds.empty()) {
            firstKinds = checked;
        }
        if (c.checks != 0) {
            EXPECT_EQ(checked, firstKinds) << c.account << ": the same kinds in the same order";
        }
    }
    // Sorted because either order is fine. The comparison then shows that each kind was checked
    // exactly once.
    std::sort(firstKinds.begin(), firstKinds.end());
    EXPECT_EQ(firstKinds, (std::vector<std::string>{"$6$", "$y$"}));
}

TEST(LoginThrottleTest, AnAttemptChecksOnlyWhenNoDelayHoldsIt)
{
    testsupport::TempDir dir;
    // A single free failure, so one wrong password is enough to delay the next try.
    const webapid::LoginThrottle throttle(dir.Path(), 1, 60);
    bool checked = false;
    auto wrong = [&] { checked = true; return false; };
    auto right = [&] { checked = true; return true; };

    EXPECT_EQ(throttle.Attempt("alice", "10.0.0.1", wrong).outcome, webapid::LoginOutcome::kRefused);
    // The refused try has set the flag, so it is cleared before each try that must not be checked.
    checked = false;
    // Even the right password is held back, and unchecked, so a delayed try learns nothing about
    // it.
    const webapid::LoginVerdict delayed = throttle.Attempt("alice", "10.0.0.2", right);
    EXPECT_EQ(delayed.outcome, webapid::LoginOutcome::kDelayed);
    EXPECT_GT(delayed.wait, 0);
    EXPECT_FALSE(checked) << "the account waits, from any address";

    // The address is delayed too; an account without failures is checked.
    EXPECT_EQ(throttle.Attempt("bob", "10.0.0.1", right).outcome, webapid::LoginOutcome::kLoggedIn);
    EXPECT_EQ(throttle.Attempt("carol", "10.0.0.1", wrong).outcome, webapid::LoginOutcome::kRefused);
    checked = false;
    // This address has no failures, so only the one carol made from the other address can delay
    // her.
    EXPECT_EQ(throttle.Attempt("carol", "10.0.0.3", right).outcome, webapid::LoginOutcome::kDelayed);
    EXPECT_FALSE(checked) << "carol has a failure of her own now";
}

// A session holds a keyed fingerprint of its user's uid and password
// hash: it matches while the user is configured as it began, and the file
// tells nothing of the hash.
TEST_F(SessionTest, ASessionMatchesOnlyTheUserItBeganWith)
{
    const refhost::UserConfig alice = User("alice", 61001, webapid::HashPassword("pw"));
    webapid::Session made;
    const std::string token = store.Create(alice, made);
    // Reads the record byte for byte, as whoever got hold of the file would see it.
    std::ifstream in(store.FileOf(token));
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searches for the part after the last '$', the digest itself, so that it would be found even
    // if stored without its method and salt.
    EXPECT_EQ(file.find(alice.passwordHash.substr(alice.passwordHash.rfind('$') + 1)), std::string::npos);
    // Nor may a plain SHA-256 of the hash stand there: without a key, anyone could compute it and
    // compare.
    EXPECT_EQ(file.find(webapid::Sha256Hex(alice.passwordHash)), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat((state / "fingerprint.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto configWith = [](const std::vector<refhost::UserConfig>& users) {
        refhost::HostConfig config;
        config.users = users;
        return config;
    };
    refhost::UserConfig otherPassword = alice, otherUid = alice, bob = User("bob", 61002);
    // The same password hashed again has a new salt and so another hash. Setting a password
    // therefore ends the sessions begun before, even if the password stays the same.
    otherPassword.passwordHash = webapid::HashPassword("pw");
    otherUid.uid = 61005;
    const std::optional<webapid::Session> found = store.Find(token);
    ASSERT_TRUE(found);
    // Another store on the folder (another worker, a restart) has the same secret.
    const webapid::SessionStore restarted{dir.Path(), state / "fingerprint.key", 60, 3600};
    // Bob comes first in the list, so the user has to be found by name and not by place.
    EXPECT_TRUE(restarted.Matches(*found, configWith({bob, alice})));
    EXPECT_FALSE(store.Matches(*found, configWith({bob, otherPassword})));
    EXPECT_FALSE(store.Matches(*found, configWith({bob, otherUid})));
    EXPECT_FALSE(store.Matches(*found, configWith({bob})));

    webapid::Session bobs;
    const std::string bobToken = store.Create(bob, bobs);
    // Alice is no longer configured, so her session goes although neither limit has passed; bob's,
    // begun with the same uid and hash, stays.
    store.RemoveUnmatched(configWith({bob}));
    EXPECT_FALSE(store.Find(token)) << "removed with its user";
    EXPECT_TRUE(store.Find(bobToken));
}

TEST(UserSlotsTest, EachUserHasTheBoundOverAllProcesses)
{
    // Each worker is a process that holds at most one slot at a time.
    testsupport::TempDir dir;
    const webapid::UserSlots slots(dir.Path(), 2);
    // Tries for a slot in a process of its own and reports whether it got one. The child leaves by
    // _exit, which skips the test program's clean-up and also the slot's destructor, so the slot
    // is given back by the end of the process. A child ended by a signal counts as a failure.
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

    // One pipe tells the parent that the holder has tried for its slot, the other keeps the holder
    // waiting; no sleep is needed.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // Kept in a variable so that the slot stays taken while the child blocks in read. Nothing
        // is ever written to that pipe: the child stays until it is killed.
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
    // The holder still has its slot, so exactly one of the two becomes free.
    mine.reset();
    EXPECT_TRUE(takes("alice")) << "given back";
    kill(holder, SIGKILL);
    // Waits until the holder is gone, as its slot is certain to be free only then.
    waitpid(holder, nullptr, 0);
    // Takes one slot here and the other in a child, which works only if the killed process left
    // its slot behind.
    mine = slots.TryTake("alice");
    EXPECT_TRUE(mine && takes("alice")) << "a process that died holds nothing";
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
        close(fd);
    }
}

// A worker with requests waiting for a slot hears of every slot given back,
// and of nothing else.
TEST(UserSlotsTest, AGivenBackSlotWakesTheWatch)
{
    testsupport::TempDir dir;
    const webapid::UserSlots slots(dir.Path(), 1);
    // Opened before the slot is taken, so that the release below happens while the watch is in
    // place.
    const refhost::UniqueFd watch = slots.WatchFreed();
    ASSERT_TRUE(watch);
    auto readable = [&] {
        // A timeout of 0 makes poll return at once, so the notice must already be there when the
        // slot's reset returns.
        pollfd ready {watch.Get(), POLLIN, 0};
        return poll(&ready, 1, 0) == 1;
    };
    std::optional<webapid::UserSlots::Slot> slot = slots.TryTake("alice");
    ASSERT_TRUE(slot);
    EXPECT_FALSE(readable()) << "taking a slot tells no one";
    slot.reset();
    EXPECT_TRUE(readable()) << "giving it back does";
    // Without this the descriptor would stay readable, and a worker polling it would keep waking
    // for a release it had already handled.
    webapid::UserSlots::DrainWatch(watch.Get());
    EXPECT_FALSE(readable()) << "drained";
}

}  // namespace
