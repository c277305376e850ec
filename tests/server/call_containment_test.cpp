// What a call process may do to the worker that asked for its call, the
// server started for real with one worker: hand back a descriptor that
// would keep a read waiting (refused at once, and the worker serves on), or
// start a process that outlives its call (refused; nothing of it is left
// after the call, nor after the server's stop).
#include "support/server_harness.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using serversupport::HttpReply;
using serversupport::ServerHarness;

const char kModuleApi[] = "api=VORNA.Core.ZuvavAzoduz&version=1";
const char kTestApi[] = "api=VORNA.Test.Scripted&version=1";

// The default call_limits: a call that takes longer is ended.
const double kWallSeconds = 5;

class CallContainmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServerHarness::Options options;
        options.workers = 1;
        server = std::make_unique<ServerHarness>(options);
        token = server->Login("alice");
        ASSERT_FALSE(token.empty());
    }

    // The user's next call is served by the one worker.
    void ExpectTheWorkerServes() const
    {
        const HttpReply next = server->Call(token, std::string(kModuleApi) + "&method=info&path=" +
                                                       ServerHarness::PictureHex("alice"));
        EXPECT_EQ(next.status, 200);
        EXPECT_NE(next.body.find(ServerHarness::Marker("alice")), std::string::npos) << next.body;
    }

    std::unique_ptr<ServerHarness> server;
    std::string token;
};

class HandedBackTest : public CallContainmentTest, public ::testing::WithParamInterface<const char*> {};

// The call process keeps the other end, so a read would wait for good.
TEST_P(HandedBackTest, AnswersUnknownErrorWithinTheDeadlineAndTheWorkerServesOn)
{
    const std::string kind = GetParam();
    const std::string fifo = server->Dir() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
    const auto start = std::chrono::steady_clock::now();
    const HttpReply reply = server->Call(token, std::string(kTestApi) + "&method=hand_back&kind=" +
                                                    kind + "&text=abc&path=" + fifo);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(serversupport::ErrorCode(reply), 100) << reply.body;
    EXPECT_LT(took.count(), kWallSeconds);
    EXPECT_NE(server->ServerLog().find("hand_back for user alice gave no answer: it handed back"),
              std::string::npos)
        << server->ServerLog();
    ExpectTheWorkerServes();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HandedBackTest, ::testing::Values("pipe", "socket", "fifo", "memory"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// A sealed memory file is served, to its end.
TEST_F(CallContainmentTest, ASealedMemoryFileIsServed)
{
    const HttpReply reply =
        server->Call(token, std::string(kTestApi) + "&method=hand_back&kind=sealed&text=sealed%20bytes");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "text/plain");
    EXPECT_EQ(reply.body, "sealed bytes");
    ExpectTheWorkerServes();
}

// The processes, zombies left out, named mark.
std::vector<pid_t> ProcessesNamed(const std::string& mark)
{
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    for (const dirent* entry; proc && (entry = readdir(proc.get())) != nullptr;) {
        const pid_t pid = std::atoi(entry->d_name);
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string ignored;
        std::string name;
        std::string state;
        if (pid > 0 && stat >> ignored >> name >> state && name == "(" + mark + ")" && state != "Z") {
            found.push_back(pid);
        }
    }
    return found;
}

// A fork whose child leaves the call process's group and session and forks
// again: refused, and nothing is left of the call, neither while the server
// serves nor after its stop.
TEST_F(CallContainmentTest, AProcessThatLeavesItsSessionIsRefusedAndNothingOutlivesTheServer)
{
    const std::string mark = "zv-" + std::to_string(getpid());
    const HttpReply reply =
        server->Call(token, std::string(kTestApi) + "&method=new_process&how=escape&mark=" + mark);
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.Json()["data"]["refused"].asBool()) << reply.body;
    ExpectTheWorkerServes();
    EXPECT_EQ(server->StopMaster(15), 0) << server->ServerLog();
    std::vector<pid_t> left = ProcessesNamed(mark);
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = ProcessesNamed(mark);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " left after the stop, the first " << left[0];
    for (const pid_t pid : left) {
        (void)kill(pid, SIGKILL);
    }
}

}  // namespace
