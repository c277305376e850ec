// Contained calls: scripted methods that crash, spin, sleep, exit without an
// answer or hog memory are each answered with 100 and one log line naming
// API, method, user and cause; the call process runs within the
// configuration's limits under the login user's identity for good (as root);
// the caller's identity never changes.
#include "refhost/identity/identity.h"
#include "support/child_group.h"
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "refhost/contain/call_pool.h"
#include "refhost/contain/child_setup.h"
#include "refhost/contain/made_ahead_memory.h"
#include "refhost/config/host_config.h"
#include "refhost/startup/host_startup.h"
#include "refhost/text/json_output.h"
#include "refhost/api/module_loader.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {


const char kScripted[] = "VORNA.Test.Scripted";

// Ids no account has; as root, "alice" runs with them.
const uid_t kAliceUid = 48213;
const gid_t kAliceGid = 48214;
const gid_t kAliceExtraGroup = 48215;

bool IsRoot()
{
    return geteuid() == 0;
}

Json::Value Alice()
{
    if (!IsRoot()) {
        return testsupport::SelfUser("alice", Json::Value());
    }
    Json::Value user;
    user["name"] = "alice";
    user["uid"] = kAliceUid;
    user["gid"] = kAliceGid;
    user["groups"].append(kAliceExtraGroup);
    return user;
}

std::vector<std::string> ErrorLines()
{
    std::vector<std::string> lines;
    for (const testsupport::LogLine& line : testsupport::LogLines()) {
        if (line.priority == LOG_ERR) {
            lines.push_back(line.text);
        }
    }
    return lines;
}

// The host with the scripted module loaded, started with the limits and
// root methods a test gives.
class ContainedCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Start(Json::Value());
        scripted_ = std::make_unique<refhost::LoadedModule>(ZUVAV_SCRIPTED_MODULE_PATH);
    }
    static void TearDownTestSuite() { scripted_.reset(); }

    void SetUp() override { testsupport::ClearLog(); }

    // The scripted module's methods named, as the configuration lists the
    // methods whose calls may regain root.
    static Json::Value ScriptedMethods(std::initializer_list<const char*> methods)
    {
        Json::Value list(Json::arrayValue);
        for (const char* method : methods) {
            Json::Value name;
            name["api"] = kScripted;
            name["version"] = 1;
            name["method"] = method;
            list.append(name);
        }
        return list;
    }

    static void Start(const Json::Value& limits, const Json::Value& rootMethods = Json::Value(),
                      bool keep = true)
    {
        Json::Value config;
        config["keep_call_processes"] = keep;
        config["users"].append(Alice());
        if (!limits.isNull()) {
            config["call_limits"] = limits;
        }
        if (!rootMethods.isNull()) {
            config["root_methods"] = rootMethods;
        }
        refhost::StartHost(
            refhost::ParseHostConfig(Json::writeString(Json::StreamWriterBuilder(), config), "test"));
    }

    // One contained call as alice; the caller's identity must be as before.
    static Json::Value Call(const std::string& method, Json::Value params = Json::Value(),
                            refhost::UniqueFd* file = nullptr)
    {
        refhost::CallRequest call;
        call.api = kScripted;
        call.version = 1;
        call.method = method;
        call.params = params.isNull() ? Json::Value(Json::objectValue) : params;
        call.user = "alice";
        call.sessionId = "test-session";
        const refhost::ProcessCredentials before = refhost::CurrentCredentials();
        Json::Value reply = testsupport::TestCallPool().Run(call, file).Document();
        EXPECT_TRUE(refhost::CurrentCredentials() == before) << "the caller's identity changed";
        return reply;
    }

    static std::unique_ptr<refhost::LoadedModule> scripted_;
};
std::unique_ptr<refhost::LoadedModule> ContainedCallTest::scripted_;

struct NoAnswerCase {
    const char* name;
    const char* method;
    const char* limits;  // call_limits as JSON text
    const char* cause;   // what the log line must end with
};

void PrintTo(const NoAnswerCase& c, std::ostream* out)
{
    *out << c.name;
}

class NoAnswerTest : public ContainedCallTest, public ::testing::WithParamInterface<NoAnswerCase> {};

TEST_P(NoAnswerTest, AnswersUnknownErrorAndLogsTheCauseOnce)
{
    const NoAnswerCase& c = GetParam();
    if (std::string(c.method) == "hog" && refhost::kAddressSpaceLimitLifted) {
        GTEST_SKIP() << "the sanitized build sets no address-space limit";
    }
    Json::Value limits;
    ASSERT_TRUE(testsupport::ParseJson(c.limits, limits));
    Start(limits);

    const Json::Value reply = Call(c.method);
    EXPECT_EQ(refhost::WriteJson(reply), R"({"error":{"code":100},"success":false})");

    const std::vector<std::string> lines = ErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected =
        std::string("Call VORNA.Test.Scripted 1 ") + c.method + " for user alice gave no answer: ";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
#if !defined(ZUVAV_SANITIZED)
    // The sanitizers end a crashing process with their own report and exit
    // status instead of the signal.
    EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
#endif
}

