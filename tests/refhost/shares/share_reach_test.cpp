// The start-up check of whether each user with access to a share can reach
// its folder under POSIX rights.
#include "refhost/shares/share_reach.h"
#include "support/test_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const uid_t kOtherUid = 61071;

struct ReachCase {
    const char* name;
    mode_t outerMode;   // of the folder above the share, owned by this process
    bool inOwnersGroup; // whether the user has the folder's group as a supplementary one
    bool hasAccess;     // whether the user has access to the share at all
    bool shareExists;
    const char* stop;   // the folder the line must name relative to the test folder; "" no line
};

class ShareReachTest : public ::testing::TestWithParam<ReachCase> {};

TEST_P(ShareReachTest, NamesTheShareTheUserAndTheFolderThatStopsThem)
{
    const ReachCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string outer = dir.MakeDir("outer");
    const std::string share = outer + "/photo";
    if (c.shareExists) {
        dir.MakeDir("outer/photo");
    }
    ASSERT_EQ(chmod(outer.c_str(), c.outerMode), 0);

    refhost::HostConfig config;
    config.shares.push_back({"photo", share, false});
    refhost::UserConfig user;
    user.name = "carol";
    user.uid = kOtherUid;
    user.gid = kOtherUid;
    if (c.inOwnersGroup) {
        user.groups.push_back(getegid());
    } else {
        user.groups.push_back(kOtherUid);
    }
    if (c.hasAccess) {
        user.access["photo"] = refhost::Access::List;
    }
    config.users.push_back(user);

    const std::vector<std::string> lines = refhost::UnreachableShares(config);
    if (std::string(c.stop).empty()) {
        EXPECT_TRUE(lines.empty()) << lines.front();
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("share \"photo\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("user carol"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("the folder " + (dir / c.stop) + " ("), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareReachTest,
    ::testing::Values(ReachCase{"NoSearchAbove", 0700, false, true, true, "outer"},
                      ReachCase{"SearchForTheGroupOnly", 0710, false, true, true, "outer"},
                      ReachCase{"SearchThroughTheGroup", 0710, true, true, true, ""},
                      ReachCase{"SearchForOthers", 0701, false, true, true, ""},
                      ReachCase{"NoAccessToTheShare", 0700, false, false, true, ""},
                      ReachCase{"MissingShareFolder", 0755, false, true, false, "outer/photo"}),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

TEST(ShareReach, RootIsNeverStopped)
{
    testsupport::TempDir dir;
    const std::string outer = dir.MakeDir("outer");
    dir.MakeDir("outer/photo");
    ASSERT_EQ(chmod(outer.c_str(), 0700), 0);
    refhost::HostConfig config;
    config.shares.push_back({"photo", outer + "/photo", false});
    refhost::UserConfig root;
    root.name = "admin";
    root.access["photo"] = refhost::Access::ReadWrite;
    config.users.push_back(root);
    EXPECT_TRUE(refhost::UnreachableShares(config).empty());
}

}  // namespace
