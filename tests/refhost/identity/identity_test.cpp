// Switching the process to a configured user. The switches that change ids
// run in child processes (death tests), since effective ids are process-wide.
#include "host/privilege.h"
#include "refhost/config/host_config.h"
#include "refhost/identity/identity.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using VORNAPrivilege::PrivilegeUtil;

// Ids that no account on the machine has, so the user's groups are its
// primary group alone.
const uid_t kGhostUid = 48213;
const gid_t kGhostGid = 48214;

void InstallUsers()
{
    const std::string self = std::to_string(getuid());
    const std::string selfGroup = std::to_string(getgid());
    refhost::InstallHostConfig(refhost::ParseHostConfig(
        R"({"users": [{"name": "ghost", "uid": )" + std::to_string(kGhostUid) + R"(, "gid": )" +
            std::to_string(kGhostGid) + R"(},
                      {"name": "self", "uid": )" + self + R"(, "gid": )" + selfGroup + R"(},
                      {"name": "root", "uid": 0, "gid": 0}]})",
        "test"));
}

// Ends the child with 0 when cond holds, else prints what failed.
void Check(bool cond, const char* what)
{
    if (!cond) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::exit(1);
    }
}

std::vector<gid_t> Groups()
{
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    return groups;
}

// Unprivileged and already the user: the switch succeeds and changes nothing.
[[noreturn]] void SameUserChild()
{
    std::string name = "self";
    if (geteuid() == 0) {
        Check(setgroups(0, nullptr) == 0, "setgroups");
        Check(setresgid(kGhostGid, kGhostGid, kGhostGid) == 0, "setresgid");
        Check(setresuid(kGhostUid, kGhostUid, kGhostUid) == 0, "setresuid");
        name = "ghost";
    }
    const uid_t euid = geteuid();
    PrivilegeUtil::SetEUGID(name, true);
    Check(geteuid() == euid, "effective user unchanged");
    Check(refhost::CurrentSwitchedUser() == name, "switched user remembered");
    std::exit(0);
}

// Unprivileged and another user: the switch throws and changes nothing.
[[noreturn]] void OtherUserChild()
{
    Check(setgroups(0, nullptr) == 0, "setgroups");
    Check(setresgid(kGhostGid, kGhostGid, kGhostGid) == 0, "setresgid");
    Check(setresuid(kGhostUid, kGhostUid, kGhostUid) == 0, "setresuid");
    try {
        PrivilegeUtil::SetEUGID("root", true);
    } catch (const std::runtime_error& e) {
        Check(std::string(e.what()).find("\"root\"") != std::string::npos, "names the user");
        Check(geteuid() == kGhostUid && getegid() == kGhostGid, "ids unchanged");
        std::exit(0);
    }
    std::fprintf(stderr, "check failed: no error\n");
    std::exit(1);
}

// The real switch, from root to a user and back.
[[noreturn]] void RealSwitchChild()
{
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    Check(getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0, "getres");
    const uid_t realUid = ruid, savedUid = suid;
    const gid_t realGid = rgid, savedGid = sgid;

    PrivilegeUtil::SetEUGID("ghost", true);
    Check(getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0, "getres");
    Check(euid == kGhostUid, "effective user is the ghost's");
    Check(egid == kGhostGid, "effective group is the ghost's");
    Check(Groups() == std::vector<gid_t>{kGhostGid}, "groups are the primary group alone");
    Check(ruid == realUid && suid == savedUid, "real and saved user ids unchanged");
    Check(rgid == realGid && sgid == savedGid, "real and saved group ids unchanged");
    Check(refhost::CurrentSwitchedUser() == "ghost", "switched user remembered");

    // From the ghost back to root: root is regained through the
    // saved id.
    PrivilegeUtil::SetEUGID("root", false);
    Check(geteuid() == 0 && getegid() == 0, "back to root");
    Check(Groups() == std::vector<gid_t>{kGhostGid}, "groups left alone without withGroups");
    Check(refhost::CurrentSwitchedUser() == "root", "switched user remembered");

    // Root's groups come from the account database.
    PrivilegeUtil::SetEUGID("root", true);
    std::vector<gid_t> groups = Groups();
    Check(std::find(groups.begin(), groups.end(), 0u) != groups.end(), "root's groups");
    std::exit(0);
}

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override { InstallUsers(); }
};

TEST_F(IdentityTest, UnknownUserThrowsNamingTheUser)
{
    try {
        PrivilegeUtil::SetEUGID("mallory", true);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"mallory\""), std::string::npos) << e.what();
    }
}

TEST_F(IdentityTest, SameUserWithoutPrivilegeSucceedsUnchanged)
{
    // Runs as whoever runs the tests; as root it first drops every id to
    // the ghost for good, so that the process is truly unprivileged.
    EXPECT_EXIT(SameUserChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(IdentityTest, OtherUserWithoutPrivilegeThrows)
{
    if (geteuid() != 0 && getuid() != 0) {
        EXPECT_THROW(PrivilegeUtil::SetEUGID("root", true), std::runtime_error);
        return;
    }
    EXPECT_EXIT(OtherUserChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(IdentityTest, RealSwitchAsRoot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_EXIT(RealSwitchChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
