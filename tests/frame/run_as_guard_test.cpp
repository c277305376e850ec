// The identity scope's set calls, driven by fake process credentials.
//
// This binary defines geteuid, getegid, setresuid and setresgid itself, so
// RunAsGuard, compiled into it, calls these fakes instead of the C library.
// The fakes keep all six ids and grant a change the way the kernel does: an
// effective user id 0 may set anything, any other may only pick among the
// current real, effective and saved ids. Log lines are recorded by the
// syslog capture linked into the binary.
#include "RunAsGuard.h"
#include "support/syslog_capture.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const int kKeep = -1;

// One set call as made, ids printed signed.
struct SetCall {
    bool user;  // setresuid, else setresgid
    int real;
    int effective;
    int saved;

    bool operator==(const SetCall& other) const
    {
        return user == other.user && real == other.real && effective == other.effective &&
               saved == other.saved;
    }
};

std::ostream& operator<<(std::ostream& out, const SetCall& call)
{
    return out << (call.user ? "setresuid(" : "setresgid(") << call.real << ", "
               << call.effective << ", " << call.saved << ")";
}

// The calls the scope may make: only the effective id, never real or saved.
SetCall Uid(int id)
{
    return {true, kKeep, id, kKeep};
}

SetCall Gid(int id)
{
    return {false, kKeep, id, kKeep};
}

using Calls = std::vector<SetCall>;

struct Ids {
    int euid;
    int egid;

    bool operator==(const Ids& other) const { return euid == other.euid && egid == other.egid; }
};

std::ostream& operator<<(std::ostream& out, const Ids& ids)
{
    return out << "(euid " << ids.euid << ", egid " << ids.egid << ")";
}

// The process credentials the fakes answer from.
struct FakeCredentials {
    uid_t ruid = 0;
    uid_t euid = 0;
    uid_t suid = 0;
    gid_t rgid = 0;
    gid_t egid = 0;
    gid_t sgid = 0;
    Calls calls;
    std::set<std::size_t> failAt;  // 1-based numbers of the set calls that fail
    int failResult = -1;           // what a failing call returns
};

FakeCredentials gCreds;

bool Scripted(std::size_t callNumber)
{
    return gCreds.failAt.count(callNumber) != 0;
}

template <typename Id>
bool MayTake(Id wanted, Id real, Id effective, Id saved)
{
    return wanted == static_cast<Id>(-1) || wanted == real || wanted == effective ||
           wanted == saved;
}

Ids CurrentIds()
{
    return {static_cast<int>(gCreds.euid), static_cast<int>(gCreds.egid)};
}

// A process that runs with real and saved ids 0 and the given effective ids,
// as a server does after switching to a user.
void StartAs(uid_t euid, gid_t egid)
{
    gCreds = FakeCredentials();
    gCreds.euid = euid;
    gCreds.egid = egid;
    testsupport::ClearLog();
}

std::vector<testsupport::LogLine> Log()
{
    return testsupport::LogLines();
}

// file:line of the scope opened by RunScope, as the log should name it.
std::string ScopePlace(int line)
{
    return std::string(__FILE_NAME__) + ":" + std::to_string(line);
}

// What happened around one IF_RUN_AS scope.
struct ScopeRun {
    int line = 0;             // line of the IF_RUN_AS
    bool ran = false;         // the block ran
    Ids inside{-2, -2};       // effective ids seen in the block
    Calls openCalls;          // set calls made while opening
    std::size_t logAtOpen = 0;  // log lines written by the time the block ran or was skipped
    Calls closeCalls;         // set calls made while closing
    Ids after{-2, -2};        // effective ids after the scope
};

ScopeRun RunScope(int uid, int gid)
{
    ScopeRun run;
    // The else branch belongs to the same if statement, so the guard is
    // still alive there: it shows the state of a skipped block.
    run.line = __LINE__; IF_RUN_AS(uid, gid) {
        run.ran = true;
        run.inside = CurrentIds();
        run.openCalls = gCreds.calls;
        run.logAtOpen = Log().size();
    } else {
        run.openCalls = gCreds.calls;
        run.logAtOpen = Log().size();
    }
    run.closeCalls.assign(gCreds.calls.begin() + static_cast<long>(run.openCalls.size()),
                          gCreds.calls.end());
    run.after = CurrentIds();
    return run;
}

}  // namespace

