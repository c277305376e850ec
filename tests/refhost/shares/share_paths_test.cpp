// Share-path resolution and the privilege questions answered from it. The
// client's path is outside input: every shape that could name something
// outside the share must be refused, by every service.
#include "host/privilege.h"
#include "host/share.h"
#include "refhost/config/host_config.h"
#include "refhost/shares/share_paths.h"
#include "support/test_host.h"

#include <gtest/gtest.h>
#include <json/writer.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using testsupport::Share;
using testsupport::TempDir;

// One tree for every test of this file:
//   photo/ (rw for alice)  sub/, a.jpg, inside -> sub, escape -> ../outside,
//                          escapefile -> ../outside/secret.jpg
//   family/ (ro)  pub/ (list)  private/ (no access)  outside/secret.jpg
//   homes/alice/  homes/bob/
class ShareTree : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite, so ShareTree and each fixture derived from it builds a
    // fresh tree and installs a matching configuration before its first test. Tests share the tree
    // within a suite and must leave it unchanged.
    static void SetUpTestSuite()
    {
        dir = std::make_unique<TempDir>();
        dir->MakeDir("photo/sub");
        dir->WriteFile("photo/a.jpg", "a");
        dir->WriteFile("photo/sub/b.jpg", "b");
        dir->WriteFile("family/f.jpg", "f");
        dir->WriteFile("pub/p.jpg", "p");
        dir->WriteFile("private/x.jpg", "x");
        dir->WriteFile("outside/secret.jpg", "s");
        dir->WriteFile("homes/alice/notes.txt", "n");
        dir->MakeDir("homes/bob");
        // This link has an absolute target inside the share and must resolve. The next two have
        // relative targets, read from photo/, so "../outside" lands beside the share and must be
        // refused.
        ASSERT_EQ(symlink((*dir / "photo/sub").c_str(), (*dir / "photo/inside").c_str()), 0);
        ASSERT_EQ(symlink("../outside", (*dir / "photo/escape").c_str()), 0);
        ASSERT_EQ(symlink("../outside/secret.jpg", (*dir / "photo/escapefile").c_str()), 0);

        Json::Value config;
        config["homes"] = *dir / "homes";
        // Of the four shares only photo is passed true here; ShareRecords relies on that when it
        // expects VORNA_SHARE_INDEXED on photo and not on family.
        config["shares"].append(Share("photo", *dir / "photo", true));
        config["shares"].append(Share("family", *dir / "family"));
        config["shares"].append(Share("pub", *dir / "pub"));
        config["shares"].append(Share("private", *dir / "private"));
        // The private share gets no entry, so the NoAccess case tests a share that exists but
        // grants alice nothing. Bob's access is a null value, which leaves him only his home.
        Json::Value access;
        access["photo"] = "rw";
        access["family"] = "ro";
        access["pub"] = "list";
        config["users"].append(testsupport::SelfUser("alice", access));
        config["users"].append(testsupport::SelfUser("bob", Json::Value()));
        // The settings are written out as JSON text and read back through ParseHostConfig, so the
        // tests run on a configuration that went through the parser. Paths in it point into the
        // current tree, hence the install comes after the files are made.
        refhost::InstallHostConfig(refhost::ParseHostConfig(Json::writeString(Json::StreamWriterBuilder(), config), "test"));
    }

    static void TearDownTestSuite()
    {
        dir.reset();
    }

    // Works only between SetUpTestSuite and TearDownTestSuite, while dir is set. The case tables
    // are built before the folder exists, which is why they hold relative paths and the tests call
    // this while running.
    static std::string At(const std::string& relative) { return *dir / relative; }

    static std::unique_ptr<TempDir> dir;
};

std::unique_ptr<TempDir> ShareTree::dir;

// The only two answers GetFullPath may give.
void ExpectEmptyOrInsideAShare(const std::string& full)
{
    // An empty answer passes here, so a caller that expects a path must check for that separately,
    // as PrivilegeTest does.
    if (full.empty()) {
        return;
    }
    ASSERT_EQ(full[0], '/') << full;
    bool inside = false;
    const refhost::HostConfig& config = refhost::CurrentHostConfig();
    for (const refhost::ShareConfig& share : config.shares) {
        // rfind with position 0 is a prefix test. The added slash keeps a sibling such as "photo2"
        // from counting as inside "photo"; the share root itself is matched by the equality.
        inside = inside || full == share.path || full.rfind(share.path + "/", 0) == 0;
    }
    // The home folder is not in config.shares, so it needs its own check. The name is fixed, which
    // ties this helper to answers given for alice.
    inside = inside || full.rfind(config.homes + "/alice", 0) == 0;
    EXPECT_TRUE(inside) << full;
}