// A wall-clock limit that is not the case's cause lies far off: a loaded
// machine that gives the call a small share of a core must not reach it
// before the crash or the CPU limit.
const NoAnswerCase kNoAnswers[] = {
    {"Crash", "crash", R"({"wall_seconds": 60})", "killed by signal 11 (Segmentation fault)"},
    {"Runaway", "spin", R"({"cpu_seconds": 1, "wall_seconds": 120})", "CPU time limit of 1 s"},
    {"Sleeper", "sleep", R"({"wall_seconds": 0.5})", "wall-clock limit of 0.5"},
    {"SilentExit", "silent_exit", "{}", "exited with status 0 without an answer"},
    // A status is no cause: the module's own is not taken for the host's.
    {"ModuleExitStatus", "exit_121", "{}", "exited with status 121 without an answer"},
    {"MemoryHog", "hog", R"({"address_space_mib": 256})", "address-space limit of 256 MiB"},
};

INSTANTIATE_TEST_SUITE_P(Scripted, NoAnswerTest, ::testing::ValuesIn(kNoAnswers),
                         [](const ::testing::TestParamInfo<NoAnswerCase>& info) {
                             return std::string(info.param.name);
                         });

// The limits the call process runs with are the configuration's.
TEST_F(ContainedCallTest, LimitsComeFromTheConfiguration)
{
    struct Case {
        const char* limits;
        Json::UInt64 cpu, addressSpace;
        const char* core;
    };
    const Case cases[] = {
        {"{}", 2, 1024ull << 20, "0"},
        {R"({"cpu_seconds": 7, "address_space_mib": 300, "core_dumps": true, "wall_seconds": 9})",
         7, 300ull << 20, "unlimited"},
    };
    for (const Case& c : cases) {
        Json::Value limits;
        ASSERT_TRUE(testsupport::ParseJson(c.limits, limits));
        Start(limits);
        const Json::Value reply = Call("identity");
        ASSERT_TRUE(reply["success"].asBool()) << refhost::WriteJson(reply);
        const Json::Value& data = reply["data"];
        // A kept call process gets the allowance on top of the whole
        // seconds it has used.
        EXPECT_GE(data["cpu_seconds"].asUInt64(), c.cpu) << c.limits;
        EXPECT_LE(data["cpu_seconds"].asUInt64(), c.cpu + 1) << c.limits;
        if (refhost::kAddressSpaceLimitLifted) {
            EXPECT_EQ(data["address_space_bytes"].asString(), "unlimited");
        } else {
            EXPECT_EQ(data["address_space_bytes"].asUInt64(), c.addressSpace) << c.limits;
        }
        EXPECT_EQ(data["core_bytes"].asString(), c.core) << c.limits;
    }
    EXPECT_TRUE(ErrorLines().empty());
}

// A method that need not regain root runs with every id the user's, the
// user's groups and no new privileges; root is out of its reach, and the
// module's own switch to the user changes nothing.
TEST_F(ContainedCallTest, DroppedCallCannotRegainRoot)
{
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    Start(Json::Value());
    const Json::Value reply = Call("identity");
    ASSERT_TRUE(reply["success"].asBool()) << refhost::WriteJson(reply);
    const Json::Value& data = reply["data"];
    for (const char* id : {"ruid", "euid", "suid"}) {
        EXPECT_EQ(data[id].asUInt(), kAliceUid) << id;
    }
    for (const char* id : {"rgid", "egid", "sgid"}) {
        EXPECT_EQ(data[id].asUInt(), kAliceGid) << id;
    }
    ASSERT_EQ(data["groups"].size(), 2u);
    EXPECT_EQ(data["groups"][0].asUInt(), kAliceGid);
    EXPECT_EQ(data["groups"][1].asUInt(), kAliceExtraGroup);
    EXPECT_EQ(data["no_new_privs"].asInt(), 1);
    EXPECT_EQ(data["set_eugid"].asString(), "ok");
    EXPECT_FALSE(data["euid_changed_by_set_eugid"].asBool());
    EXPECT_FALSE(data["regained_root"].asBool());
}

// Which methods keep the means to regain root is the configuration's to say.
TEST_F(ContainedCallTest, RootMethodsComeFromTheConfiguration)
{
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    const Json::Value rootMethods = ScriptedMethods({"identity"});
    Start(Json::Value(), rootMethods);
    const Json::Value reply = Call("identity");
    ASSERT_TRUE(reply["success"].asBool());
    // The module switched only the effective ids; the saved one is root's.
    EXPECT_EQ(reply["data"]["euid"].asUInt(), kAliceUid);
    EXPECT_EQ(reply["data"]["suid"].asUInt(), 0u);
    EXPECT_TRUE(reply["data"]["regained_root"].asBool());
    EXPECT_EQ(reply["data"]["no_new_privs"].asInt(), 1);
}

