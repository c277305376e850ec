// Real identity switches, made in a child process so that the test process
// keeps its own ids: the identity scope against the kernel, and the
// identity a request leaves behind. They need root, and are skipped
// otherwise.
#include "RunAsGuard.h"
#include "support/test_host.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <sstream>
#include <string>

namespace {

// An account that exists nowhere but in these tests.
const uid_t kUserId = 4242;
// Differs from the user id and from 0, so that a mixed-up uid and gid, or an id left at root's,
// shows in the checks.
const gid_t kGroupId = 4343;

// Collects what went wrong in the child, one line each.
class Report {
public:
    // Failures add up instead of ending the run, because a gtest assertion in the forked child
    // would be recorded only in the child's copy of memory.
    void Expect(bool ok, const std::string& what)
    {
        if (!ok) {
            text_ += what + "\n";
        }
    }
    // Writes both values into the line, as in "effective uid inside: 4242, expected 0". A and B
    // need == between them and << to a stream.
    template <typename A, typename B>
    void ExpectEq(const A& actual, const B& expected, const std::string& what)
    {
        if (!(actual == expected)) {
            std::ostringstream line;
            line << what << ": " << actual << ", expected " << expected;
            Expect(false, line.str());
        }
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// Runs body in a forked child and returns its report: "" when all went as
// expected.
std::string InChild(const std::function<void(Report&)>& body)
{
    // Made before the fork, so that parent and child each hold both ends and can close the one
    // they don't use.
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        Report report;
        // An exception that left this block would unwind into the child's copy of the test runner,
        // which would go on running tests there.
        try {
            body(report);
        } catch (const std::exception& e) {
            report.Expect(false, std::string("exception: ") + e.what());
        } catch (...) {
            report.Expect(false, "unknown exception");
        }
        const std::string& text = report.Text();
        std::size_t written = 0;
        // write may take fewer bytes than offered, so the loop resumes at the first unsent one.
        while (written < text.size()) {
            const ssize_t n = write(fds[1], text.data() + written, text.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        // Leaves without unwinding or flushing stdio: destructors of objects copied from the
        // parent don't run here, and output the parent had buffered isn't printed twice.
        _exit(0);
    }
    // As long as the parent holds a write end, read can't report end of file and the loop below
    // would never finish.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Drained before waitpid: a child whose report is larger than the pipe's buffer blocks in
    // write until someone reads. A read interrupted by a signal is retried; 0 means the child has
    // closed its end.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal may have sent nothing, and an empty report would count as
    // success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += "child did not exit normally\n";
    }
    return text;
}

// Real, effective and saved ids, for the report.
struct AllIds {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
};

AllIds ReadIds()
{
    AllIds ids{};
    getresuid(&ids.ruid, &ids.euid, &ids.suid);
    getresgid(&ids.rgid, &ids.egid, &ids.sgid);
    return ids;
}

// Makes the child what a server process is after switching to a user:
// real and saved ids 0, effective ids the user's.
void BecomeUser(Report& report)
{
    // The group goes first: once the effective uid isn't 0, the process may no longer take an
    // arbitrary gid. An argument of -1 leaves that id as it is, so the real and saved ids stay 0
    // and root can be regained later.
    report.Expect(setresgid(static_cast<gid_t>(-1), kGroupId, static_cast<gid_t>(-1)) == 0,
                  "setresgid to the test group");
    report.Expect(setresuid(static_cast<uid_t>(-1), kUserId, static_cast<uid_t>(-1)) == 0,
                  "setresuid to the test user");
}

// Checks all six ids, since a scope that changed a real or saved id would still look right by the
// effective ones. The text in when ends each label, as in "saved uid after the scope".
void ExpectUserAgain(Report& report, const char* when)
{
    const AllIds ids = ReadIds();
    const std::string at = std::string(" ") + when;
    report.ExpectEq(ids.euid, kUserId, "effective uid" + at);
    report.ExpectEq(ids.egid, kGroupId, "effective gid" + at);
    report.ExpectEq(ids.ruid, 0u, "real uid" + at);
    report.ExpectEq(ids.suid, 0u, "saved uid" + at);
    report.ExpectEq(ids.rgid, 0u, "real gid" + at);
    report.ExpectEq(ids.sgid, 0u, "saved gid" + at);
}

class RealIdentityTest : public testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so nothing is forked without root.
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to switch identities";
        }
    }
};

