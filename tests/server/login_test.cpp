// Logins and sessions against the server started for real: a state folder
// on a file system that is full, and sessions whose user the installed
// configuration no longer matches.
#include "server/login.h"
#include "refhost/text/json_input.h"
#include "support/server_harness.h"
#include "support/small_disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using serversupport::ErrorCode;
using serversupport::FormEncode;
using serversupport::HttpReply;
using serversupport::SendHttp;
using serversupport::ServerHarness;

// The cheapest call that needs a session: it gives 0 while the token's session lives and 106 once
// the session has ended.
const char kWhoAmI[] = "api=VORNA.Test.Scripted&version=1&method=whoami";

HttpReply LoginWith(const ServerHarness& server, const std::string& account,
                    const std::string& password)
{
    // The fields go through FormEncode, so a password holding & or = still reaches the server as
    // one value.
    return SendHttp(server.Port(), "POST", "/webapi/auth.cgi",
                    {"Content-Type: application/x-www-form-urlencoded"},
                    FormEncode({{"method", "login"}, {"account", account}, {"passwd", password}}));
}

// 0 for a success, else the envelope's error code.
int Outcome(const HttpReply& reply)
{
    return reply.Json()["success"].asBool() ? 0 : ErrorCode(reply);
}

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" occurs twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A full state disk: no failure can be recorded, so no password is checked
// and the right one is answered as any other.
TEST(LoginStateTest, AFullStateDiskRefusesEveryLoginAlikeWithoutChecking)
{
    // Declared before the server, so destroyed after it: the server is gone before the disk under
    // its state folder is.
    const testsupport::SmallDisk disk;
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.Why();
    }
    ServerHarness::Options options;
    options.stateDir = disk.Path() + "/state";
    ServerHarness server(options);
    // The disk is filled only after the harness has been built, so the server starts with room for
    // its state.
    ASSERT_TRUE(disk.Fill());

    std::vector<int> wrong, right;
    for (int i = 0; i < 15; ++i) {
        // The server may free a block of its own between tries (a file it
        // replaces); the disk is kept full for each of them.
        ASSERT_TRUE(disk.Fill());
        wrong.push_back(Outcome(LoginWith(server, "alice", "guess" + std::to_string(i))));
        // True for i = 0, 5 and 10, so three right passwords are mixed in among the fifteen wrong
        // ones and meet the same state as their neighbours.
        if (i % 5 == 0) {
            ASSERT_TRUE(disk.Fill());
            right.push_back(Outcome(LoginWith(server, "alice", server.Password("alice"))));
        }
    }
    for (const std::vector<int>* codes : {&wrong, &right}) {
        for (const int code : *codes) {
            EXPECT_EQ(code, 107) << "never checked, whatever the password";
        }
    }
    const std::string log = server.ServerLog();
    const std::size_t lines = Occurrences(log, "cannot record a failed login");
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 2u) << "once per worker, not per try: " << log;

    disk.Free();
    // bob has not tried to log in before this, so no earlier try under his own name can colour the
    // answer.
    EXPECT_EQ(Outcome(LoginWith(server, "bob", server.Password("bob"))), 0)
        << "with room again, logins are checked";
}

// The configuration as the harness wrote it, edited and installed with
// SIGHUP; returns once every worker of the old configuration has ended.
class Reloader {
public:
    // Reads the file once; later edits gather in config_ and reach the server only through
    // Install. A constructor cannot use ASSERT_TRUE, which returns from its function, so a parse
    // error is only recorded here.
    explicit Reloader(ServerHarness& server) : server_(server), file_(server.Dir() / "config.json")
    {
        std::ifstream in(file_);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string errors;
        EXPECT_TRUE(refhost::ParseStrictJson(text, config_, errors)) << errors;
    }

    // The reference points into config_, so an assignment through it edits the configuration in
    // place. For a name not in the list it appends an empty object, whose name the caller would
    // have to set.
    Json::Value& User(const std::string& name)
    {
        for (Json::Value& user : config_["users"]) {
            if (user["name"] == name) {
                return user;
            }
        }
        return config_["users"].append(Json::Value(Json::objectValue));
    }
    Json::Value& Users() { return config_["users"]; }

