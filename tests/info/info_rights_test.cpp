// "info" reads only what the user may read and only the file that was
// resolved: POSIX rights decide the download right (as root, with users of
// their own ids), a contained call reads with the user's identity alone, and
// a folder swapped for a link while calls run never leads outside the share.
#include "refhost/identity/identity.h"
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "refhost/contain/call_pool.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Hex;
using testsupport::ModuleHost;
using testsupport::TempDir;

const uid_t kAliceUid = 48213;
const gid_t kAliceGid = 48214;
const gid_t kAliceExtraGroup = 48216;
const uid_t kBobUid = 48300;
const gid_t kBobGid = 48301;

Json::Value User(const std::string& name, uid_t uid, gid_t gid, const Json::Value& groups)
{
    Json::Value user;
    user["name"] = name;
    user["uid"] = uid;
    user["gid"] = gid;
    if (!groups.isNull()) {
        user["groups"] = groups;
    }
    user["access"]["photo"] = "ro";
    return user;
}

Json::Value PathParam(const std::string& sharePath)
{
    Json::Value params;
    params["path"] = Hex(sharePath);
    return params;
}

// Share "photo" with one generated picture at sub/picture.jpg.
class PictureShareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const testsupport::ProgramResult made =
            testsupport::RunProgram(ZUVAV_MAKE_FIXTURES_PATH, {pictures_.Path()});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        share_ = share_dir_.MakeDir("photo");
        std::filesystem::create_directory(share_ + "/sub");
        std::filesystem::copy_file(pictures_ / "harbour-at-dusk.jpg", share_ + "/sub/picture.jpg");
    }

    Json::Value Config(const Json::Value& users) const
    {
        Json::Value config;
        config["codepage"] = 42;
        config["shares"].append(testsupport::Share("photo", share_));
        config["users"] = users;
        return config;
    }

    TempDir pictures_;
    TempDir share_dir_;
    std::string share_;
};

// ---- the download right under POSIX rights -----------------------------------

struct RightCase {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t fileMode;
    mode_t folderMode;
    bool allowed;  // for alice
};

void PrintTo(const RightCase& c, std::ostream* out)
{
    *out << c.name;
}

class DownloadRightTest : public PictureShareTest, public ::testing::WithParamInterface<RightCase> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to give files to other users";
        }
        PictureShareTest::SetUp();
        const RightCase& c = GetParam();
        const std::string file = share_ + "/sub/picture.jpg";
        ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(chown((share_ + "/sub").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod((share_ + "/sub").c_str(), c.folderMode), 0);
        Json::Value extra;
        extra.append(kAliceExtraGroup);
        Json::Value users;
        users.append(User("alice", kAliceUid, kAliceGid, extra));
        users.append(User("bob", kBobUid, kBobGid, Json::Value()));
        config_ = Config(users);
    }

    Json::Value config_;
};

TEST_P(DownloadRightTest, FollowsTheFileAndFolderRights)
{
    const RightCase& c = GetParam();
    {
        ModuleHost host(config_);
        const VORNA::APIResponse response = host.Call("info", PathParam("/photo/sub/picture.jpg"), "alice");
        if (c.allowed) {
            ASSERT_TRUE(response.IsSuccess());
            EXPECT_TRUE(response.Result()["exif"].isArray());
        } else {
            EXPECT_EQ(response.ErrorCode(), 105);
        }
    }

    // The same in a contained call, which reads with alice's ids alone.
    ModuleHost host(config_);
    refhost::CallRequest call;
    call.api = "VORNA.Core.ZuvavAzoduz";
    call.version = 1;
    call.method = "info";
    call.params = PathParam("/photo/sub/picture.jpg");
    call.user = "alice";
    const Json::Value reply = testsupport::TestCallPool().Run(call).Document();
    if (c.allowed) {
        ASSERT_TRUE(reply["success"].asBool()) << reply.toStyledString();
        EXPECT_TRUE(reply["data"]["exif"].isArray());
    } else {
        EXPECT_EQ(reply["error"]["code"].asInt(), 105);
    }
}

const RightCase kRights[] = {
    {"OwnPrivateFile", kAliceUid, kAliceGid, 0600, 0700, true},
    {"OthersPrivateFile", kBobUid, kBobGid, 0600, 0755, false},
    {"OthersReadableFile", kBobUid, kBobGid, 0644, 0755, true},
    {"GroupOfThePrimaryGroup", kBobUid, kAliceGid, 0640, 0750, true},
    {"GroupOfAConfiguredGroup", kBobUid, kAliceExtraGroup, 0640, 0750, true},
    {"GroupWithoutAlice", kBobUid, kBobGid, 0640, 0755, false},
    {"OwnerMayNotRead", kAliceUid, kAliceGid, 0044, 0755, false},
    {"FolderNotSearchable", kBobUid, kBobGid, 0644, 0700, false},
};