// The user's call process serves call after call; one that dies is
// replaced on the next call.
// The children of this process.
std::set<pid_t> Children()
{
    std::set<pid_t> children;
    std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid; in >> pid;) {
        children.insert(pid);
    }
    return children;
}

// Whether pid names a process at all, a zombie included.
bool Exists(pid_t pid)
{
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// Whether pid has ended (a zombie not yet reaped, or gone), waiting up to
// five seconds for it: a call process is ended by a signal after its reply.
bool HasEnded(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string ignored;
        std::string state;
        // pid, (name) and the state; the test's call processes' names hold
        // no blank.
        if (!(in >> ignored >> ignored >> state) || state == "Z") {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// The one child forked by tending the call processes.
pid_t ForkedByTending()
{
    const std::set<pid_t> before = Children();
    testsupport::TestCallPool().Tend();
    std::vector<pid_t> forked;
    for (const pid_t pid : Children()) {
        if (before.count(pid) == 0) {
            forked.push_back(pid);
        }
    }
    return forked.size() == 1 ? forked[0] : -1;
}

// A pool holds each process it made in one state at a time: the one kept
// for the user waits ready between its calls, the one made ahead for a
// method that may regain root waits ready for its one call, and one that
// served its one call is ending until it is reaped.
TEST_F(ContainedCallTest, APoolCountsEachOfItsProcessesInItsState)
{
    const Json::Value rootMethods = ScriptedMethods({"identity"});
    Start(Json::Value(), rootMethods);
    refhost::CallPool pool;  // of its own, counted from nothing
    using State = refhost::CallProcessState;
    const auto in = [&pool](State state) { return pool.counters().inState[static_cast<std::size_t>(state)]; };
    const auto request = [](const char* method) {
        refhost::CallRequest call;
        call.api = kScripted;
        call.version = 1;
        call.method = method;
        call.user = "alice";
        return call;
    };

    ASSERT_TRUE(pool.Run(request("whoami")).success);
    EXPECT_EQ(in(State::Ready), 1u) << "kept for alice";
    pool.Tend();
    EXPECT_EQ(in(State::Ready), 1u) << "none made ahead before a call that needs one came";

    ASSERT_TRUE(pool.Run(request("identity")).success);
    // Ending, or gone already when it had ended by the time its reply was
    // whole.
    EXPECT_EQ(in(State::Ending) + pool.counters().ended, 1u) << "it served its one call";
    EXPECT_EQ(in(State::Ready), 2u) << "the kept one, and the next made ahead";
    EXPECT_EQ(pool.counters().started, 3u);
    EXPECT_EQ(pool.counters().calls, 2u);
    for (int i = 0; i < 1000 && in(State::Ending) != 0; ++i) {
        usleep(10000);
        pool.Tend();
    }
    EXPECT_EQ(in(State::Ending), 0u) << "reaped by tending";
    EXPECT_EQ(pool.counters().ended, 1u);

    pool.EndKeptProcesses();
    EXPECT_EQ(in(State::Ready), 1u) << "only the one made ahead";
    EXPECT_EQ(pool.counters().ended, 2u);
    EXPECT_EQ(in(State::Starting) + in(State::Serving), 0u);
}

// A method that may regain root is served by a call process forked ahead
// of the call, with the call's limits, that serves that one call and ends;
// the next one is forked while a call is served, and one forked under an
// older configuration is not used.
TEST_F(ContainedCallTest, RootMethodCallsGetASpareProcessForkedAheadForOneCall)
{
    const Json::Value rootMethods = ScriptedMethods({"identity"});
    Json::Value limits;
    limits["cpu_seconds"] = 3;
    Start(limits, rootMethods);

    // Such calls came: the one waiting from before was made for another
    // configuration, so tending makes the next anew.
    ASSERT_TRUE(Call("identity")["success"].asBool());
    Start(limits, rootMethods);
    const pid_t spare = ForkedByTending();
    ASSERT_GT(spare, 0);
    std::set<pid_t> before = Children();
    const Json::Value first = Call("identity");
    ASSERT_TRUE(first["success"].asBool());
    EXPECT_EQ(first["data"]["pid"].asInt(), spare);
    EXPECT_EQ(first["data"]["cpu_seconds"].asUInt64(), 3u);
    EXPECT_TRUE(HasEnded(spare)) << "it served its one call and was ended";

    const Json::Value second = Call("identity");
    ASSERT_TRUE(second["success"].asBool());
    const pid_t secondPid = second["data"]["pid"].asInt();
    EXPECT_NE(secondPid, spare);
    EXPECT_EQ(before.count(secondPid), 0u) << "forked while the first call was served";
    EXPECT_EQ(second["data"]["cpu_seconds"].asUInt64(), 3u);
    EXPECT_TRUE(HasEnded(secondPid));

    // Their reaping waited for the serving loop's tending, which has no
    // spare to fork: the next one is waiting already.
    testsupport::TestCallPool().Tend();
    EXPECT_FALSE(Exists(spare)) << "reaped";
    EXPECT_FALSE(Exists(secondPid)) << "reaped";
    std::vector<pid_t> waiting;
    for (const pid_t pid : Children()) {
        if (before.count(pid) == 0) {
            waiting.push_back(pid);
        }
    }
    ASSERT_EQ(waiting.size(), 1u);

    Start(limits, rootMethods);
    const Json::Value third = Call("identity");
    ASSERT_TRUE(third["success"].asBool());
    EXPECT_NE(third["data"]["pid"].asInt(), waiting[0]);
    EXPECT_FALSE(Exists(waiting[0])) << "the spare of the older configuration was ended and reaped";
}

TEST_F(ContainedCallTest, IdleKeptProcessEndsAndADeadOneIsReapedAtOnce)
{
    Json::Value config;
    config["users"].append(Alice());
    config["root_methods"] = Json::Value(Json::arrayValue);
    config["call_process_idle_seconds"] = 0.3;
    refhost::StartHost(
        refhost::ParseHostConfig(Json::writeString(Json::StreamWriterBuilder(), config), "test"));

    const pid_t idle = Call("identity")["data"]["pid"].asInt();
    ASSERT_GT(idle, 0);
    const int wait = testsupport::TestCallPool().Tend();
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 301);
    EXPECT_TRUE(Exists(idle));
    usleep(350 * 1000);
    EXPECT_EQ(testsupport::TestCallPool().Tend(), -1) << "none is kept any more";
    EXPECT_FALSE(Exists(idle));

    const pid_t killed = Call("identity")["data"]["pid"].asInt();
    ASSERT_GT(killed, 0);
    EXPECT_NE(killed, idle);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    pollfd watch = {testsupport::TestCallPool().WatchFd(), POLLIN, 0};
    EXPECT_EQ(poll(&watch, 1, 5000), 1) << "the watch tells of the end";
    testsupport::TestCallPool().Tend();
    EXPECT_FALSE(Exists(killed)) << "not left a zombie";
    EXPECT_EQ(poll(&watch, 1, 0), 0) << "nothing more to tell";
}

// One is made ahead only while calls that need one come: none before the
// first, and the one waiting ends once they stop for the idle time.
TEST_F(ContainedCallTest, ASpareIsMadeAheadOnlyWhileCallsNeedOne)
{
    Json::Value config;
    config["users"].append(Alice());
    config["root_methods"][0]["api"] = kScripted;
    config["root_methods"][0]["version"] = 1;
    config["root_methods"][0]["method"] = "identity";
    config["call_process_idle_seconds"] = 0.5;
    refhost::StartHost(
        refhost::ParseHostConfig(Json::writeString(Json::StreamWriterBuilder(), config), "test"));
    refhost::CallPool pool;  // of its own, which has served no call yet
    using State = refhost::CallProcessState;
    const auto ready = [&pool] { return pool.counters().inState[static_cast<std::size_t>(State::Ready)]; };
    refhost::CallRequest call;
    call.api = kScripted;
    call.version = 1;
    call.method = "identity";
    call.user = "alice";

    EXPECT_EQ(pool.Tend(), -1);
    EXPECT_EQ(ready(), 0u) << "no call that needs one came yet";
    ASSERT_TRUE(pool.Run(call).success);
    const int wait = pool.Tend();
    EXPECT_EQ(ready(), 1u) << "the next one made ahead";
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 501) << "tending comes back when it has waited long enough";
    usleep(550 * 1000);
    EXPECT_EQ(pool.Tend(), -1) << "none waits any more";
    EXPECT_EQ(ready(), 0u) << "ended after the idle time";
    for (int i = 0; i < 500 && pool.counters().inState[static_cast<std::size_t>(State::Ending)] != 0; ++i) {
        usleep(10000);
        pool.Tend();
    }
    EXPECT_EQ(ready(), 0u) << "and not made again";

    ASSERT_TRUE(pool.Run(call).success);
    pool.Tend();
    EXPECT_EQ(ready(), 1u) << "made ahead again once such a call came";
}

// What a spare makes ready follows the anonymous memory the calls before
// it used, not the pages of code each maps before its call: calls that
// touch little heap keep it small, and one that fills a lot raises it.
TEST_F(ContainedCallTest, ASparesReadyMemoryFollowsTheHeapItsCallsUsed)
{
    const Json::Value rootMethods = ScriptedMethods({"identity", "mark_memory"});
    Start(Json::Value(), rootMethods);
    const refhost::HostConfig& config = refhost::CurrentHostConfig();
    const std::size_t cap = refhost::MadeAheadMemoryBytes(
        std::numeric_limits<std::size_t>::max(), config.spareCallMemoryMiB, config.callLimits.addressSpaceMiB);
    refhost::CallPool pool;  // of its own, which has learnt nothing yet
    const auto run = [&pool](const char* method, const char* text) {
        refhost::CallRequest call;
        call.api = kScripted;
        call.version = 1;
        call.method = method;
        call.user = "alice";
        call.params["reversed"] = text;
        ASSERT_TRUE(pool.Run(call).success);
        pool.Tend();
    };

    for (int i = 0; i < 12; ++i) {
        run("identity", "");
    }
    EXPECT_LT(pool.counters().madeAheadBytes, std::min<std::size_t>(cap, 16u << 20) / 2)
        << "calls that touch little heap";
    run("mark_memory", "llams");
    run("mark_memory", "llams");
    EXPECT_GE(pool.counters().madeAheadBytes,
              refhost::MadeAheadMemoryBytes(32u << 20, config.spareCallMemoryMiB, config.callLimits.addressSpaceMiB))
        << "calls that filled 32 MiB of heap";
}

// The bytes of code and read-only data of files this process maps, all
// of its libraries'.
std::size_t WholeCodeBytes()
{
    std::ifstream maps("/proc/self/maps");
    std::size_t bytes = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long begin = 0, end = 0, offset = 0, inode = 0;
        char perms[8] = {}, device[16] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu", &begin, &end, perms, &offset, device, &inode) == 6 &&
            inode != 0 && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p') {
            bytes += end - begin;
        }
    }
    return bytes;
}

