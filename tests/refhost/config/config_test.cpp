// Reading the host configuration: what a good file gives, and that every
// fault is refused with a message naming the file and the fault.
#include "refhost/config/host_config.h"
#include "support/test_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using refhost::Access;
using refhost::ConfigError;
using refhost::HostConfig;

// Feeds configuration text to the loader and parser and checks the values that come out, or the
// ConfigError that refuses it. Each test gets a new folder holding two directories and a symbolic
// link to one of them. Load writes the text there as c.json and reads it back through the real
// file path. The table of faults runs on the same fixture, so its rows can point at directories
// that exist. The tests of the index settings and the demo need no folder: they parse text under a
// label, or build the configuration directly.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        photo = dir.MakeDir("photo");
        homes = dir.MakeDir("homes");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the link.
        ASSERT_EQ(symlink(photo.c_str(), (dir / "photo-link").c_str()), 0);
    }

    // Writes text as a configuration file and loads it.
    HostConfig Load(const std::string& text) { return refhost::LoadHostConfig(dir.WriteFile("c.json", text)); }

    // The framework builds a new fixture object for each test, so the fixed name c.json never
    // meets a file from another test.
    testsupport::TempDir dir;
    // Compared as text with resolved share paths, so it must itself lead through no symbolic link.
    std::string photo;
    std::string homes;
};

TEST_F(ConfigTest, ReadsAGoodFileAndResolvesItsDirectories)
{
    // The paths are spliced into the JSON unescaped, so they must hold no quote or backslash. The
    // / that joins a name to the folder binds tighter than +, so each path is whole before it is
    // appended. Both shares lead to the same directory, one through the link and one with a
    // trailing slash: only a repeated name is refused, not a repeated directory.
    const HostConfig config = Load(
        R"({"codepage": 1252, "homes": ")" + homes + R"(",
            "shares": [{"name": "photo", "path": ")" + dir / "photo-link" + R"(", "indexed": true},
                       {"name": "pub", "path": ")" + photo + R"(/"}],
            "users": [{"name": "alice", "uid": 1001, "gid": 1002,
                       "access": {"photo": "rw", "pub": "list"},
                       "password": "$y$j9T$abc./$def"},
                      {"name": "root", "access": {"pub": "ro"}}]})");

    EXPECT_EQ(config.source, dir / "c.json");
    EXPECT_EQ(config.codepage, 1252);
    EXPECT_EQ(config.homes, homes);
    ASSERT_NE(config.FindShare("photo"), nullptr);
    EXPECT_EQ(config.FindShare("photo")->path, photo) << "symbolic link resolved";
    EXPECT_TRUE(config.FindShare("photo")->indexed);
    EXPECT_EQ(config.FindShare("pub")->path, photo) << "trailing slash dropped";
    EXPECT_FALSE(config.FindShare("pub")->indexed);
    // An unknown name gives null, not an exception, so callers must test the pointer before using
    // it.
    EXPECT_EQ(config.FindShare("nosuch"), nullptr);

    const refhost::UserConfig* alice = config.FindUser("alice");
    ASSERT_NE(alice, nullptr);
    // The uid and gid differ, so a reader that swapped the two would be caught.
    EXPECT_EQ(alice->uid, 1001u);
    EXPECT_EQ(alice->gid, 1002u);
    EXPECT_EQ(alice->access.at("photo"), Access::ReadWrite);
    EXPECT_EQ(alice->access.at("pub"), Access::List);
    // The map holds only the shares the user's entry names. count asks without the exception that
    // at would throw for a missing key.
    EXPECT_EQ(alice->access.count("family"), 0u);
    // The hash must come through character for character, punctuation included.
    EXPECT_EQ(alice->passwordHash, "$y$j9T$abc./$def");

    // Left-out ids come from the system's account database.
    const refhost::UserConfig* root = config.FindUser("root");
    ASSERT_NE(root, nullptr);
    // The entry gives no ids, and root has uid and gid 0 on any usual Linux system, so the
    // expected values need no account made for the test.
    EXPECT_EQ(root->uid, 0u);
    EXPECT_EQ(root->gid, 0u);
    EXPECT_EQ(root->access.at("pub"), Access::ReadOnly);
    EXPECT_EQ(root->passwordHash, "") << "no password: no web login";
}

