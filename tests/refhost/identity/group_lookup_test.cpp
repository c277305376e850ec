// Supplementary groups are looked up for the caller only, when first needed,
// and from the account with the user's uid, never from an account that
// merely shares the configured name. This binary counts the account
// database's group lookups: its getgrouplist comes before the C library's.
#include "refhost/config/host_config.h"

#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {
std::atomic<int> gLookups{0};
}  // namespace

extern "C" int getgrouplist(const char* user, gid_t group, gid_t* groups, int* count)
{
    using Fn = int (*)(const char*, gid_t, gid_t*, int*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getgrouplist"));
    ++gLookups;
    return real(user, group, groups, count);
}

namespace {

// Accounts every system has, so that looking them up by name would find
// them.
const char kUsers[] = R"({"users": [
    {"name": "root", "uid": 48213, "gid": 48214},
    {"name": "daemon"},
    {"name": "bin"},
    {"name": "listed", "uid": 48220, "gid": 48221, "groups": [48223, 48222, 48221]}]})";

TEST(GroupLookupTest, StartUpLooksUpNoGroups)
{
    gLookups = 0;
    refhost::InstallHostConfig(refhost::ParseHostConfig(kUsers, "test"));
    EXPECT_EQ(gLookups.load(), 0);
}

TEST(GroupLookupTest, OnlyTheCallersGroupsAreLookedUpOnce)
{
    refhost::InstallHostConfig(refhost::ParseHostConfig(kUsers, "test"));
    const refhost::UserConfig* daemon = refhost::CurrentHostConfig().FindUser("daemon");
    ASSERT_NE(daemon, nullptr);
    gLookups = 0;
    const std::vector<gid_t> groups = refhost::UserGroups(*daemon);
    EXPECT_EQ(gLookups.load(), 1);
    EXPECT_TRUE(std::find(groups.begin(), groups.end(), daemon->gid) != groups.end());
    EXPECT_EQ(refhost::UserGroups(*daemon), groups);
    EXPECT_EQ(gLookups.load(), 1);
}

// A user configured under the name of the system's root account, with ids
// of its own, gets no group of that account.
TEST(GroupLookupTest, GroupsFollowTheUidNotTheName)
{
    refhost::InstallHostConfig(refhost::ParseHostConfig(kUsers, "test"));
    const refhost::UserConfig* user = refhost::CurrentHostConfig().FindUser("root");
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(getpwuid(48213), nullptr) << "an account has the test's uid";
    EXPECT_EQ(refhost::UserGroups(*user), std::vector<gid_t>{48214});
}

// Groups the configuration lists are taken as they stand, with the primary
// group, sorted: no lookup.
TEST(GroupLookupTest, ConfiguredGroupsNeedNoLookup)
{
    refhost::InstallHostConfig(refhost::ParseHostConfig(kUsers, "test"));
    gLookups = 0;
    const refhost::UserConfig* user = refhost::CurrentHostConfig().FindUser("listed");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(refhost::UserGroups(*user), (std::vector<gid_t>{48221, 48222, 48223}));
    EXPECT_EQ(gLookups.load(), 0);
}

}  // namespace
