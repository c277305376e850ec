// The names the server answers to and the settings it reads again, started
// for real on loopback: the machine's own names by default, "hosts" beside
// them, both read again on SIGHUP; a refused name logged once; a member only
// a start can change said to need one; and a master whose program file was
// replaced (a package upgrade) running the new program instead of starting
// workers that would mix the two.
#include "support/server_harness.h"

#include "refhost/text/json_input.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace {

using serversupport::HttpReply;
using serversupport::SendHttp;
using serversupport::ServerHarness;

// Polls what until it holds, for at most seconds.
template <typename Predicate>
bool Eventually(Predicate what, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!what()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// What the first line of command printed, "" when nothing.
std::string FirstLineOf(const std::string& command)
{
    std::string line;
    if (FILE* out = popen(command.c_str(), "r")) {
        char buffer[512];
        if (fgets(buffer, sizeof buffer, out) != nullptr) {
            line = buffer;
        }
        pclose(out);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

class ServerNamesTest : public ::testing::Test {
protected:
    void Start(const std::string& program = "")
    {
        ServerHarness::Options options;
        options.program = program;
        server = std::make_unique<ServerHarness>(options);
    }

    // The status of an unauthenticated call sent with Host: name.
    int StatusFor(const std::string& name) const
    {
        return SendHttp(server->Port(), "GET",
                        "/webapi/entry.cgi?api=VORNA.Test.Scripted&version=1&method=whoami",
                        {"Host: " + name + ":" + std::to_string(server->Port())})
            .status;
    }

    // Changes the "server" member of the configuration and sends SIGHUP.
    void Reload(const std::string& member, const Json::Value& value) const
    {
        std::ifstream in(server->ConfigFile());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Json::Value config;
        std::string errors;
        ASSERT_TRUE(refhost::ParseStrictJson(text, config, errors)) << errors;
        config["server"][member] = value;
        std::ofstream(server->ConfigFile(), std::ios::trunc) << config.toStyledString();
        ASSERT_EQ(kill(server->MasterPid(), SIGHUP), 0);
    }

    std::unique_ptr<ServerHarness> server;
};

TEST_F(ServerNamesTest, TheMachinesOwnNamesAreAnsweredAndAForeignOneIsLoggedOnce)
{
    Start();
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(StatusFor(name), 200) << name;
    const std::string full = FirstLineOf("hostname --fqdn 2>/dev/null");
    if (!full.empty()) {
        EXPECT_EQ(StatusFor(full), 200) << full;
    }
    EXPECT_EQ(StatusFor("localhost"), 200);

    EXPECT_EQ(StatusFor("elsewhere.example"), 421);
    EXPECT_EQ(StatusFor("elsewhere.example"), 421);
    EXPECT_EQ(StatusFor("other.example"), 421);
    const std::string line = "refused a request for host \"elsewhere.example:" +
                             std::to_string(server->Port()) + "\"";
    ASSERT_TRUE(Eventually([&] { return server->ServerLog().find(line) != std::string::npos; }, 10))
        << server->ServerLog();
    // Each worker logs a name once a minute: two workers, at most twice.
    EXPECT_LE(Occurrences(server->ServerLog(), line), 2u) << server->ServerLog();
    EXPECT_NE(server->ServerLog().find("add it to \"hosts\" in the \"server\" member of " +
                                       server->ConfigFile()),
              std::string::npos)
        << server->ServerLog();
    EXPECT_NE(server->ServerLog().find("refused a request for host \"other.example:"), std::string::npos);
}

TEST_F(ServerNamesTest, HostsAreReadAgainOnSighupAndTheWorkersNeedARestart)
{
    Start();
    EXPECT_EQ(StatusFor("photos.example"), 421);
    Json::Value hosts(Json::arrayValue);
    hosts.append("photos.example");
    Reload("hosts", hosts);
    EXPECT_TRUE(Eventually([&] { return StatusFor("photos.example") == 200; }, 15)) << server->ServerLog();
    EXPECT_EQ(StatusFor("elsewhere.example"), 421);

    Reload("workers", 3);
    EXPECT_TRUE(Eventually(
        [&] {
            return server->ServerLog().find("server.workers changed: restart needed") != std::string::npos;
        },
        10))
        << server->ServerLog();
    EXPECT_TRUE(Eventually([&] { return server->Workers().size() == 2u; }, 10));
    EXPECT_EQ(StatusFor("photos.example"), 200) << "the hosts stay as read";
    EXPECT_EQ(server->StopMaster(15), 0) << server->ServerLog();
}

TEST_F(ServerNamesTest, AMasterWhoseProgramWasReplacedRunsTheNewOne)
{
    // A copy of the program that finds the build's libraries as the
    // program does ($ORIGIN/../lib).
    testsupport::TempDir copy;
    const std::string program = copy.MakeDir("bin") + "/vorna-webapid";
    const std::string module = ZUVAV_MODULE_PATH;
    std::filesystem::create_symlink(module.substr(0, module.rfind('/')), copy / "lib");
    std::filesystem::copy_file(ZUVAV_WEBAPID_PATH, program);
    Start(program);
    const std::string token = server->Login("alice");
    ASSERT_FALSE(token.empty());
    const pid_t master = server->MasterPid();
    const std::string exe = "/proc/" + std::to_string(master) + "/exe";
    const auto running = std::filesystem::read_symlink(exe).string();
    EXPECT_EQ(running, program);

    // As dpkg does: the new file beside, renamed over the old one.
    std::filesystem::copy_file(ZUVAV_WEBAPID_PATH, program + ".new");
    std::filesystem::rename(program + ".new", program);
    ASSERT_EQ(kill(master, SIGHUP), 0);
    EXPECT_TRUE(Eventually(
        [&] {
            std::error_code error;
            const auto now = std::filesystem::read_symlink(exe, error).string();
            return now == program && server->Workers().size() == 2u;
        },
        30))
        << server->ServerLog();
    EXPECT_NE(server->ServerLog().find(program + " changed on disk: starting the new program"),
              std::string::npos)
        << server->ServerLog();
    // The sessions live on in the state folder.
    EXPECT_TRUE(Eventually([&] { return server->Call(token, "api=VORNA.Test.Scripted&version=1&method=whoami").Json()["success"].asBool(); }, 15))
        << server->ServerLog();
}

}  // namespace