TEST_F(ConfigTest, EmptyObjectMeansUtf8AndNothingShared)
{
    const HostConfig config = Load("{}");
    EXPECT_EQ(config.codepage, 42);
    EXPECT_EQ(config.homes, "");
    EXPECT_TRUE(config.shares.empty());
    EXPECT_TRUE(config.users.empty());
    EXPECT_EQ(config.spareCallMemoryMiB, 64u);
    // An explicit 0 is a setting of its own, the low end of the range 0 to 4096. It must not be
    // taken for a left-out member, which gives 64.
    EXPECT_EQ(Load(R"({"spare_call_memory_mib": 0})").spareCallMemoryMiB, 0u);
}

TEST_F(ConfigTest, MissingFileNamesTheFile)
{
    const std::string file = dir / "absent.json";
    try {
        // Called directly because Load would first create the file.
        refhost::LoadHostConfig(file);
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test. Whatever reason follows "cannot open" is left open.
        EXPECT_EQ(std::string(e.what()).rfind(file + ": cannot open", 0), 0u) << e.what();
    }
}

struct BadConfig {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string text;   // "@" stands for the test folder
    const char* fault;  // part of the message after "FILE: "
};

// Takes the parameter interface alone: TestWithParam would bring in a second ::testing::Test base
// beside the one from ConfigTest.
class BadConfigTest : public ConfigTest, public ::testing::WithParamInterface<BadConfig> {};

// Only ConfigError is caught. Any other exception, such as a range error from the JSON reader,
// escapes the body and fails the test.
TEST_P(BadConfigTest, IsRefusedWithFileAndFault)
{
    std::string text = GetParam().text;
    // Searches from the start after each replacement until no "@" is left, so the folder's path
    // must not contain one. ShareTwice has two: the loop replaces both, and the third search ends
    // it.
    for (std::string::size_type at; (at = text.find('@')) != std::string::npos;) {
        text.replace(at, 1, dir.Path());
    }
    // Must stay the name Load uses. The ShareOnAFile row relies on it too: its share path is this
    // very file, which exists by the time it is parsed.
    const std::string file = dir / "c.json";
    try {
        Load(text);
        FAIL() << "accepted: " << text;
    } catch (const ConfigError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind(file + ": ", 0), 0u) << message;
        // The fault may stand anywhere in the message, so rows can leave out the folder, which
        // changes from run to run.
        EXPECT_NE(message.find(GetParam().fault), std::string::npos) << message;
    }
}

