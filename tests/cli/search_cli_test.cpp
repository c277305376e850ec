// The command-line host asks the metadata index: the configuration's
// "index" member names the database, and the search's parameters are
// given as any call's are.
#include "support/index_filler.h"
#include "support/test_host.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

namespace {

// Fills an index with two pictures, runs the command-line host as a child process on a
// configuration naming that database, and checks the reply to one good and one bad query.
TEST(SearchCliTest, QueriesTheIndexNamedByTheConfiguration)
{
    const testsupport::TempDir dir;
    // Both files are empty, so the caption and date the query matches can only come from the
    // index.
    dir.WriteFile("photo/trip/boats.jpg", "");
    dir.WriteFile("photo/trip/lake.jpg", "");
    {
        // The filler is destroyed at the end of this block, before the child process opens the
        // same database.
        testsupport::IndexFiller filler(dir / "index.sqlite");
        filler.AddShare("photo", dir / "photo");
        testsupport::IndexedPicture boats;
        boats.caption = "Fishing boats in the harbour";
        boats.camera = "Canon EOS 5D";
        boats.taken = "2019-07-14T10:00:00";
        filler.AddPicture("photo", "trip/boats.jpg", boats);
        // Lake has no "harbour" in its caption and no date set, so only boats, taken 2019-07-14,
        // fits text=harbour with from=2019-07.
        testsupport::IndexedPicture lake;
        lake.caption = "Mountain lake";
        filler.AddPicture("photo", "trip/lake.jpg", lake);
    }
    Json::Value access;
    access["photo"] = "ro";
    Json::Value config;
    config["shares"].append(testsupport::Share("photo", dir / "photo", true));
    config["users"].append(testsupport::SelfUser("alice", access));
    config["index"]["database"] = dir / "index.sqlite";
    const std::string file = dir.WriteFile("config.json", config.toStyledString());

    // "=" passes the value as text, ":=" parses it as JSON, so limit arrives as the number 10.
    const testsupport::ProgramResult result =
        testsupport::RunWebapi({"--config", file, "--user", "alice", "VORNA.Vaultry.Search", "1",
                                "query", "text=harbour", "from=2019-07", "limit:=10"});
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    Json::Value reply;
    ASSERT_TRUE(testsupport::ParseJson(result.out, reply)) << result.out;
    // Fatal on a mismatch, because the next check reads items[0].
    ASSERT_EQ(reply["data"]["items"].size(), 1u) << result.out;
    EXPECT_EQ(reply["data"]["items"][0]["path"].asString(),
              testsupport::Hex("/photo/trip/boats.jpg"));
    EXPECT_EQ(reply["data"]["total"].asInt(), 1);

    // A bad parameter is named, with exit status 1 as any API error.
    const testsupport::ProgramResult bad = testsupport::RunWebapi(
        {"--config", file, "--user", "alice", "VORNA.Vaultry.Search", "1", "query", "limit:=9999"});
    EXPECT_EQ(bad.exitStatus, 1);
    EXPECT_NE(bad.out.find("\"name\":\"limit\""), std::string::npos) << bad.out;
}

}  // namespace
