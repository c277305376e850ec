// What a call process could reach of other users: nothing. A crafted file
// that takes over the module in bob's call process must find no descriptor
// of the worker's in it (the listening socket would hand it other users'
// requests).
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