    void Install()
    {
        // Both snapshots are taken before the signal. Taken later, they could already hold new
        // workers or the new log line, and the loop would wait for a change that had passed.
        const std::vector<pid_t> before = server_.Workers();
        const std::size_t reloads = Occurrences(server_.ServerLog(), "configuration reloaded");
        // The temporary stream is closed at the end of this statement, so the whole file is
        // written before SIGHUP makes the server read it.
        std::ofstream(file_, std::ios::trunc) << config_.toStyledString();
        ASSERT_EQ(kill(server_.MasterPid(), SIGHUP), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::vector<pid_t> now = server_.Workers();
            // With workers 10 and 11 before, 11 and 12 is not yet enough, as 11 is an old one; 12
            // and 13 is.
            const bool replaced =
                now.size() == before.size() && std::none_of(now.begin(), now.end(), [&](pid_t pid) {
                    return std::find(before.begin(), before.end(), pid) != before.end();
                });
            // The log keeps the lines of earlier reloads, so the count must grow: a second Install
            // would otherwise be content with the first one's line.
            if (replaced && Occurrences(server_.ServerLog(), "configuration reloaded") > reloads) {
                return;
            }
            // A failed assertion leaves only Install; the code that called it runs on.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_.ServerLog();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    ServerHarness& server_;
    std::string file_;
    Json::Value config_;
};

// A plain function pointer is enough because the lambdas below capture nothing; they get all they
// work on through the Reloader.
struct ConfigChange {
    const char* name;
    void (*apply)(Reloader& reloader);
};

// Each change touches alice's entry alone, so bob's session serves as the control.
const ConfigChange kChanges[] = {
    {"PasswordChanged",
     [](Reloader& reloader) {
         reloader.User("alice")["password"] = webapid::HashPassword("a new password");
         reloader.Install();
     }},
    {"UidChanged",
     [](Reloader& reloader) {
         reloader.User("alice")["uid"] = 61003;
         reloader.Install();
     }},
    {"RemovedAndAddedAgain",
     [](Reloader& reloader) {
         const Json::Value alice = reloader.User("alice");
         Json::Value others(Json::arrayValue);
         for (const Json::Value& user : reloader.Users()) {
             if (user["name"] != "alice") {
                 others.append(user);
             }
         }
         // A copy of the full list, made before the list is replaced, so alice comes back exactly
         // as she was. Her session must then end because of the configuration in between, which
         // Install has seen in force before it returns.
         const Json::Value all = reloader.Users();
         reloader.Users() = others;
         reloader.Install();
         reloader.Users() = all;
         reloader.Install();
     }},
};

// GoogleTest finds this by argument type; without it a failing case would be shown as the raw
// bytes of the struct.
void PrintTo(const ConfigChange& change, std::ostream* out)
{
    *out << change.name;
}

class SessionConfigTest : public ::testing::TestWithParam<ConfigChange> {};

TEST_P(SessionConfigTest, ASessionEndsWhenItsUserNoLongerMatches)
{
    ServerHarness server;
    const std::string alice = server.Login("alice");
    const std::string bob = server.Login("bob");
    // Both sessions are shown to work first, so a later 106 can only come from what happened after
    // this.
    ASSERT_EQ(Outcome(server.Call(alice, kWhoAmI)), 0);
    ASSERT_EQ(Outcome(server.Call(bob, kWhoAmI)), 0);

    Reloader reloader(server);
    GetParam().apply(reloader);
    EXPECT_EQ(Outcome(server.Call(alice, kWhoAmI)), 106);
    EXPECT_EQ(Outcome(server.Call(alice, kWhoAmI)), 106) << "and stays ended";
    EXPECT_EQ(Outcome(server.Call(bob, kWhoAmI)), 0) << "bob's user is as it was";
}

// The suffix becomes part of the test's name, so each name must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Changes, SessionConfigTest, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ConfigChange>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