// The fakes. They have the C library's declarations, so the signatures must
// match <unistd.h> exactly.
extern "C" {

uid_t geteuid() noexcept
{
    return gCreds.euid;
}

gid_t getegid() noexcept
{
    return gCreds.egid;
}

int setresuid(uid_t r, uid_t e, uid_t s) noexcept
{
    gCreds.calls.push_back({true, static_cast<int>(r), static_cast<int>(e), static_cast<int>(s)});
    if (Scripted(gCreds.calls.size())) {
        errno = EPERM;
        return gCreds.failResult;
    }
    if (gCreds.euid != 0 && !(MayTake(r, gCreds.ruid, gCreds.euid, gCreds.suid) &&
                              MayTake(e, gCreds.ruid, gCreds.euid, gCreds.suid) &&
                              MayTake(s, gCreds.ruid, gCreds.euid, gCreds.suid))) {
        errno = EPERM;
        return -1;
    }
    if (r != static_cast<uid_t>(-1)) gCreds.ruid = r;
    if (e != static_cast<uid_t>(-1)) gCreds.euid = e;
    if (s != static_cast<uid_t>(-1)) gCreds.suid = s;
    return 0;
}

int setresgid(gid_t r, gid_t e, gid_t s) noexcept
{
    gCreds.calls.push_back({false, static_cast<int>(r), static_cast<int>(e), static_cast<int>(s)});
    if (Scripted(gCreds.calls.size())) {
        errno = EPERM;
        return gCreds.failResult;
    }
    if (gCreds.euid != 0 && !(MayTake(r, gCreds.rgid, gCreds.egid, gCreds.sgid) &&
                              MayTake(e, gCreds.rgid, gCreds.egid, gCreds.sgid) &&
                              MayTake(s, gCreds.rgid, gCreds.egid, gCreds.sgid))) {
        errno = EPERM;
        return -1;
    }
    if (r != static_cast<gid_t>(-1)) gCreds.rgid = r;
    if (e != static_cast<gid_t>(-1)) gCreds.egid = e;
    if (s != static_cast<gid_t>(-1)) gCreds.sgid = s;
    return 0;
}

}  // extern "C"