const BadConfig kBadConfigs[] = {
    {"NotJson", "{\"shares\": [", "invalid JSON"},
    {"TrailingText", "{} {}", "invalid JSON"},
    {"DuplicateKey", R"({"codepage": 42, "codepage": 1252})", "invalid JSON"},
    {"TrailingCommaInArray", "{\"shares\": [],\n \"users\": [{\"name\": \"a\", \"uid\": 1},]}",
     "invalid JSON: line 2, column 36: Syntax error"},
    {"TrailingCommaInObject", R"({"codepage": 42,})", "invalid JSON: line 1, column 17: Missing '}'"},
    {"NotAnObject", "[]", "must be a JSON object"},
    {"UnknownMember", R"({"share": []})", "unknown member \"share\""},
    {"UnknownCodePage", R"({"codepage": 65001})", "codepage"},
    {"CodePageText", R"({"codepage": "42"})", "codepage"},
    {"RelativeSharePath", R"({"shares": [{"name": "photo", "path": "photo"}]})", "absolute path"},
    {"MissingShareDirectory", R"({"shares": [{"name": "photo", "path": "@/absent"}]})",
     "not an existing directory"},
    {"ShareOnAFile", R"({"shares": [{"name": "photo", "path": "@/c.json"}]})",
     "not an existing directory"},
    {"ShareWithoutPath", R"({"shares": [{"name": "photo"}]})", "path must be a text"},
    {"ShareNameWithSlash", R"({"shares": [{"name": "a/b", "path": "@/photo"}]})", "shares[0].name"},
    {"ShareNameDotDot", R"({"shares": [{"name": "..", "path": "@/photo"}]})", "shares[0].name"},
    {"ShareTwice",
     R"({"shares": [{"name": "p", "path": "@/photo"}, {"name": "p", "path": "@/homes"}]})",
     "configured twice"},
    {"ShareNamedHome", R"({"homes": "@/homes", "shares": [{"name": "home", "path": "@/photo"}]})",
     "taken by the home folders"},
    {"IndexedText", R"({"shares": [{"name": "p", "path": "@/photo", "indexed": "yes"}]})",
     "indexed"},
    {"RelativeHomes", R"({"homes": "homes"})", "absolute path"},
    {"MissingHomes", R"({"homes": "@/absent"})", "not an existing directory"},
    {"BadAccessLevel",
     R"({"shares": [{"name": "p", "path": "@/photo"}],
         "users": [{"name": "alice", "uid": 1, "gid": 1, "access": {"p": "write"}}]})",
     "must be \"rw\", \"ro\" or \"list\""},
    {"AccessToUnknownShare",
     R"({"users": [{"name": "alice", "uid": 1, "gid": 1, "access": {"p": "rw"}}]})",
     "unknown share \"p\""},
    {"NegativeUid", R"({"users": [{"name": "alice", "uid": -1, "gid": 1}]})", "uid"},
    // Numbers beyond what the reader's integer conversions take must still
    // name the member, not end in the reader's own range error.
    {"UidBeyond64Bits", R"({"users": [{"name": "alice", "uid": 18446744073709551615, "gid": 1}]})",
     "user \"alice\" uid must be"},
    {"UidAsHugeReal", R"({"users": [{"name": "alice", "uid": 1e19, "gid": 1}]})",
     "user \"alice\" uid must be"},
    {"UidMinusOneUnsigned", R"({"users": [{"name": "alice", "uid": 4294967295, "gid": 1}]})",
     "user \"alice\" uid must be"},
    {"UidFraction", R"({"users": [{"name": "alice", "uid": 1.5, "gid": 1}]})",
     "user \"alice\" uid must be"},
    {"GidBeyond64Bits", R"({"users": [{"name": "alice", "uid": 1, "gid": 18446744073709551615}]})",
     "user \"alice\" gid must be"},
    {"GidAsHugeReal", R"({"users": [{"name": "alice", "uid": 1, "gid": 1e19}]})",
     "user \"alice\" gid must be"},
    {"CodePageBeyond64Bits", R"({"codepage": 18446744073709551615})", "codepage must be"},
    {"CodePageAsHugeReal", R"({"codepage": 1e19})", "codepage must be"},
    {"CodePageBeyond32Bits", R"({"codepage": 4294968338})", "codepage must be"},
    {"NestedTooDeep", "{\"users\": " + std::string(1001, '[') + std::string(1001, ']') + "}",
     "invalid JSON: nested deeper than 1000 levels"},
    {"UnknownAccountWithoutIds", R"({"users": [{"name": "no-such-account-zuvav"}]})",
     "not in the system's account database"},
    {"PasswordInTheClear", R"({"users": [{"name": "a", "uid": 1, "gid": 1, "password": "secret"}]})",
     "must be a crypt hash"},
    {"PasswordNotText", R"({"users": [{"name": "a", "uid": 1, "gid": 1, "password": 7}]})",
     "must be a crypt hash"},
    {"ThumbnailCacheNotObject", R"({"thumbnail_cache": "/var/cache"})", "thumbnail_cache must be an object"},
    {"ThumbnailCacheRelativeFolder", R"({"thumbnail_cache": {"folder": "cache"}})",
     "thumbnail_cache.folder must be an absolute path"},
    {"ThumbnailCacheUnknownMember", R"({"thumbnail_cache": {"max_mib": 5}})", "unknown member \"max_mib\""},
    {"ThumbnailCacheNegativeBound", R"({"thumbnail_cache": {"max_bytes": -1}})",
     "thumbnail_cache.max_bytes must be a whole number"},
    {"ThumbnailCacheNegativeReserve", R"({"thumbnail_cache": {"reserve_bytes": -1}})",
     "thumbnail_cache.reserve_bytes must be a whole number"},
    {"UserTwice",
     R"({"users": [{"name": "a", "uid": 1, "gid": 1}, {"name": "a", "uid": 2, "gid": 2}]})",
     "configured twice"},
    {"IdleSecondsZero", R"({"call_process_idle_seconds": 0})", "call_process_idle_seconds"},
    {"IdleSecondsText", R"({"call_process_idle_seconds": "600"})", "call_process_idle_seconds"},
    {"SpareMemoryTooLarge", R"({"spare_call_memory_mib": 4097})",
     "spare_call_memory_mib must be a whole number from 0 to 4096"},
    {"IndexUnknownMember", R"({"index": {"path": "/tmp/x.sqlite"}})", "unknown member \"path\""},
    {"IndexReaderRoot", R"({"index": {"reader_uid": 0}})", "must not be root's"},
    {"IndexReaderGidNegative", R"({"index": {"reader_gid": -1}})", "index.reader_gid must be a whole number"},
    {"IndexReadersTooMany", R"({"index": {"readers": 257}})", "index.readers must be a whole number from 0 to 256"},
    {"IndexFullPassZero", R"({"index": {"full_pass_hours": 0}})", "index.full_pass_hours must be a number"},
    {"IndexFollowText", R"({"index": {"follow_events": "yes"}})", "index.follow_events must be true or false"},
    {"IndexNotObject", R"({"index": "/var/lib/index.sqlite"})", "index must be an object"},
    {"IndexRelativeDatabase", R"({"index": {"database": "index.sqlite"}})",
     "index.database must be an absolute path"},
    {"IndexDatabaseNotText", R"({"index": {"database": 1}})", "index.database must be an absolute path"},
};

