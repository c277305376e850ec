// The search over HTTP through the real server: lighttpd, vorna-webapid and
// its call processes, which open the index's database as root and answer
// as the logged-in user. The index is filled from the harness's share after
// the server has started (the service opens the database on every call).
#include "support/index_filler.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

namespace {

using serversupport::ServerHarness;

const char kSearch[] = "api=VORNA.Vaultry.Search&version=1&method=query";

TEST(SearchHttpTest, ACaptionWordACameraAndADateFindOnlyTheUsersOwnPicture)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the server runs as root";
    }
    const testsupport::TempDir indexDir;
    // Root's alone, as the server's state folder is.
    ASSERT_EQ(chmod(indexDir.Path().c_str(), 0700), 0);
    ServerHarness::Options options;
    options.indexed = true;
    options.indexer = false;  // the index is the filler's alone
    options.hostMembers["index"]["database"] = indexDir / "index.sqlite";
    const ServerHarness server(options);
    {
        testsupport::IndexFiller filler(indexDir / "index.sqlite");
        filler.AddShare("photo", server.Dir() / "share");
        testsupport::IndexedPicture alice;
        alice.caption = ServerHarness::Marker("alice");
        alice.camera = "Canon EOS 5D";
        alice.taken = "2019-07-14T10:00:00";
        filler.AddPicture("photo", "alice/private.jpg", alice);
        testsupport::IndexedPicture bob;
        bob.caption = ServerHarness::Marker("bob");
        bob.camera = "Nikon D750";
        bob.taken = "2020-01-02T08:00:00";
        filler.AddPicture("photo", "bob/private.jpg", bob);
    }
    const std::string alice = server.Login("alice");
    const std::string bob = server.Login("bob");
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());

    struct Case {
        const char* query;
        const char* user;
        const char* found;  // "" none
    };
    const Case cases[] = {
        {"&text=harbour", "alice", "alice"},
        {"&text=harbour", "bob", ""},
        {"&text=mountain", "bob", "bob"},
        {"&camera=Nikon%20D750", "bob", "bob"},
        {"&camera=Nikon%20D750", "alice", ""},
        {"&from=2019-07-14&to=2019-07-14", "alice", "alice"},
        {"&from=2019-07-14&to=2019-07-14", "bob", ""},
        {"&from=2020&limit=5", "bob", "bob"},
    };
    for (const Case& c : cases) {
        const serversupport::HttpReply reply =
            server.Call(std::string(c.user) == "alice" ? alice : bob, kSearch + std::string(c.query));
        const Json::Value answer = reply.Json();
        ASSERT_TRUE(answer["success"].asBool()) << c.query << " " << reply.body;
        std::set<std::string> paths;
        for (const Json::Value& item : answer["data"]["items"]) {
            paths.insert(item["path"].asString());
        }
        std::set<std::string> expected;
        if (*c.found != '\0') {
            expected.insert(ServerHarness::PictureHex(c.found));
        }
        EXPECT_EQ(paths, expected) << c.user << c.query;
        EXPECT_EQ(answer["data"]["total"].asUInt(), expected.size()) << c.user << c.query;
    }
    const serversupport::HttpReply bad = server.Call(alice, kSearch + std::string("&limit=ten"));
    EXPECT_EQ(serversupport::ErrorCode(bad), 400) << bad.body;
}

}  // namespace
