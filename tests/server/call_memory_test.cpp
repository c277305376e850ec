// What a call process could reach of other users: nothing. A crafted file
// that takes over the module in bob's call process must find neither
// alice's password, nor her session token, nor any user's password hash in
// that process's memory, although the worker that started the process
// served alice's login and calls just before; nor any descriptor of the
// worker's (the listening socket would hand it other users' requests).
#include "support/server_harness.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using serversupport::ServerHarness;

const char kTestApi[] = "api=VORNA.Test.Scripted&version=1";

std::string Reversed(std::string text)
{
    std::reverse(text.begin(), text.end());
    return text;
}

// The crypt hash of user in the server's configuration file.
std::string HashOf(const ServerHarness& server, const std::string& user)
{
    std::ifstream in(server.Dir() / "config.json");
    Json::Value config;
    std::string errors;
    Json::CharReaderBuilder builder;
    if (!Json::parseFromStream(builder, in, &config, &errors)) {
        return "";
    }
    for (const Json::Value& entry : config["users"]) {
        if (entry["name"].asString() == user) {
            return entry["password"].asString();
        }
    }
    return "";
}

// For each text, whether the memory of the process serving token's calls
// holds it.
std::vector<bool> MemoryHolds(const ServerHarness& server, const std::string& token,
                              const std::vector<std::string>& texts)
{
    std::string lines;
    for (const std::string& text : texts) {
        lines += Reversed(text) + ",";
    }
    const std::string query = std::string(kTestApi) + "&method=memory_holds&" +
                              serversupport::FormEncode({{"reversed", lines}});
    const serversupport::HttpReply http = server.Call(token, query);
    const Json::Value reply = http.Json();
    EXPECT_TRUE(reply["success"].asBool()) << http.body;
    std::vector<bool> found;
    for (const Json::Value& one : reply["data"]["found"]) {
        found.push_back(one.asBool());
    }
    return found;
}

TEST(CallMemoryTest, ACallProcessHoldsNoOtherUsersSecrets)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the server needs root";
    }
#ifdef ZUVAV_SANITIZED
    GTEST_SKIP() << "the sanitizer's heap lies in mappings too large to scan";
#endif
    ServerHarness::Options options;
    options.workers = 1;  // alice and bob meet in the same worker
    ServerHarness server(options);

    const std::string bob = server.Login("bob");
    ASSERT_FALSE(bob.empty());
    const std::string alice = server.Login("alice");
    ASSERT_FALSE(alice.empty());
    ASSERT_EQ(server.Call(alice, std::string(kTestApi) + "&method=echo&note=hello").status, 200);

    const std::string aliceHash = HashOf(server, "alice");
    const std::string bobHash = HashOf(server, "bob");
    ASSERT_FALSE(aliceHash.empty());
    const std::vector<std::string> secrets = {server.Password("alice"), alice, aliceHash, bobHash,
                                              "VORNA.Test.Scripted"};
    const std::vector<bool> found = MemoryHolds(server, bob, secrets);
    ASSERT_EQ(found.size(), secrets.size());
    EXPECT_FALSE(found[0]) << "alice's password";
    EXPECT_FALSE(found[1]) << "alice's session token";
    EXPECT_FALSE(found[2]) << "alice's password hash";
    EXPECT_FALSE(found[3]) << "bob's own password hash";
    EXPECT_TRUE(found[4]) << "the scan sees the call it serves, so it does look";
}

TEST(CallMemoryTest, ACallProcessHoldsOnlyItsOwnChannel)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the server needs root";
    }
    ServerHarness server;
    const std::string bob = server.Login("bob");
    const serversupport::HttpReply reply =
        server.Call(bob, std::string(kTestApi) + "&method=descriptors");
    const Json::Value descriptors = reply.Json()["data"]["descriptors"];
    ASSERT_TRUE(descriptors.isArray()) << reply.body;
    int sockets = 0;
    for (const Json::Value& one : descriptors) {
        const int fd = one["fd"].asInt();
        const std::string what = one["what"].asString();
        EXPECT_FALSE(one["listening"].asBool()) << fd << " " << what << ": a listening socket";
        if (fd > 2) {
            EXPECT_EQ(what.rfind("socket:", 0), 0u) << fd << " " << what;
            ++sockets;
        }
    }
    EXPECT_EQ(sockets, 1) << "only the channel to the worker: " << reply.body;
}

}  // namespace