// The lambda names each test after its row instead of its index, as in
// Faults/BadConfigTest.IsRefusedWithFileAndFault/NotJson, so adding a row renames no other test.
INSTANTIATE_TEST_SUITE_P(Faults, BadConfigTest, ::testing::ValuesIn(kBadConfigs),
                         [](const ::testing::TestParamInfo<BadConfig>& info) { return info.param.name; });

TEST(IndexConfigTest, TheIndexMemberSetsHowSharesAreReadAndFollowed)
{
    const HostConfig defaults = refhost::ParseHostConfig("{}", "test");
    EXPECT_EQ(defaults.index.readers, 0u);
    EXPECT_EQ(defaults.index.fullPassHours, 24);
    EXPECT_TRUE(defaults.index.followEvents);
    EXPECT_EQ(defaults.index.database, "");
    // Only "not root" is required of the default, in line with the refusal of an explicit
    // reader_uid of 0.
    EXPECT_NE(defaults.index.readerUid, 0u);
    // Each value differs from its default, so a member that was ignored would show.
    const HostConfig config = refhost::ParseHostConfig(
        R"({"index": {"reader_uid": 900, "reader_gid": 901, "readers": 3, "full_pass_hours": 0.5,
                      "follow_events": false}})",
        "test");
    EXPECT_EQ(config.index.readerUid, 900u);
    EXPECT_EQ(config.index.readerGid, 901u);
    EXPECT_EQ(config.index.readers, 3u);
    // 0.5 is exact in binary, so plain equality holds. Fractions of an hour are accepted, while 0
    // is refused.
    EXPECT_EQ(config.index.fullPassHours, 0.5);
    EXPECT_FALSE(config.index.followEvents);
}

TEST(IndexConfigTest, TheDatabaseIsWhereTheIndexMemberSays)
{
    EXPECT_EQ(refhost::ParseHostConfig("{}", "test").index.database, "");
    EXPECT_EQ(refhost::ParseHostConfig(R"({"index": {"database": "/var/lib/x/index.sqlite"}})", "test").index.database,
              "/var/lib/x/index.sqlite");
}

TEST(DemoConfigTest, SharesThePhotoFolderWithTheRunningAccount)
{
    // The folder does not exist, and the demo must still be built: unlike a share read from a
    // file, its path is not required to be an existing directory.
    const HostConfig config = refhost::DemoHostConfig("/nonexistent-demo");
    EXPECT_EQ(config.source, "built-in demo");
    EXPECT_EQ(config.codepage, 42);
    ASSERT_NE(config.FindShare("photo"), nullptr);
    EXPECT_TRUE(config.FindShare("photo")->indexed);
    EXPECT_EQ(config.FindShare("photo")->path, "/nonexistent-demo/photo");
    // Fatal, because the lines below index the first user.
    ASSERT_EQ(config.users.size(), 1u);
    // Compared with the effective uid of the test process, so the test holds both as root and as
    // an ordinary account.
    EXPECT_EQ(config.users[0].uid, geteuid());
    EXPECT_EQ(config.users[0].access.at("photo"), Access::ReadWrite);
}

}  // namespace