INSTANTIATE_TEST_SUITE_P(Rights, DownloadRightTest, ::testing::ValuesIn(kRights),
                         [](const ::testing::TestParamInfo<RightCase>& info) {
                             return std::string(info.param.name);
                         });

// The file service lists with the user's supplementary groups as well: a
// folder open to a group that the configuration gives alice.
TEST_F(PictureShareTest, ListingUsesTheUsersGroups)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to other users";
    }
    ASSERT_EQ(chown((share_ + "/sub").c_str(), kBobUid, kAliceExtraGroup), 0);
    ASSERT_EQ(chmod((share_ + "/sub").c_str(), 0750), 0);
    Json::Value extra;
    extra.append(kAliceExtraGroup);
    Json::Value users;
    users.append(User("alice", kAliceUid, kAliceGid, extra));
    ModuleHost host(Config(users));
    Json::Value params;
    params["share"] = Hex("/photo/sub");
    const VORNA::APIResponse response = host.Call("list", params, "alice");
    ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
    ASSERT_EQ(response.Result()["list"].size(), 1u);
    EXPECT_EQ(response.Result()["list"][0].asString(), "picture.jpg");
}

// ---- the caller's identity -----------------------------------------------------

// Contained "info" and "list" calls, for a user of ids of its own where the
// tests run as root, leave the caller's ids and groups as they were.
TEST_F(PictureShareTest, ContainedCallsLeaveTheCallersIdentity)
{
    Json::Value users;
    users.append(geteuid() == 0 ? User("alice", kAliceUid, kAliceGid, Json::Value())
                                : testsupport::SelfUser("alice", Json::Value()));
    users[0]["access"]["photo"] = "ro";
    ModuleHost host(Config(users));
    const refhost::ProcessCredentials before = refhost::CurrentCredentials();
    for (const char* method : {"info", "list", "info"}) {
        refhost::CallRequest call;
        call.api = "VORNA.Core.ZuvavAzoduz";
        call.version = 1;
        call.method = method;
        call.params["path"] = Hex("/photo/sub/picture.jpg");
        call.params["share"] = Hex("/photo/sub");
        call.user = "alice";
        const Json::Value reply = testsupport::TestCallPool().Run(call).Document();
        if (std::string(method) == "info") {
            EXPECT_TRUE(reply["data"]["exif"].isArray()) << reply.toStyledString();
        }
        EXPECT_TRUE(refhost::CurrentCredentials() == before) << method;
    }
}

// ---- a folder swapped for a link while calls run -----------------------------

// sub/picture.jpg lies in the share; "link" leads to a folder outside every
// share with a different picture of the same name. A thread keeps swapping
// the names "sub" and "link". Resolution may see the folder and the open the
// link a moment later: the call must then refuse, never read the outside
// picture.
TEST_F(PictureShareTest, SwappedLinkNeverLeadsOutside)
{
    TempDir outside;
    std::filesystem::copy_file(pictures_ / "mountain-lake.jpg", outside / "picture.jpg");
    // The outside picture's answer, to recognise an escape by.
    std::filesystem::copy_file(pictures_ / "mountain-lake.jpg", share_ + "/outside-copy.jpg");
    ASSERT_EQ(symlink(outside.Path().c_str(), (share_ + "/link").c_str()), 0);

    Json::Value users;
    users.append(testsupport::SelfUser("alice", Json::Value()));
    users[0]["access"]["photo"] = "ro";
    ModuleHost host(Config(users));
    const Json::Value outsideAnswer =
        host.Call("info", PathParam("/photo/outside-copy.jpg"), "alice").Result();
    const Json::Value insideAnswer =
        host.Call("info", PathParam("/photo/sub/picture.jpg"), "alice").Result();
    ASSERT_TRUE(outsideAnswer["exif"].isArray());
    ASSERT_NE(outsideAnswer, insideAnswer);

    std::atomic<bool> stop{false};
    const std::string sub = share_ + "/sub";
    const std::string link = share_ + "/link";
    std::thread swapper([&] {
        while (!stop.load()) {
            (void)renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        }
    });
    int escapes = 0;
    int inside = 0;
    for (int i = 0; i < 3000; ++i) {
        const VORNA::APIResponse response =
            host.Call("info", PathParam("/photo/sub/picture.jpg"), "alice");
        if (response.IsSuccess() && response.Result() == outsideAnswer) {
            ++escapes;
        }
        if (response.IsSuccess() && response.Result() == insideAnswer) {
            ++inside;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(escapes, 0);
    RecordProperty("inside_answers", inside);
}

}  // namespace
