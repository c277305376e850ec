// The control group of each call process, on a machine with cgroup v2 (and
// cgroup.kill) as root: the test moves itself into a scratch group below its
// own, marked delegated as systemd marks a unit's with Delegate=, before the
// first call process is forked, and leaves and removes it at the end.
// Elsewhere every test skips itself.
#include "support/test_host.h"

#include "refhost/startup/host_startup.h"
#include "refhost/api/module_loader.h"
#include "refhost/config/host_config.h"
#include "refhost/contain/call_pool.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

const uid_t kAliceUid = 48313;

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text << std::flush;
}

// This process's group in the v2 hierarchy, as /proc names it.
std::string OwnGroup(pid_t pid)
{
    std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (line.compare(0, 3, "0::") == 0) {
            return line.substr(3);
        }
    }
    return "";
}

// The scratch group, for the whole test program.
class ScratchGroup : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::string own = OwnGroup(getpid());
        for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            const std::string folder = mount + (own == "/" ? "" : own);
            if (geteuid() == 0 && !own.empty() &&
                access((folder + "/cgroup.procs").c_str(), W_OK) == 0 &&
                access((folder + "/cgroup.controllers").c_str(), F_OK) == 0) {
                origin_ = folder;
                break;
            }
        }
        if (origin_.empty()) {
            return;
        }
        const std::string scratch = origin_ + "/zuvav-test-" + std::to_string(getpid());
        if (mkdir(scratch.c_str(), 0755) != 0) {
            return;
        }
        if (access((scratch + "/cgroup.kill").c_str(), W_OK) != 0 ||
            setxattr(scratch.c_str(), "trusted.delegate", "1", 1, 0) != 0) {
            (void)rmdir(scratch.c_str());
            return;
        }
        WriteFile(scratch + "/cgroup.procs", "0");
        if (OwnGroup(getpid()).find("/zuvav-test-") == std::string::npos) {
            (void)rmdir(scratch.c_str());
            return;
        }
        scratch_ = scratch;
    }

    void TearDown() override
    {
        if (!scratch_.empty()) {
            WriteFile(origin_ + "/cgroup.procs", "0");
            (void)rmdir(scratch_.c_str());
        }
    }

    static std::string origin_;
    static std::string scratch_;
};
std::string ScratchGroup::origin_;
std::string ScratchGroup::scratch_;

const ::testing::Environment* const gScratch = ::testing::AddGlobalTestEnvironment(new ScratchGroup);

class CallCgroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ScratchGroup::scratch_.empty()) {
            GTEST_SKIP() << "no cgroup v2 with cgroup.kill that this test may write, or not root";
        }
        Json::Value config;
        config["users"].append(testsupport::UserWithIds("alice", kAliceUid, kAliceUid, Json::Value()));
        // No process made ahead for one call: it would outlive the test's group.
        config["root_methods"] = Json::Value(Json::arrayValue);
        refhost::StartHost(
            refhost::ParseHostConfig(Json::writeString(Json::StreamWriterBuilder(), config), "test"));
        scripted_ = std::make_unique<refhost::LoadedModule>(ZUVAV_SCRIPTED_MODULE_PATH);
    }

    void TearDown() override
    {
        testsupport::TestCallPool().EndKeptProcesses();
        scripted_.reset();
    }

    static Json::Value Call(const std::string& method)
    {
        refhost::CallRequest call;
        call.api = "VORNA.Test.Scripted";
        call.version = 1;
        call.method = method;
        call.user = "alice";
        return testsupport::TestCallPool().Run(call).Document();
    }

    std::unique_ptr<refhost::LoadedModule> scripted_;
};

// Whatever is in a call process's group when the process is ended ends
// with it, and the group goes.
TEST_F(CallCgroupTest, ACallProcessHasAGroupOfItsOwnThatEndsWithIt)
{
    const Json::Value who = Call("whoami");
    ASSERT_TRUE(who["success"].asBool()) << who.toStyledString();
    const pid_t kept = who["data"]["pid"].asInt();
    const std::string group = "/call-" + std::to_string(kept);
    EXPECT_EQ(OwnGroup(kept), OwnGroup(getpid()) + group);
    const std::string folder = ScratchGroup::scratch_ + group;

    // A process of the group that is not of the call process's group or
    // session, as one that left them would be.
    const pid_t stray = fork();
    if (stray == 0) {
        (void)setsid();
        for (;;) {
            pause();
        }
    }
    ASSERT_GT(stray, 0);
    WriteFile(folder + "/cgroup.procs", std::to_string(stray));
    EXPECT_EQ(OwnGroup(stray), OwnGroup(kept));

    testsupport::TestCallPool().EndKeptProcesses();
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 100 && (reaped = waitpid(stray, &status, WNOHANG)) == 0; ++i) {
        usleep(50000);
    }
    if (reaped == 0) {
        ADD_FAILURE() << "the stray process outlived the call process";
        (void)kill(stray, SIGKILL);
        (void)waitpid(stray, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (int i = 0; i < 100 && access(folder.c_str(), F_OK) == 0; ++i) {
        usleep(50000);
        testsupport::TestCallPool().Tend();
    }
    EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder << " is still there";
}

}  // namespace
