// Where a worker's call processes come from, the server started for real
// with one worker: its call-process factory is started at the worker's
// first contained call, not before, and ended once the worker has no call
// process left and no call came for call_process_idle_seconds; the next
// call starts it again.
#include "support/server_harness.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using serversupport::HttpReply;
using serversupport::ServerHarness;

const char kModuleApi[] = "api=VORNA.Core.ZuvavAzoduz&version=1";

// The children of parent, each with its real user id.
std::vector<std::pair<pid_t, uid_t>> ChildrenOf(pid_t parent)
{
    std::vector<std::pair<pid_t, uid_t>> children;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    for (const dirent* entry; proc && (entry = readdir(proc.get())) != nullptr;) {
        const pid_t pid = std::atoi(entry->d_name);
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        pid_t ppid = -1;
        long uid = -1;
        bool zombie = false;
        for (std::string line; pid > 0 && std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) {
                ppid = std::atoi(line.c_str() + 5);
            } else if (line.rfind("Uid:", 0) == 0) {
                uid = std::atol(line.c_str() + 4);
            } else if (line.rfind("State:", 0) == 0) {
                zombie = line.find('Z') != std::string::npos;
            }
        }
        if (ppid == parent && uid >= 0 && !zombie) {
            children.emplace_back(pid, static_cast<uid_t>(uid));
        }
    }
    return children;
}

// The children of parent that run as root: of a worker that has served
// only calls kept for users, its factory.
std::vector<pid_t> RootChildrenOf(pid_t parent)
{
    std::vector<pid_t> root;
    for (const auto& child : ChildrenOf(parent)) {
        if (child.second == 0) {
            root.push_back(child.first);
        }
    }
    return root;
}

TEST(CallFactoryTest, IsStartedAtTheFirstCallAndEndedWhenCallsStop)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the server needs root";
    }
    ServerHarness::Options options;
    options.workers = 1;
    options.hostMembers["call_process_idle_seconds"] = 1;
    ServerHarness server(options);
    const std::string token = server.Login("alice");
    ASSERT_FALSE(token.empty());
    const std::vector<pid_t> workers = server.Workers();
    ASSERT_EQ(workers.size(), 1u);
    const pid_t worker = workers[0];
    EXPECT_TRUE(ChildrenOf(worker).empty()) << "no call yet, no factory";

    const std::string info =
        std::string(kModuleApi) + "&method=info&path=" + ServerHarness::PictureHex("alice");
    const HttpReply first = server.Call(token, info);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_NE(first.body.find(ServerHarness::Marker("alice")), std::string::npos) << first.body;
    const std::vector<pid_t> factory = RootChildrenOf(worker);
    ASSERT_EQ(factory.size(), 1u) << "the factory, started for the call";
    EXPECT_EQ(ChildrenOf(worker).size(), 2u) << "and the process kept for alice";

    // The kept process waits a second for alice's next call, the factory
    // as long for the worker's next call; both end then.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = ChildrenOf(worker).empty();
    }
    EXPECT_TRUE(ended) << "the factory ended once calls stopped";

    const HttpReply again = server.Call(token, info);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_NE(again.body.find(ServerHarness::Marker("alice")), std::string::npos) << again.body;
    const std::vector<pid_t> restarted = RootChildrenOf(worker);
    ASSERT_EQ(restarted.size(), 1u) << "started again for the next call";
    EXPECT_NE(restarted[0], factory[0]);
    EXPECT_EQ(server.StopMaster(15), 0) << server.ServerLog();
}

}  // namespace