// The path is a std::string, not a C string, because two cases carry a NUL byte in the middle and
// need their full length.
struct Refused {
    const char* name;
    std::string path;
};

class RefusedPathTest : public ShareTree, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedPathTest, EveryServiceRefuses)
{
    // Every case asks as alice, who has "rw" on photo, so a refusal under /photo comes from the
    // path and not from missing access.
    const std::string& path = GetParam().path;
    EXPECT_FALSE(refhost::ResolveSharePath(path, "alice").has_value());

    VORNAPrivilege::FileAccessor accessor;
    EXPECT_EQ(accessor.GetFullPath(path, "alice"), "");
    EXPECT_FALSE(accessor.HasShareDownloadPrivilege(path, "alice", "s"));
    EXPECT_EQ(accessor.HasShareListPrivilege(path, "alice", "s"), 0);

    // The C-string services cannot carry a NUL: what they see is the text
    // before it, a different path.
    if (path.find('\0') != std::string::npos) {
        // The NulByte case would arrive as "/photo/a.jpg", a file alice may open, and the refusals
        // expected below would not hold.
        return;
    }
    DadizeFileShare share;
    // The marker shows that a refused call leaves this output alone; an empty string could not
    // tell that from a call that cleared it.
    std::string sharePath = "untouched";
    std::string location;
    std::string shareName;
    std::string shareRoot;
    EXPECT_EQ(share.WfmFullPathGet(path.c_str(), sharePath, location, shareName, shareRoot, "alice"), 0);
    EXPECT_EQ(sharePath, "untouched");

    WEBFM_SHARE_PRIVILEGE privilege = SHARE_PRIV_NONE;
    int isHome = 0;
    // Success is 0 here, the reverse of WfmFullPathGet above, where 0 means refused.
    EXPECT_NE(share.WfmLibGetPrivilege(path.c_str(), "alice", "s", &privilege, &isHome), 0);
    EXPECT_EQ(privilege, SHARE_PRIV_NONE);
}

// Some paths are refused for their form alone: "/photo/sub/../a.jpg" would lead to a real file
// inside the share. The explicit lengths keep the NUL: 12 characters of "/photo/a.jpg", the NUL
// and "/x" make 15.
const Refused kRefused[] = {
    {"Empty", ""},
    {"NoLeadingSlash", "photo/a.jpg"},
    {"RootOnly", "/"},
    {"DoubleSlash", "//photo"},
    {"EmptySegment", "/photo//a.jpg"},
    {"TrailingSlash", "/photo/"},
    {"DotSegment", "/photo/./a.jpg"},
    {"DotDotSegment", "/photo/sub/../a.jpg"},
    {"DotDotOutOfShare", "/photo/../outside/secret.jpg"},
    {"DotDotAtEnd", "/photo/sub/.."},
    {"DotShare", "/./photo"},
    {"DotDotShare", "/.."},
    {"NulByte", std::string("/photo/a.jpg\0/x", 15)},
    {"NulInShareName", std::string("/pho\0to", 7)},
    {"UnknownShare", "/nosuch/a.jpg"},
    {"ShareNameCase", "/Photo/a.jpg"},
    {"MissingFile", "/photo/absent.jpg"},
    {"SymlinkEscapesShare", "/photo/escape"},
    {"SymlinkEscapesShareBelow", "/photo/escape/secret.jpg"},
    {"SymlinkToFileOutside", "/photo/escapefile"},
    {"OtherUsersHome", "/home/../bob"},
};

// The case name becomes part of the test name, so it must be unique in its table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Paths, RefusedPathTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

TEST_F(ShareTree, UnknownUserIsRefused)
{
    // The file exists and alice can reach it, so the unknown user is the only reason left to
    // refuse.
    EXPECT_FALSE(refhost::ResolveSharePath("/photo/a.jpg", "mallory").has_value());
    VORNAPrivilege::FileAccessor accessor;
    EXPECT_EQ(accessor.GetFullPath("/photo/a.jpg", "mallory"), "");
    EXPECT_FALSE(accessor.HasShareDownloadPrivilege("/photo/a.jpg", "mallory", "s"));
    EXPECT_EQ(accessor.HasShareListPrivilege("/photo", "mallory", "s"), 0);
}

struct Resolved {
    const char* name;
    const char* path;
    const char* shareName;
    const char* shareRoot;  // relative to the test folder
    const char* realPath;   // relative to the test folder
    bool inHome;
};