namespace {

// ---------------------------------------------------------------------------
// Switches that succeed: the calls on opening and closing, by ids found.

struct SwitchCase {
    const char* name;
    Ids start;
    int uid;
    int gid;
    Calls openCalls;
    Ids inside;
    Calls closeCalls;
};

std::ostream& operator<<(std::ostream& out, const SwitchCase& c)
{
    return out << c.name;
}

const SwitchCase kSwitchCases[] = {
    // IF_RUN_AS(0, 0), by the effective ids found.
    {"RootWithRootGroup", {0, 0}, 0, 0, {}, {0, 0}, {}},
    {"RootWithOtherGroup", {0, 100}, 0, 0, {Gid(0)}, {0, 0}, {Gid(100)}},
    {"UserWithRootGroup", {1000, 0}, 0, 0, {Uid(0), Uid(0)}, {0, 0}, {Uid(1000)}},
    {"UserWithOtherGroup", {1000, 100}, 0, 0, {Uid(0), Gid(0), Uid(0)}, {0, 0},
     {Gid(100), Uid(1000)}},
    // Already at the target: nothing to do either way.
    {"AlreadyAtTarget", {1000, 100}, 1000, 100, {}, {1000, 100}, {}},
    // -1 leaves that id alone.
    {"KeepGroup", {1000, 100}, 0, kKeep, {Uid(0), Uid(0)}, {0, 100}, {Uid(1000)}},
    {"RootKeepUser", {0, 100}, kKeep, 0, {Gid(0)}, {0, 0}, {Gid(100)}},
    // Root gained for nothing is dropped again before the block.
    {"UserKeepBoth", {1000, 100}, kKeep, kKeep, {Uid(0), Uid(1000)}, {1000, 100}, {}},
};

class RunAsSwitchTest : public testing::TestWithParam<SwitchCase> {};

TEST_P(RunAsSwitchTest, MakesTheseCallsAndRestores)
{
    const SwitchCase& c = GetParam();
    StartAs(c.start.euid, c.start.egid);

    const ScopeRun run = RunScope(c.uid, c.gid);

    EXPECT_TRUE(run.ran);
    EXPECT_EQ(run.openCalls, c.openCalls);
    EXPECT_EQ(run.inside, c.inside);
    EXPECT_EQ(run.closeCalls, c.closeCalls);
    EXPECT_EQ(run.after, c.start);
    EXPECT_TRUE(Log().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, RunAsSwitchTest, testing::ValuesIn(kSwitchCases),
                         [](const testing::TestParamInfo<SwitchCase>& info) {
                             return std::string(info.param.name);
                         });

// With a user id of -1 the block runs as the user found, not as root, and
// the scope still puts the group back: the restore must not try the group
// change without the right to make it.
TEST(RunAsGuardTest, KeepUserRunsAsTheUserAndRestoresTheGroup)
{
    StartAs(1000, 100);

    const ScopeRun run = RunScope(kKeep, 0);

    EXPECT_TRUE(run.ran);
    EXPECT_EQ(run.openCalls, (Calls{Uid(0), Gid(0), Uid(1000)}));
    EXPECT_EQ(run.inside, (Ids{1000, 0}));
    EXPECT_EQ(run.after, (Ids{1000, 100})) << "close made " << testing::PrintToString(run.closeCalls);
    EXPECT_TRUE(Log().empty()) << Log().front().text;
}

TEST(RunAsGuardTest, NoCallOnClosingWhenTheBlockAlreadyRestored)
{
    StartAs(1000, 100);
    {
        IF_RUN_AS(0, 0) {
            ASSERT_EQ(setresgid(static_cast<gid_t>(-1), 100, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(setresuid(static_cast<uid_t>(-1), 1000, static_cast<uid_t>(-1)), 0);
            gCreds.calls.clear();
        }
    }
    EXPECT_EQ(gCreds.calls, Calls{});
    EXPECT_EQ(CurrentIds(), (Ids{1000, 100}));
    EXPECT_TRUE(Log().empty());
}

void ThrowInsideScope(Ids& inside)
{
    IF_RUN_AS(0, 0) {
        inside = CurrentIds();
        throw std::runtime_error("inside the scope");
    }
}

TEST(RunAsGuardTest, ExceptionInsideTheBlockRestoresBeforeLeavingTheFunction)
{
    StartAs(1000, 100);
    Ids inside{-2, -2};
    Ids atCatch{-2, -2};
    try {
        ThrowInsideScope(inside);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error&) {
        atCatch = CurrentIds();
    }
    EXPECT_EQ(inside, (Ids{0, 0}));
    EXPECT_EQ(atCatch, (Ids{1000, 100}));
    EXPECT_EQ(gCreds.calls, (Calls{Uid(0), Gid(0), Uid(0), Gid(100), Uid(1000)}));
    EXPECT_TRUE(Log().empty());
}

// ---------------------------------------------------------------------------
// Switches that fail on opening: the block is skipped, one line at
// LOG_AUTH | LOG_ERR names the target ids, and the restore still runs.

struct OpenFailureCase {
    const char* name;
    Ids start;
    int uid;
    int gid;
    std::size_t failAt;
    int failResult;
    Calls openCalls;
    const char* logged;  // after "file:line "
    Calls closeCalls;
};

std::ostream& operator<<(std::ostream& out, const OpenFailureCase& c)
{
    return out << c.name;
}

const OpenFailureCase kOpenFailureCases[] = {
    {"GainOfRoot", {1000, 100}, 0, 0, 1, -1, {Uid(0)}, "ERROR: IF_RUN_AS(0, 0)", {}},
    {"Group", {1000, 100}, 0, 0, 2, -1, {Uid(0), Gid(0)}, "ERROR: IF_RUN_AS(0, 0)", {Uid(1000)}},
    {"GroupPositiveResult", {1000, 100}, 0, 0, 2, 1, {Uid(0), Gid(0)}, "ERROR: IF_RUN_AS(0, 0)",
     {Uid(1000)}},
    {"User", {1000, 100}, 0, 0, 3, -1, {Uid(0), Gid(0), Uid(0)}, "ERROR: IF_RUN_AS(0, 0)",
     {Gid(100), Uid(1000)}},
    {"UserPositiveResult", {1000, 100}, 0, 0, 3, 1, {Uid(0), Gid(0), Uid(0)},
     "ERROR: IF_RUN_AS(0, 0)", {Gid(100), Uid(1000)}},
    {"GroupOfRoot", {0, 100}, 0, 0, 1, -1, {Gid(0)}, "ERROR: IF_RUN_AS(0, 0)", {}},
    {"SecondGainOfRoot", {1000, 0}, 0, 0, 2, -1, {Uid(0), Uid(0)}, "ERROR: IF_RUN_AS(0, 0)",
     {Uid(1000)}},
    // With a user id of -1 the step back to the user found is a step like
    // the others; -1 is printed signed.
    {"BackToUserWhenKeepingUser", {1000, 100}, kKeep, 0, 3, -1, {Uid(0), Gid(0), Uid(1000)},
     "ERROR: IF_RUN_AS(-1, 0)", {Gid(100), Uid(1000)}},
    {"GroupWhenKeepingUser", {1000, 100}, kKeep, 0, 2, -1, {Uid(0), Gid(0)},
     "ERROR: IF_RUN_AS(-1, 0)", {Uid(1000)}},
    {"UserWhenKeepingGroup", {1000, 100}, 0, kKeep, 2, -1, {Uid(0), Uid(0)},
     "ERROR: IF_RUN_AS(0, -1)", {Uid(1000)}},
};

class RunAsOpenFailureTest : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(RunAsOpenFailureTest, SkipsTheBlockLogsAndRestores)
{
    const OpenFailureCase& c = GetParam();
    StartAs(c.start.euid, c.start.egid);
    gCreds.failAt = {c.failAt};
    gCreds.failResult = c.failResult;

    const ScopeRun run = RunScope(c.uid, c.gid);

    EXPECT_FALSE(run.ran);
    EXPECT_EQ(run.openCalls, c.openCalls);
    EXPECT_EQ(run.logAtOpen, 1u);
    EXPECT_EQ(run.closeCalls, c.closeCalls);
    EXPECT_EQ(run.after, c.start);
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].priority, LOG_AUTH | LOG_ERR);
    EXPECT_EQ(log[0].priority, 35);
    EXPECT_EQ(log[0].text, ScopePlace(run.line) + " " + c.logged);
}

INSTANTIATE_TEST_SUITE_P(Rows, RunAsOpenFailureTest, testing::ValuesIn(kOpenFailureCases),
                         [](const testing::TestParamInfo<OpenFailureCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Restores that fail on closing: one line at LOG_AUTH | LOG_CRIT naming the
// saved ids; the remaining steps are not tried.

struct CloseFailureCase {
    const char* name;
    std::set<std::size_t> failAt;
    Calls closeCalls;
    Ids after;
    std::vector<int> priorities;
};

std::ostream& operator<<(std::ostream& out, const CloseFailureCase& c)
{
    return out << c.name;
}

const CloseFailureCase kCloseFailureCases[] = {
    {"Group", {4}, {Gid(100)}, {0, 0}, {34}},
    {"User", {5}, {Gid(100), Uid(1000)}, {0, 100}, {34}},
    // Opening failed at the group, and the restore of the user fails too.
    {"AfterFailedOpen", {2, 3}, {Uid(1000)}, {0, 100}, {35, 34}},
};

class RunAsCloseFailureTest : public testing::TestWithParam<CloseFailureCase> {};

TEST_P(RunAsCloseFailureTest, LogsOnceAndStops)
{
    const CloseFailureCase& c = GetParam();
    StartAs(1000, 100);
    gCreds.failAt = c.failAt;

    const ScopeRun run = RunScope(0, 0);

    EXPECT_EQ(run.closeCalls, c.closeCalls);
    EXPECT_EQ(run.after, c.after);
    const auto log = Log();
    ASSERT_EQ(log.size(), c.priorities.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].priority, c.priorities[i]) << log[i].text;
    }
    EXPECT_EQ(log.back().priority, LOG_AUTH | LOG_CRIT);
    EXPECT_EQ(log.back().text, ScopePlace(run.line) + " ERROR: ~IF_RUN_AS(1000, 100)");
}

INSTANTIATE_TEST_SUITE_P(Rows, RunAsCloseFailureTest, testing::ValuesIn(kCloseFailureCases),
                         [](const testing::TestParamInfo<CloseFailureCase>& info) {
                             return std::string(info.param.name);
                         });

// Ids print with a signed conversion: a saved id beyond INT_MAX prints negative.
TEST(RunAsGuardTest, IdsPrintSigned)
{
    StartAs(static_cast<uid_t>(-2), static_cast<gid_t>(-3));
    gCreds.failAt = {4};

    const ScopeRun run = RunScope(0, 0);

    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].priority, LOG_AUTH | LOG_CRIT);
    EXPECT_EQ(log[0].text, ScopePlace(run.line) + " ERROR: ~IF_RUN_AS(-2, -3)");
}

}  // namespace