TEST_F(RealIdentityTest, ScopeRunsAsRootAndRestoresTheUser)
{
    EXPECT_EQ(InChild([](Report& report) {
                  BecomeUser(report);
                  // A failed switch skips the block and its checks with it; without this flag the
                  // report would stay empty and the test would pass.
                  bool ran = false;
                  IF_RUN_AS(0, 0) {
                      ran = true;
                      const AllIds inside = ReadIds();
                      report.ExpectEq(inside.euid, 0u, "effective uid inside");
                      report.ExpectEq(inside.egid, 0u, "effective gid inside");
                      report.ExpectEq(inside.ruid, 0u, "real uid inside");
                      report.ExpectEq(inside.suid, 0u, "saved uid inside");
                  }
                  report.Expect(ran, "block did not run");
                  ExpectUserAgain(report, "after the scope");
              }),
              "");
}

TEST_F(RealIdentityTest, ScopeKeepingTheUserRestoresTheGroup)
{
    EXPECT_EQ(InChild([](Report& report) {
                  BecomeUser(report);
                  bool ran = false;
                  // The uid stays 4242 inside, so closing has to regain root first: 4343 is by
                  // then neither the real, effective nor saved gid, and an ordinary user can't go
                  // back to it.
                  IF_RUN_AS(-1, 0) {
                      ran = true;
                      const AllIds inside = ReadIds();
                      report.ExpectEq(inside.euid, kUserId, "effective uid inside");
                      report.ExpectEq(inside.egid, 0u, "effective gid inside");
                  }
                  report.Expect(ran, "block did not run");
                  ExpectUserAgain(report, "after the scope");
              }),
              "");
}

// A request switches the process to its user and leaves it so, also after
// the scope "list" opens around the file listing.
struct RequestCase {
    const char* name;
    const char* method;
    const char* param;
    const char* sharePath;
};

std::ostream& operator<<(std::ostream& out, const RequestCase& c)
{
    return out << c.name;
}

// No none.jpg is created in the share, so "info" asks for a missing file, while "list" names a
// folder that exists.
const RequestCase kRequestCases[] = {
    {"Info", "info", "path", "/photo/none.jpg"},
    {"List", "list", "share", "/photo"},
};

// Takes the root check from its base. WithParamInterface adds only the parameter, as TestWithParam
// would bring in a second testing::Test.
class RequestIdentityTest : public RealIdentityTest,
                            public testing::WithParamInterface<RequestCase> {};

TEST_P(RequestIdentityTest, LeavesTheLoggedInUsersIdentity)
{
    const RequestCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string share = dir.MakeDir("photo");

    EXPECT_EQ(InChild([&](Report& report) {
                  Json::Value access;
                  access["photo"] = "rw";
                  Json::Value user;
                  user["name"] = "alice";
                  user["uid"] = static_cast<Json::UInt>(kUserId);
                  user["gid"] = static_cast<Json::UInt>(kGroupId);
                  user["access"] = access;
                  Json::Value config;
                  config["shares"].append(testsupport::Share("photo", share));
                  config["users"].append(user);

                  // Built inside the child, so the switch made by the call never touches the test
                  // process.
                  testsupport::ModuleHost host(config);
                  Json::Value params;
                  params[c.param] = testsupport::Hex(c.sharePath);
                  const VORNA::APIResponse response = host.Call(c.method, params, "alice");

                  report.Expect(response.IsAnswered(), "no answer");
                  // Only "list" has to succeed, as its identity check is meant to follow a real
                  // listing; for "info" an answer of either kind will do.
                  if (std::string(c.method) == "list") {
                      report.Expect(response.IsSuccess(),
                                    "list failed with " + std::to_string(response.ErrorCode()));
                  }
                  // The child began with root's ids and never called BecomeUser, so 4242 and 4343
                  // can only come from the request.
                  ExpectUserAgain(report, "after the request");
              }),
              "");
}

INSTANTIATE_TEST_SUITE_P(Rows, RequestIdentityTest, testing::ValuesIn(kRequestCases),
                         [](const testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