// A spare maps in ahead of its call the code the calls before it ran, read
// from those that served a call: some, a small part of all the libraries
// hold; and each one read is ended after it, leaving none behind.
TEST_F(ContainedCallTest, ASpareMapsInOnlyTheCodeItsCallsRan)
{
    Start(Json::Value(), ScriptedMethods({"identity"}));
    refhost::CallPool pool;  // of its own, which has learnt nothing yet
    using State = refhost::CallProcessState;
    refhost::CallRequest call;
    call.api = kScripted;
    call.version = 1;
    call.method = "identity";
    call.user = "alice";
    for (int i = 0; i < 4; ++i) {
        const refhost::CallReply reply = pool.Run(call);
        ASSERT_TRUE(reply.success);
        pool.Tend();
    }
    const std::size_t code = pool.counters().madeAheadCodeBytes;
    EXPECT_GT(code, 0u) << "the code the calls ran";
    EXPECT_LT(code, WholeCodeBytes() / 4) << "not the whole of the libraries";
    for (int i = 0; i < 500 && pool.counters().inState[static_cast<std::size_t>(State::Ending)] != 0; ++i) {
        usleep(10000);
        pool.Tend();
    }
    EXPECT_EQ(pool.counters().inState[static_cast<std::size_t>(State::Ending)], 0u)
        << "those read were ended and reaped";
    EXPECT_EQ(pool.counters().inState[static_cast<std::size_t>(State::Ready)], 1u) << "one made ahead";
}

