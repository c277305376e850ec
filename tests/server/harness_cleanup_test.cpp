// Whatever way a test that starts the web server ends, none of the
// processes it started is left: not lighttpd, not vorna-webapid, not its
// workers, not their call processes.
#include "support/child_group.h"
#include "support/server_harness.h"
#include "support/test_host.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using serversupport::ServerHarness;

enum class Ending { kSetUpFails, kHarnessEnds, kTestProgramKilled };

struct EndingCase {
    const char* name;
    Ending ending;
};

// The processes left that mention folder, after waiting up to seconds for
// them to go.
std::vector<pid_t> LeftAfter(const std::string& folder, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<pid_t> left = testsupport::ProcessesMentioning(folder);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = testsupport::ProcessesMentioning(folder);
    }
    return left;
}

// A call that sleeps for long in a call process below a worker, so that
// every kind of process is there when the test ends. The thread's request
// ends when the web server does.
std::thread CallInFlight(const ServerHarness& server)
{
    const int port = server.Port();
    const std::string cookie = server.CookieHeader(server.Login("alice"));
    std::thread call([port, cookie] {
        serversupport::SendHttp(port, "GET",
                                "/webapi/entry.cgi?api=VORNA.Test.Scripted&version=1"
                                "&method=sleep&seconds=30",
                                {cookie});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return call;
}

class HarnessCleanupTest : public ::testing::TestWithParam<EndingCase> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the web server is started as root";
        }
        const char* old = std::getenv("TMPDIR");
        oldTmpdir_ = old != nullptr ? old : "";
        hadTmpdir_ = old != nullptr;
        // Every folder of the harness, and so every command line of its
        // processes, lies below this one.
        setenv("TMPDIR", base_.Path().c_str(), 1);
    }

    void TearDown() override
    {
        if (hadTmpdir_) {
            setenv("TMPDIR", oldTmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    testsupport::TempDir base_;
    std::string oldTmpdir_;
    bool hadTmpdir_ = false;
};

TEST_P(HarnessCleanupTest, LeavesNoProcess)
{
    switch (GetParam().ending) {
    case Ending::kSetUpFails: {
        ServerHarness::Options options;
        options.serverMembers["no_such_member"] = 1;  // the master refuses the configuration
        EXPECT_THROW(ServerHarness harness(options), std::runtime_error);
        break;
    }
    case Ending::kHarnessEnds: {
        std::thread call;
        {
            ServerHarness server;
            call = CallInFlight(server);
            EXPECT_GE(testsupport::ProcessesMentioning(base_.Path()).size(), 4u)
                << "lighttpd, the master, a worker and a call process";
        }
        call.join();
        break;
    }
    case Ending::kTestProgramKilled: {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            try {
                ServerHarness server;
                CallInFlight(server).detach();
                (void)!write(ready[1], "1", 1);
                raise(SIGKILL);  // no destructor, no exit handler runs
            } catch (...) {
            }
            _exit(1);
        }
        close(ready[1]);
        char byte = 0;
        const bool started = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        waitpid(child, nullptr, 0);
        ASSERT_TRUE(started) << "the server did not start in the child";
        break;
    }
    }
    EXPECT_EQ(LeftAfter(base_.Path(), 20), std::vector<pid_t>());
}

INSTANTIATE_TEST_SUITE_P(Endings, HarnessCleanupTest,
                         ::testing::Values(EndingCase{"SetUpFails", Ending::kSetUpFails},
                                           EndingCase{"HarnessEnds", Ending::kHarnessEnds},
                                           EndingCase{"TestProgramKilled",
                                                      Ending::kTestProgramKilled}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