class ResolvedPathTest : public ShareTree, public ::testing::WithParamInterface<Resolved> {};

TEST_P(ResolvedPathTest, ResolvesInsideTheShare)
{
    const Resolved& c = GetParam();
    const std::optional<refhost::ResolvedPath> resolved = refhost::ResolveSharePath(c.path, "alice");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->shareName, c.shareName);
    // sharePath keeps the client's text while realPath follows links: "/photo/inside/b.jpg" stays
    // as asked, but its real path is photo/sub/b.jpg.
    EXPECT_EQ(resolved->sharePath, c.path);
    EXPECT_EQ(resolved->shareRoot, At(c.shareRoot));
    EXPECT_EQ(resolved->realPath, At(c.realPath));
    EXPECT_EQ(resolved->inHome, c.inHome);

    DadizeFileShare share;
    std::string sharePath;
    std::string location;
    std::string shareName;
    std::string shareRoot;
    ASSERT_NE(share.WfmFullPathGet(c.path, sharePath, location, shareName, shareRoot, "alice"), 0);
    EXPECT_EQ(sharePath, c.path);
    EXPECT_EQ(location, At(c.realPath));
    EXPECT_EQ(shareName, c.shareName);
    EXPECT_EQ(shareRoot, At(c.shareRoot));

    VORNAPrivilege::FileAccessor accessor;
    EXPECT_EQ(accessor.GetFullPath(c.path, "alice"), At(c.realPath));
}

// "/home" is a share name with a root that depends on the user: for alice "/home/notes.txt"
// becomes homes/alice/notes.txt.
const Resolved kResolved[] = {
    {"ShareRoot", "/photo", "photo", "photo", "photo", false},
    {"Folder", "/photo/sub", "photo", "photo", "photo/sub", false},
    {"File", "/photo/sub/b.jpg", "photo", "photo", "photo/sub/b.jpg", false},
    {"SymlinkStayingInside", "/photo/inside/b.jpg", "photo", "photo", "photo/sub/b.jpg", false},
    {"DotsInsideAName", "/photo/a.jpg", "photo", "photo", "photo/a.jpg", false},
    {"HomeFolder", "/home", "home", "homes/alice", "homes/alice", true},
    {"InHomeFolder", "/home/notes.txt", "home", "homes/alice", "homes/alice/notes.txt", true},
};

INSTANTIATE_TEST_SUITE_P(Paths, ResolvedPathTest, ::testing::ValuesIn(kResolved),
                         [](const ::testing::TestParamInfo<Resolved>& info) { return info.param.name; });

struct PrivilegeCase {
    const char* name;
    const char* path;
    bool download;
    bool list;
    // Tells whether the call itself worked, apart from the level it reports. Both sides are
    // compared with 0, so -1 in the table stands for any failure.
    int getPrivilegeResult;  // 0 or non-zero
    WEBFM_SHARE_PRIVILEGE privilege;
    int isHome;
};

class PrivilegeTest : public ShareTree, public ::testing::WithParamInterface<PrivilegeCase> {};

TEST_P(PrivilegeTest, AnswersByAccessLevel)
{
    const PrivilegeCase& c = GetParam();
    VORNAPrivilege::FileAccessor accessor;
    EXPECT_EQ(accessor.HasShareDownloadPrivilege(c.path, "alice", "s"), c.download);
    EXPECT_EQ(accessor.HasShareListPrivilege(c.path, "alice", "s") != 0, c.list);
    ExpectEmptyOrInsideAShare(accessor.GetFullPath(c.path, "alice"));
    // List access is enough to get a full path: pub/p.jpg has one although its download is
    // refused.
    EXPECT_EQ(accessor.GetFullPath(c.path, "alice").empty(), !c.list);

    DadizeFileShare share;
    WEBFM_SHARE_PRIVILEGE privilege = SHARE_PRIV_NONE;
    int isHome = 0;
    EXPECT_EQ(share.WfmLibGetPrivilege(c.path, "alice", "s", &privilege, &isHome) != 0,
              c.getPrivilegeResult != 0);
    EXPECT_EQ(privilege, c.privilege);
    EXPECT_EQ(isHome, c.isHome);
}