TEST_F(ContainedCallTest, UsersCallProcessIsKeptUntilItDies)
{
    Start(Json::Value());
    const Json::Value first = Call("identity");
    const Json::Value second = Call("identity");
    ASSERT_TRUE(first["success"].asBool() && second["success"].asBool());
    EXPECT_EQ(first["data"]["pid"], second["data"]["pid"]);

    EXPECT_EQ(Call("crash")["error"]["code"].asInt(), 100);
    const Json::Value after = Call("identity");
    ASSERT_TRUE(after["success"].asBool());
    EXPECT_NE(after["data"]["pid"], first["data"]["pid"]);

    // A new configuration gets a new call process.
    Start(Json::Value());
    const Json::Value renewed = Call("identity");
    EXPECT_NE(renewed["data"]["pid"], after["data"]["pid"]);

    // Unless the configuration says otherwise: then every call has its own.
    Json::Value config;
    config["users"].append(Alice());
    config["keep_call_processes"] = false;
    refhost::StartHost(
        refhost::ParseHostConfig(Json::writeString(Json::StreamWriterBuilder(), config), "test"));
    EXPECT_NE(Call("identity")["data"]["pid"], Call("identity")["data"]["pid"]);
}

// A kept call process whose ids are no longer exactly what they were made
// is not used again, and the call that changed them gets no answer.
TEST_F(ContainedCallTest, CallProcessWithChangedIdentityIsReplaced)
{
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    // A user with root's ids keeps a call process with every privilege.
    Json::Value config;
    config["users"].append(testsupport::SelfUser("alice", Json::Value()));
    refhost::StartHost(
        refhost::ParseHostConfig(Json::writeString(Json::StreamWriterBuilder(), config), "test"));
    const Json::Value before = Call("identity");
    ASSERT_TRUE(before["success"].asBool());

    Json::Value ids;
    ids["uid"] = kAliceUid;
    ids["gid"] = kAliceGid;
    EXPECT_EQ(refhost::WriteJson(Call("become", ids)), R"({"error":{"code":100},"success":false})");
    const std::vector<std::string> lines = ErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("become for user alice gave no answer: the call process's identity changed"),
              std::string::npos)
        << lines[0];

    const Json::Value after = Call("identity");
    ASSERT_TRUE(after["success"].asBool());
    EXPECT_NE(after["data"]["pid"], before["data"]["pid"]);
    EXPECT_EQ(after["data"]["euid"].asUInt(), 0u);
}