// NoAccess and UnknownShare both end at SHARE_PRIV_NONE; only the result separates them, 0 for a
// share that grants nothing and non-zero for a path that does not resolve.
const PrivilegeCase kPrivileges[] = {
    //  name             path              download list  result privilege        isHome
    {"ReadWrite",       "/photo/a.jpg",    true,    true,  0,     SHARE_PRIV_RW,   0},
    {"ReadOnly",        "/family/f.jpg",   true,    true,  0,     SHARE_PRIV_RO,   0},
    {"ListOnly",        "/pub/p.jpg",      false,   true,  0,     SHARE_PRIV_LIST, 0},
    {"NoAccess",        "/private/x.jpg",  false,   false, 0,     SHARE_PRIV_NONE, 0},
    {"HomeIsReadWrite", "/home/notes.txt", true,    true,  0,     SHARE_PRIV_RW,   1},
    {"Escape",          "/photo/escapefile", false, false, -1,    SHARE_PRIV_NONE, 0},
    {"UnknownShare",    "/nosuch",         false,   false, -1,    SHARE_PRIV_NONE, 0},
};

INSTANTIATE_TEST_SUITE_P(Levels, PrivilegeTest, ::testing::ValuesIn(kPrivileges),
                         [](const ::testing::TestParamInfo<PrivilegeCase>& info) { return info.param.name; });

TEST_F(ShareTree, HomeFolderIsEachUsersOwn)
{
    // IsDirUserHome takes a real folder path, not a share path. It accepts a trailing slash but
    // matches only the home folder itself, not a file in it.
    DadizeFileShare share;
    EXPECT_NE(share.IsDirUserHome(At("homes/alice"), "alice"), 0);
    EXPECT_NE(share.IsDirUserHome(At("homes/alice/"), "alice"), 0);
    EXPECT_EQ(share.IsDirUserHome(At("homes/alice"), "bob"), 0);
    EXPECT_EQ(share.IsDirUserHome(At("homes/bob"), "alice"), 0);
    EXPECT_EQ(share.IsDirUserHome(At("homes/alice/notes.txt"), "alice"), 0);
    EXPECT_EQ(share.IsDirUserHome(At("photo"), "alice"), 0);
    EXPECT_EQ(share.IsDirUserHome(At("homes/alice"), "mallory"), 0);

    // bob's "/home" is bob's folder, never alice's.
    const std::optional<refhost::ResolvedPath> bobHome = refhost::ResolveSharePath("/home", "bob");
    ASSERT_TRUE(bobHome.has_value());
    EXPECT_EQ(bobHome->realPath, At("homes/bob"));
    // notes.txt exists only in alice's home, so a result here would mean bob's request had reached
    // her folder.
    EXPECT_FALSE(refhost::ResolveSharePath("/home/notes.txt", "bob").has_value());
}

// In a child: switches to bob, then asks with no user name.
[[noreturn]] void SwitchToBobAndAskHome(const std::string& bobHome, const std::string& aliceHome)
{
    VORNAPrivilege::PrivilegeUtil::SetEUGID("bob", false);
    DadizeFileShare share;
    // Both halves are needed: a service that said yes to every folder, or no to every folder,
    // would fail one of them.
    const bool ok = share.IsDirUserHome(bobHome, nullptr) != 0 && share.IsDirUserHome(aliceHome, nullptr) == 0;
    // The exit code carries the verdict, since a failed expectation in the child would not be
    // counted by the parent.
    std::exit(ok ? 0 : 1);
}

TEST_F(ShareTree, IsDirUserHomeWithoutNameJudgesTheSwitchedUser)
{
    // The switch changes process-wide ids; it runs in a child.
    EXPECT_EXIT(SwitchToBobAndAskHome(At("homes/bob"), At("homes/alice")),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(ShareTree, ShareRecords)
{
    VORNAShare* record = nullptr;
    ASSERT_EQ(VORNAShareGet("photo", &record), 0);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "photo");
    EXPECT_EQ(record->path, At("photo"));
    EXPECT_NE(record->flags & VORNA_SHARE_INDEXED, 0u);
    // A successful VORNAShareGet hands the record to the caller, who releases it with
    // VORNAShareFree; the fields must be read before this.
    VORNAShareFree(record);

    record = nullptr;
    ASSERT_EQ(VORNAShareGet("family", &record), 0);
    EXPECT_EQ(record->flags & VORNA_SHARE_INDEXED, 0u);
    VORNAShareFree(record);

    for (const char* name : {"nosuch", "home", ""}) {
        // A non-null junk value, never dereferenced, proves that a failed lookup sets the pointer
        // to null. "home" fails here although ResolveSharePath accepts "/home", because it is not
        // a configured share.
        record = reinterpret_cast<VORNAShare*>(&record);
        EXPECT_NE(VORNAShareGet(name, &record), 0) << name;
        EXPECT_EQ(record, nullptr) << name;
    }
}

}  // namespace