TEST(RootMethodsTest, BuiltInDefaultIsListOfTheModule)
{
    const refhost::HostConfig config = refhost::ParseHostConfig("{}", "test");
    EXPECT_TRUE(config.MayRegainRoot("VORNA.Core.ZuvavAzoduz", 1, "list"));
    EXPECT_FALSE(config.MayRegainRoot("VORNA.Core.ZuvavAzoduz", 1, "info"));
    EXPECT_FALSE(config.MayRegainRoot("VORNA.Vaultry.List", 2, "list"));
    EXPECT_FALSE(config.MayRegainRoot("VORNA.Core.ZuvavAzoduz", 2, "list"));
}

// A descriptor the call hands back arrives with the reply and reads the
// file the call opened.
// A call process that serves one call sends a success as soon as it is
// written: the answer stands whatever the process does after it, and it is
// ended at once. One that ends before its reply is whole is answered 100;
// so is a kept call process that crashes before its method returns, since
// its reply leaves only then.
struct AfterAnswerCase {
    const char* name;
    const char* serving;  // "spare", "own" (none kept) or "kept"
    const char* method;
    const char* then;     // what answer_then does after its answer
    bool answered;
};

void PrintTo(const AfterAnswerCase& c, std::ostream* out)
{
    *out << c.name;
}

class AfterAnswerTest : public ContainedCallTest,
                        public ::testing::WithParamInterface<AfterAnswerCase> {};

TEST_P(AfterAnswerTest, TheReplyIsFinalOnceWhole)
{
    const AfterAnswerCase& c = GetParam();
    const std::string serving = c.serving;
    Json::Value limits;
    limits["wall_seconds"] = 3;
    const Json::Value rootMethods =
        serving == "spare" ? ScriptedMethods({c.method}) : Json::Value(Json::arrayValue);
    Start(limits, rootMethods, serving != "own");
    testsupport::TestCallPool().Tend();

    Json::Value params;
    params["then"] = c.then;
    const auto start = std::chrono::steady_clock::now();
    const Json::Value reply = Call(c.method, params);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (c.answered) {
        ASSERT_TRUE(reply["success"].asBool()) << refhost::WriteJson(reply);
        EXPECT_LT(took.count(), 1.5) << "held up by what the process did after its answer";
        EXPECT_TRUE(HasEnded(reply["data"]["pid"].asInt()));
        EXPECT_TRUE(ErrorLines().empty());
    } else {
        EXPECT_EQ(refhost::WriteJson(reply), R"({"error":{"code":100},"success":false})");
        EXPECT_EQ(ErrorLines().size(), 1u);
    }
    testsupport::TestCallPool().Tend();
}

const AfterAnswerCase kAfterAnswers[] = {
    {"SpareThenCrashes", "spare", "answer_then", "crash", true},
    {"SpareThenHangs", "spare", "answer_then", "hang", true},
    {"SpareThenExits", "spare", "answer_then", "exit", true},
    {"OwnProcessThenCrashes", "own", "answer_then", "crash", true},
    {"OwnProcessThenHangs", "own", "answer_then", "hang", true},
    {"SpareCrashesBeforeAnswering", "spare", "crash", "", false},
    {"OwnProcessExitsBeforeAnswering", "own", "silent_exit", "", false},
    {"KeptThenCrashes", "kept", "answer_then", "crash", false},
};

INSTANTIATE_TEST_SUITE_P(Scripted, AfterAnswerTest, ::testing::ValuesIn(kAfterAnswers),
                         [](const ::testing::TestParamInfo<AfterAnswerCase>& info) {
                             return std::string(info.param.name);
                         });

// The memory a process made ahead for one call makes ready for its call comes fresh
// from the kernel: nothing of an earlier call is in it.
TEST_F(ContainedCallTest, ASparesReadyMemoryHoldsNothingOfAnEarlierCall)
{
#ifdef ZUVAV_SANITIZED
    GTEST_SKIP() << "the sanitizer's heap lies in mappings too large to scan";
#endif
    const Json::Value rootMethods = ScriptedMethods({"mark_memory", "memory_holds"});
    Start(Json::Value(), rootMethods);
    testsupport::TestCallPool().Tend();
    // Only ever written back to front here: the caller, whose memory a
    // process forked from it starts with, never holds the text itself.
    Json::Value mark;
    mark["reversed"] = "terces s'llac reilrae na";
    // The spare of the third call is forked while the second is served,
    // after the first one's use was learnt: it makes memory ready.
    for (int i = 0; i < 2; ++i) {
        const Json::Value marked = Call("mark_memory", mark);
        ASSERT_TRUE(marked["success"].asBool());
        ASSERT_TRUE(HasEnded(marked["data"]["pid"].asInt()));
        testsupport::TestCallPool().Tend();
    }
    const Json::Value found = Call("memory_holds", mark);
    ASSERT_TRUE(found["success"].asBool()) << refhost::WriteJson(found);
    ASSERT_EQ(found["data"]["found"].size(), 1u);
    EXPECT_FALSE(found["data"]["found"][0].asBool());
    testsupport::TestCallPool().Tend();
}

TEST_F(ContainedCallTest, PassedFileArrivesWithTheReply)
{
    testsupport::TempDir dir;
    const std::string file = dir.WriteFile("note.txt", "hello from the call");
    Start(Json::Value());
    Json::Value params;
    params["path"] = file;
    refhost::UniqueFd passed;
    const Json::Value reply = Call("pass_file", params, &passed);
    ASSERT_TRUE(reply["success"].asBool());
    ASSERT_TRUE(passed.IsValid());
    char buffer[64] = {};
    EXPECT_EQ(pread(passed.Get(), buffer, sizeof buffer - 1, 0), 19);
    EXPECT_STREQ(buffer, "hello from the call");

    // Without a place for it, nothing is kept open.
    EXPECT_TRUE(Call("pass_file", params)["success"].asBool());
}

struct HandedBackCase {
    const char* kind;
    const char* refusal;  // what the log line names; null: served
};

void PrintTo(const HandedBackCase& c, std::ostream* out)
{
    *out << c.kind;
}

class HandedBackTest : public ContainedCallTest, public ::testing::WithParamInterface<HandedBackCase> {};

// Only a file the caller can read to its end without waiting on the call
// process comes back with the reply; anything else is the call's failure.
TEST_P(HandedBackTest, OnlyAFileWithAnEndComesBack)
{
    const HandedBackCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
    Start(Json::Value());
    Json::Value params;
    params["kind"] = c.kind;
    params["path"] = fifo;
    params["text"] = "held in memory";
    refhost::UniqueFd handed;
    const Json::Value reply = Call("hand_back", params, &handed);
    const std::vector<std::string> lines = ErrorLines();
    if (c.refusal == nullptr) {
        ASSERT_TRUE(reply["success"].asBool()) << refhost::WriteJson(reply);
        char buffer[32] = {};
        EXPECT_EQ(pread(handed.Get(), buffer, sizeof buffer - 1, 0), 14);
        EXPECT_STREQ(buffer, "held in memory");
        EXPECT_TRUE(lines.empty());
        return;
    }
    EXPECT_EQ(refhost::WriteJson(reply), R"({"error":{"code":100},"success":false})");
    EXPECT_FALSE(handed.IsValid());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("hand_back for user alice gave no answer: it handed back ") +
                            c.refusal + ", not a file to read"),
              std::string::npos)
        << lines[0];
}

const HandedBackCase kHandedBack[] = {
    {"pipe", "a pipe or FIFO"},
    {"fifo", "a pipe or FIFO"},
    {"socket", "a socket"},
    {"memory", "a memory file that is not sealed"},
    {"sealed", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Kinds, HandedBackTest, ::testing::ValuesIn(kHandedBack),
                         [](const ::testing::TestParamInfo<HandedBackCase>& info) {
                             return std::string(info.param.kind);
                         });

// The processes, zombies left out, that run as uid or carry the name mark,
// but for except.
std::vector<pid_t> ProcessesOf(uid_t uid, const std::string& mark, pid_t except)
{
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    for (const dirent* entry; proc && (entry = readdir(proc.get())) != nullptr;) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == except) {
            continue;
        }
        std::istringstream status(
            testsupport::ReadProcessFile("/proc/" + std::to_string(pid) + "/status"));
        std::string name;
        std::string state;
        long long realUid = -1;
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, 5, "Name:") == 0) {
                name = line.substr(line.find_first_not_of(" \t", 5));
            } else if (line.compare(0, 6, "State:") == 0) {
                state = line.substr(line.find_first_not_of(" \t", 6), 1);
            } else if (line.compare(0, 4, "Uid:") == 0) {
                realUid = std::atoll(line.c_str() + 4);
            }
        }
        if (state != "Z" && !state.empty() && (realUid == uid || name == mark)) {
            found.push_back(pid);
        }
    }
    return found;
}

// The same, waiting up to ten seconds for there to be none: a call process
// is ended by a signal after its reply, and that takes its time.
std::vector<pid_t> LeftOf(uid_t uid, const std::string& mark, pid_t except)
{
    std::vector<pid_t> left = ProcessesOf(uid, mark, except);
    for (int i = 0; i < 200 && !left.empty(); ++i) {
        usleep(50000);
        testsupport::TestCallPool().Tend();
        left = ProcessesOf(uid, mark, except);
    }
    return left;
}

struct NewProcessCase {
    const char* name;
    const char* serving;  // "own", "kept" or "spare" (which may regain root)
    const char* how;
};

void PrintTo(const NewProcessCase& c, std::ostream* out)
{
    *out << c.name;
}

class NewProcessTest : public ContainedCallTest, public ::testing::WithParamInterface<NewProcessCase> {};

// A call process may not start another, nor leave its session: whatever it
// tries, no process of the call is left once it has ended (the kept one
// aside, which waits for its user's next call).
TEST_P(NewProcessTest, IsRefusedAndLeavesNoProcessBehind)
{
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root: the user's processes are told by ids of their own";
    }
    const NewProcessCase& c = GetParam();
    const std::string serving = c.serving;
    const Json::Value rootMethods =
        serving == "spare" ? ScriptedMethods({"new_process"}) : Json::Value(Json::arrayValue);
    Start(Json::Value(), rootMethods, serving == "kept");
    testsupport::TestCallPool().Tend();
    const std::string mark = "zuvav-left";
    Json::Value params;
    params["how"] = c.how;
    params["mark"] = mark;
    const Json::Value reply = Call("new_process", params);
    ASSERT_TRUE(reply["success"].asBool()) << refhost::WriteJson(reply);
    EXPECT_TRUE(reply["data"]["refused"].asBool()) << c.how << " was not refused";
    const pid_t kept = serving == "kept" ? reply["data"]["pid"].asInt() : -1;
    const std::vector<pid_t> left = LeftOf(kAliceUid, mark, kept);
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left[0];
    for (const pid_t pid : left) {
        (void)kill(pid, SIGKILL);
    }
    Start(Json::Value());
    EXPECT_TRUE(LeftOf(kAliceUid, mark, -1).empty());
}

const NewProcessCase kNewProcesses[] = {
    {"Fork", "own", "fork"},
    {"Vfork", "own", "vfork"},
    {"Clone", "own", "clone"},
    {"Setsid", "own", "setsid"},
    {"ForkSetsidFork", "own", "escape"},
    {"ForkSetsidForkFromAKeptProcess", "kept", "escape"},
    {"ForkSetsidForkFromASpare", "spare", "escape"},
};

INSTANTIATE_TEST_SUITE_P(Scripted, NewProcessTest, ::testing::ValuesIn(kNewProcesses),
                         [](const ::testing::TestParamInfo<NewProcessCase>& info) {
                             return std::string(info.param.name);
                         });

// Threads still start: the C library falls back from clone3 to clone.
TEST_F(ContainedCallTest, ACallStartsThreads)
{
    Start(Json::Value());
    Json::Value params;
    params["how"] = "thread";
    const Json::Value reply = Call("new_process", params);
    ASSERT_TRUE(reply["success"].asBool()) << refhost::WriteJson(reply);
    EXPECT_FALSE(reply["data"]["refused"].asBool()) << reply["data"]["error"].asString();
}

// The reply crosses whole, however large.
TEST_F(ContainedCallTest, LargeReplyArrivesWhole)
{
    Start(Json::Value());
    Json::Value params;
    params["text"] = std::string(3 << 20, 'x');
    const Json::Value reply = Call("echo", params);
    ASSERT_TRUE(reply["success"].asBool());
    EXPECT_EQ(reply["data"]["text"].asString().size(), 3u << 20);
}

// A call the registry refuses is answered without a call process.
TEST_F(ContainedCallTest, UnknownMethodIsAnsweredByTheHost)
{
    Start(Json::Value());
    EXPECT_EQ(Call("no_such_method")["error"]["code"].asInt(), 103);
    EXPECT_TRUE(ErrorLines().empty());
}

// An unknown user cannot be given an identity: nothing runs.
TEST_F(ContainedCallTest, UnknownUserIsNotServed)
{
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    Start(Json::Value());
    refhost::CallRequest call;
    call.api = kScripted;
    call.version = 1;
    call.method = "identity";
    call.user = "mallory";
    EXPECT_EQ(testsupport::TestCallPool().Run(call).Document()["error"]["code"].asInt(), 100);
    const std::vector<std::string> lines = ErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("for user mallory gave no answer: cannot take the user's identity: "
                            "unknown user"),
              std::string::npos)
        << lines[0];
}

// A step of the identity change that fails is named in the log line with
// its error: more supplementary groups than the kernel takes.
TEST_F(ContainedCallTest, AFailedIdentityStepIsLoggedWithItsError)
{
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    Json::Value crowded;
    crowded["name"] = "crowded";
    crowded["uid"] = kAliceUid + 1;
    crowded["gid"] = kAliceGid;
    for (long gid = 1; gid <= sysconf(_SC_NGROUPS_MAX) + 1; ++gid) {
        crowded["groups"].append(static_cast<Json::UInt>(100000 + gid));
    }
    Json::Value config;
    config["users"].append(crowded);
    refhost::StartHost(
        refhost::ParseHostConfig(Json::writeString(Json::StreamWriterBuilder(), config), "test"));

    refhost::CallRequest call;
    call.api = kScripted;
    call.version = 1;
    call.method = "identity";
    call.user = "crowded";
    EXPECT_EQ(testsupport::TestCallPool().Run(call).Document()["error"]["code"].asInt(), 100);
    const std::vector<std::string> lines = ErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("for user crowded gave no answer: cannot take the user's identity: "
                            "setting supplementary groups: Invalid argument"),
              std::string::npos)
        << lines[0];
    Start(Json::Value());
}

}  // namespace
