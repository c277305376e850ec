// The reference host's file-listing service "VORNA.Vaultry.List" v2 "list",
// called as the module calls it, through VORNA::APIRunner::Exec, on real
// folders.
#include "support/test_host.h"

#include "host/webapi.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Simulates an entry that another process removes between the directory read
// and its stat: the service must skip it. Defined in the executable, so the
// reference host's calls bind to it.
extern "C" int fstatat(int dirFd, const char* name, struct stat* st, int flags)
{
    using Fn = int (*)(int, const char*, struct stat*, int);
    // RTLD_NEXT asks for the definition that comes after the executable's own in the search order,
    // so this finds the C library's fstatat. A plain lookup by name would find this very function
    // and recurse. The static resolves it once, on the first call.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fstatat"));
    if (std::strcmp(name, "vanishing.jpg") == 0) {
        // Removing the file first makes the real call below fail with ENOENT, just as if another
        // process had won the race. The result is not looked at: if the file is already gone, the
        // real call fails in the same way.
        unlinkat(dirFd, name, 0);
    }
    return real(dirFd, name, st, flags);
}

namespace {

using testsupport::ModuleHost;
using testsupport::TempDir;

// Starts from an explicit array value, so an empty list would give [] and not null. The items keep
// their order.
Json::Value Strings(std::initializer_list<const char*> items)
{
    Json::Value array(Json::arrayValue);
    for (const char* item : items) {
        array.append(item);
    }
    return array;
}

// The ASSERT returns from this helper and not from the calling test, so after a failure the test
// is marked failed but still runs on.
void SetMtime(const std::string& file, time_t seconds)
{
    // Sets the access time and the modification time to the same whole second. The change time
    // cannot be set this way; the system moves it to now, which is why the test of "time" reads it
    // back with stat.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Googletest builds a new object of this class for each test, so a test starts with fresh folders
// and its own host. A test writes its files under root, sends parameters through Call and reads
// the reply with Names or ErrorCode.
class ListServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.MakeDir("photo");
        outside = root.MakeDir("outside");
        root.MakeDir("homes/alice");

        Json::Value access;
        // "alice" gets a right on "photo" and none on "other", which is a real share with a real
        // folder. A refusal there is therefore about rights and not about a missing target.
        access["photo"] = "rw";
        Json::Value listOnly;
        listOnly["photo"] = "list";
        Json::Value config;
        config["codepage"] = 42;
        config["homes"] = root / "homes";
        config["shares"].append(testsupport::Share("photo", share, true));
        config["shares"].append(testsupport::Share("other", outside));
        config["users"].append(testsupport::SelfUser("alice", access));
        config["users"].append(testsupport::SelfUser("bob", listOnly));
        // Configured, but with no rights at all; this differs from a user name the configuration
        // does not hold, and the refusal cases test both.
        config["users"].append(testsupport::SelfUser("carol", Json::Value()));
        // Built last, because the host takes the finished configuration and the folders it names.
        host = std::make_unique<ModuleHost>(config);
    }

    // The reply document of one call.
    Json::Value Call(Json::Value params, const char* user = "alice")
    {
        Json::Value reply;
        // Exec's own result is dropped here; these tests judge the reply document alone.
        VORNA::APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", params, user);
        return reply;
    }

    static Json::Value Params(const std::string& folder)
    {
        Json::Value params;
        params["folder_path"] = folder;
        return params;
    }

    // Names of a successful reply, in reply order.
    static std::vector<std::string> Names(const Json::Value& reply)
    {
        std::vector<std::string> names;
        // Without this check a refused call would pass for an empty folder: the missing "data"
        // reads as null, the loop runs zero times and the list comes back empty, which is what
        // rows such as "NothingMatches" expect.
        EXPECT_TRUE(reply["success"].asBool()) << reply.toStyledString();
        for (const Json::Value& file : reply["data"]["files"]) {
            names.push_back(file["name"].asString());
        }
        return names;
    }

    static int ErrorCode(const Json::Value& reply)
    {
        // Does not stop the test. If the reply has no "error", the missing member reads as null
        // and the code comes back as 0, which matches none of the codes expected here.
        EXPECT_FALSE(reply["success"].asBool()) << reply.toStyledString();
        return reply["error"]["code"].asInt();
    }

    // Declared before host, so it is destroyed after it: the host goes away while its folders
    // still exist.
    TempDir root;
    std::string share;
    std::string outside;
    std::unique_ptr<ModuleHost> host;
};

using NameList = std::vector<std::string>;

TEST_F(ListServiceTest, ListsEveryEntryWithShareAndKind)
{
    // Written out of name order, so the expected a, b, sub has to come from the service's sorting
    // and not from the order of creation.
    root.WriteFile("photo/b.jpg", "bb");
    root.WriteFile("photo/a.txt", "a");
    root.MakeDir("photo/sub");

    const Json::Value reply = Call(Params("/photo"));
    ASSERT_EQ(Names(reply), (NameList{"a.txt", "b.jpg", "sub"}));
    const Json::Value& data = reply["data"];
    EXPECT_EQ(data["total"].asInt(), 3);
    EXPECT_EQ(data["offset"].asInt(), 0);
    EXPECT_EQ(data["files"][0]["path"].asString(), "/photo/a.txt");
    EXPECT_EQ(data["files"][2]["path"].asString(), "/photo/sub");
    EXPECT_FALSE(data["files"][0]["isdir"].asBool());
    // asBool also converts numbers, so a 1 would pass the next check; the JSON type is tested on
    // its own.
    EXPECT_TRUE(data["files"][2]["isdir"].isBool());
    EXPECT_TRUE(data["files"][2]["isdir"].asBool());
    // Nothing asked, nothing added.
    EXPECT_FALSE(data["files"][0].isMember("additional"));
}

TEST_F(ListServiceTest, AdditionalHoldsOnlyWhatWasAskedAndMatchesStat)
{
    const std::string file = root.WriteFile("photo/a.jpg", "12345");
    SetMtime(file, 1500000000);
    struct stat st {};
    // Must come after SetMtime, which changes the change time. The values read here are compared
    // with replies made later, so nothing may touch the file in between.
    ASSERT_EQ(stat(file.c_str(), &st), 0);

    Json::Value params = Params("/photo");
    params["additional"] = Strings({"size"});
    // Copies the entry out of the temporary reply. A reference would dangle once the statement
    // ends.
    Json::Value entry = Call(params)["data"]["files"][0];
    EXPECT_EQ(entry["additional"]["size"].asUInt64(), 5u);
    EXPECT_FALSE(entry["additional"].isMember("time"));

    // Replaces the earlier array, so "size" is no longer asked for and has to disappear from the
    // entry.
    params["additional"] = Strings({"time"});
    entry = Call(params)["data"]["files"][0];
    EXPECT_FALSE(entry["additional"].isMember("size"));
    EXPECT_EQ(entry["additional"]["time"]["mtime"].asInt64(), 1500000000);
    EXPECT_EQ(entry["additional"]["time"]["atime"].asInt64(), st.st_atim.tv_sec);
    EXPECT_EQ(entry["additional"]["time"]["ctime"].asInt64(), st.st_ctim.tv_sec);

    params["additional"] = Strings({"time", "size"});
    entry = Call(params)["data"]["files"][0];
    EXPECT_EQ(entry["additional"]["size"].asUInt64(), 5u);
    EXPECT_EQ(entry["additional"]["time"]["mtime"].asInt64(), 1500000000);
}

// One row of the filter table. The expected names stand in reply order, since the whole list is
// compared and not just its members.
struct FilterCase {
    const char* name;
    const char* filetype;  // null: not sent
    const char* pattern;   // null: not sent
    NameList expected;
};

// Googletest finds this overload through the argument's type and prints the row's name in
// messages; without it the row would appear as raw bytes.
void PrintTo(const FilterCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListServiceFilterTest : public ListServiceTest,
                              public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ListServiceFilterTest, KeepsTheMatchingEntries)
{
    // The names probe the edges of "*.jpg": an upper-case extension, the bare word "jpg" with no
    // dot, the extension in the middle of a name, and a folder that carries it.
    root.WriteFile("photo/IMG.JPG", "");
    root.WriteFile("photo/a.jpg", "");
    root.WriteFile("photo/b.Png", "");
    root.WriteFile("photo/notes.txt", "");
    root.WriteFile("photo/jpg", "");
    root.WriteFile("photo/x.jpg.bak", "");
    root.MakeDir("photo/album.jpg");
    root.MakeDir("photo/raw");

    Json::Value params = Params("/photo");
    // A null leaves the member out of the call, which is not the same as sending an empty text;
    // the row "AllExplicit" sends an empty pattern.
    if (GetParam().filetype != nullptr) {
        params["filetype"] = GetParam().filetype;
    }
    if (GetParam().pattern != nullptr) {
        params["pattern"] = GetParam().pattern;
    }
    const Json::Value reply = Call(params);
    EXPECT_EQ(Names(reply), GetParam().expected);
    // The total counts what passed the filter, not the eight entries in the folder: "DirsOnly"
    // expects 2.
    EXPECT_EQ(reply["data"]["total"].asUInt(), GetParam().expected.size());
}

// Names sort by byte value, so "IMG.JPG" precedes "a.jpg" ('I' is 0x49, 'a' is 0x61), although
// patterns ignore case. In "WildcardsAndClasses", "?.jpg" takes one character before the dot, so
// a.jpg matches and IMG.JPG does not, and "[n]*" adds notes.txt. The lambda turns row names into
// test names, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Filters, ListServiceFilterTest,
    ::testing::Values(
        FilterCase{"Everything", nullptr, nullptr,
                   {"IMG.JPG", "a.jpg", "album.jpg", "b.Png", "jpg", "notes.txt", "raw",
                    "x.jpg.bak"}},
        FilterCase{"FilesOnly", "file", nullptr,
                   {"IMG.JPG", "a.jpg", "b.Png", "jpg", "notes.txt", "x.jpg.bak"}},
        FilterCase{"DirsOnly", "dir", nullptr, {"album.jpg", "raw"}},
        FilterCase{"AllExplicit", "all", "",
                   {"IMG.JPG", "a.jpg", "album.jpg", "b.Png", "jpg", "notes.txt", "raw",
                    "x.jpg.bak"}},
        FilterCase{"ExtensionIgnoresCase", "file", "*.jpg", {"IMG.JPG", "a.jpg"}},
        FilterCase{"UpperCasePattern", "file", "*.PNG", {"b.Png"}},
        FilterCase{"SeveralPatterns", "file", "*.jpg,*.png", {"IMG.JPG", "a.jpg", "b.Png"}},
        FilterCase{"EmptyItemsIgnored", "file", ",*.txt,,", {"notes.txt"}},
        FilterCase{"OnlyCommasMatchAll", "dir", ",", {"album.jpg", "raw"}},
        FilterCase{"PatternAppliesToDirs", "all", "*.jpg", {"IMG.JPG", "a.jpg", "album.jpg"}},
        FilterCase{"WildcardsAndClasses", "file", "?.jpg,[n]*", {"a.jpg", "notes.txt"}},
        FilterCase{"WholeNamePattern", "file", "img.jpg", {"IMG.JPG"}},
        FilterCase{"NothingMatches", "file", "*.gif", {}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

struct SortCase {
    const char* name;
    const char* sortBy;     // null: not sent
    const char* direction;  // null: not sent
    NameList expected;
};

void PrintTo(const SortCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListServiceSortTest : public ListServiceTest,
                            public ::testing::WithParamInterface<SortCase> {};

TEST_P(ListServiceSortTest, OrdersByKeyAndDirection)
{
    // name order: a b c d; size order: c(1) a(2) d(2) b(3); mtime order: d b a c
    SetMtime(root.WriteFile("photo/a", "aa"), 3000);
    // The argument is evaluated first, so the file is written before its time is set. The other
    // way round, writing would put the current time back.
    SetMtime(root.WriteFile("photo/b", "bbb"), 2000);
    SetMtime(root.WriteFile("photo/c", "c"), 4000);
    SetMtime(root.WriteFile("photo/d", "dd"), 1000);

    Json::Value params = Params("/photo");
    if (GetParam().sortBy != nullptr) {
        params["sort_by"] = GetParam().sortBy;
    }
    if (GetParam().direction != nullptr) {
        params["sort_direction"] = GetParam().direction;
    }
    EXPECT_EQ(Names(Call(params)), GetParam().expected);
}

// Descending order reverses the tie-break too. The files a and d both hold two bytes: ascending by
// size they come as a, d, and descending as d, a. The direction is accepted in any mix of cases,
// as the "desc" and "Desc" rows show.
INSTANTIATE_TEST_SUITE_P(
    Sorting, ListServiceSortTest,
    ::testing::Values(SortCase{"Defaults", nullptr, nullptr, {"a", "b", "c", "d"}},
                      SortCase{"NameAsc", "name", "ASC", {"a", "b", "c", "d"}},
                      SortCase{"NameDesc", "name", "DESC", {"d", "c", "b", "a"}},
                      SortCase{"NameDescLowerCase", "name", "desc", {"d", "c", "b", "a"}},
                      SortCase{"SizeAscTiesByName", "size", "asc", {"c", "a", "d", "b"}},
                      SortCase{"SizeDesc", "size", "Desc", {"b", "d", "a", "c"}},
                      SortCase{"MtimeAsc", "mtime", "ASC", {"d", "b", "a", "c"}},
                      SortCase{"MtimeDesc", "mtime", "DESC", {"c", "a", "b", "d"}}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return info.param.name; });

// Here -1 stands for "not sent", so 0 stays free as a real value: "LimitZero" sends a limit of 0
// and expects an empty page, not the whole list.
struct PageCase {
    const char* name;
    int offset;  // -1: not sent
    int limit;   // -1: not sent
    NameList expected;
};

void PrintTo(const PageCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListServicePageTest : public ListServiceTest,
                            public ::testing::WithParamInterface<PageCase> {};

TEST_P(ListServicePageTest, PagesAfterSortingAndCountsAll)
{
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        root.WriteFile(std::string("photo/") + name, "");
    }
    Json::Value params = Params("/photo");
    // Descending order shows whether the page is cut after the sort. With offset 2 and limit 2, e
    // d c b a gives c, b; cutting from the ascending list first would take c, d and answer d, c.
    params["sort_direction"] = "DESC";
    if (GetParam().offset >= 0) {
        params["offset"] = GetParam().offset;
    }
    if (GetParam().limit >= 0) {
        params["limit"] = GetParam().limit;
    }
    const Json::Value reply = Call(params);
    EXPECT_EQ(Names(reply), GetParam().expected);
    EXPECT_EQ(reply["data"]["total"].asInt(), 5);
    // The offset comes back as it was sent, or as 0 when left out. It is not clamped: "PastTheEnd"
    // gets 9 back with an empty page and a total of 5.
    EXPECT_EQ(reply["data"]["offset"].asInt(), std::max(GetParam().offset, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Paging, ListServicePageTest,
    ::testing::Values(PageCase{"NoLimitMeansAll", -1, -1, {"e", "d", "c", "b", "a"}},
                      PageCase{"FirstPage", 0, 2, {"e", "d"}},
                      PageCase{"MiddlePage", 2, 2, {"c", "b"}},
                      PageCase{"ShortLastPage", 4, 2, {"a"}},
                      PageCase{"OffsetOnly", 3, -1, {"b", "a"}},
                      PageCase{"PastTheEnd", 9, 2, {}},
                      PageCase{"LimitZero", 0, 0, {}}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return info.param.name; });

// Each row spoils one parameter of a call that would otherwise succeed, so the error can be laid
// to that parameter.
struct BadParameterCase {
    const char* name;
    const char* member;  // the parameter to set, or remove when value is null
    Json::Value value;
};

void PrintTo(const BadParameterCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListServiceBadParameterTest : public ListServiceTest,
                                    public ::testing::WithParamInterface<BadParameterCase> {};

TEST_P(ListServiceBadParameterTest, AnswersBadParameterNamingIt)
{
    root.WriteFile("photo/a.jpg", "");
    Json::Value params = Params("/photo");
    // A null value is the mark for removal, so this table cannot send a JSON null itself.
    // "FolderMissing" is the row that uses it.
    if (GetParam().value.isNull()) {
        params.removeMember(GetParam().member);
    } else {
        params[GetParam().member] = GetParam().value;
    }
    const Json::Value reply = Call(params);
    EXPECT_EQ(ErrorCode(reply), 400);
    // The code 400 is shared by every row; the name in the payload is what tells the caller which
    // parameter was refused.
    EXPECT_EQ(reply["error"]["errors"]["name"].asString(), GetParam().member);
}

// Values are not converted to fit: the text "3" is no offset, 1.5 is not cut down to 1, and true
// is no file type.
INSTANTIATE_TEST_SUITE_P(
    BadParameters, ListServiceBadParameterTest,
    ::testing::Values(BadParameterCase{"FolderMissing", "folder_path", Json::Value()},
                      BadParameterCase{"FolderEmpty", "folder_path", ""},
                      BadParameterCase{"FolderNotText", "folder_path", 7},
                      BadParameterCase{"FiletypeUnknown", "filetype", "files"},
                      BadParameterCase{"FiletypeNotText", "filetype", true},
                      BadParameterCase{"PatternNotText", "pattern", 5},
                      BadParameterCase{"SortKeyUnknown", "sort_by", "date"},
                      BadParameterCase{"DirectionUnknown", "sort_direction", "up"},
                      BadParameterCase{"OffsetNegative", "offset", -1},
                      BadParameterCase{"OffsetText", "offset", "3"},
                      BadParameterCase{"LimitFraction", "limit", 1.5},
                      BadParameterCase{"AdditionalNotArray", "additional", "time"},
                      BadParameterCase{"AdditionalUnknown", "additional", Strings({"owner"})}),
    [](const ::testing::TestParamInfo<BadParameterCase>& info) { return info.param.name; });

struct RefusalCase {
    const char* name;
    const char* user;
    const char* folder;
    int code;
};

void PrintTo(const RefusalCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListServiceRefusalTest : public ListServiceTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ListServiceRefusalTest, RefusesWithItsCode)
{
    root.WriteFile("photo/a.jpg", "");
    // Puts a real file behind the share "other", so a listing that wrongly got through would have
    // a name to show.
    root.WriteFile("outside/secret.jpg", "");
    const Json::Value reply = Call(Params(GetParam().folder), GetParam().user);
    EXPECT_EQ(ErrorCode(reply), GetParam().code);
    // A refusal carries no partial listing beside the error.
    EXPECT_FALSE(reply.isMember("data"));
}

// An unknown share gets the same 403 as a share without rights, so the code does not tell a caller
// which shares exist. Inside a permitted share, a missing folder, a plain file and a ".." segment
// share 401. A path without its leading slash names no share, hence 403.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ListServiceRefusalTest,
    ::testing::Values(RefusalCase{"NoRightOnShare", "alice", "/other", 403},
                      RefusalCase{"UserWithoutRights", "carol", "/photo", 403},
                      RefusalCase{"UnknownUser", "mallory", "/photo", 403},
                      RefusalCase{"UnknownShare", "alice", "/nosuch", 403},
                      RefusalCase{"MissingFolder", "alice", "/photo/missing", 401},
                      RefusalCase{"NotAFolder", "alice", "/photo/a.jpg", 401},
                      RefusalCase{"DotDotSegment", "alice", "/photo/../other", 401},
                      RefusalCase{"NoLeadingSlashNamesNoShare", "alice", "photo", 403}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(ListServiceTest, ListRightIsEnoughAndHomeIsTheUsersOwn)
{
    root.WriteFile("photo/a.jpg", "");
    root.WriteFile("homes/alice/mine.jpg", "");
    EXPECT_EQ(Names(Call(Params("/photo"), "bob")), (NameList{"a.jpg"}));

    // "/home" is not among the configured shares; it leads to the caller's folder under "homes".
    // The reply keeps the path as the caller wrote it and does not reveal the folder behind it.
    const Json::Value reply = Call(Params("/home"), "alice");
    EXPECT_EQ(Names(reply), (NameList{"mine.jpg"}));
    EXPECT_EQ(reply["data"]["files"][0]["path"].asString(), "/home/mine.jpg");
}

TEST_F(ListServiceTest, NamesAreListedAsTheyAre)
{
    // A leading space, a hidden file, a name that begins with ".." without being "..", UTF-8
    // beyond ASCII, and bytes that are not UTF-8 at all.
    const std::vector<std::string> odd = {"with space.jpg", " leading space", ".hidden.jpg",
                                          "..double", "caf\xc3\xa9.JPG", "bytes\xff\xfe.jpg"};
    for (const std::string& name : odd) {
        root.WriteFile("photo/sub dir/" + name, "x");
    }
    Json::Value params = Params("/photo/sub dir");
    params["additional"] = Strings({"size"});
    const Json::Value reply = Call(params);
    NameList expected = odd;
    // std::string compares bytes as unsigned, so bytes such as 0xc3 sort after ASCII whatever the
    // locale. The service has to use the same order: the blank (0x20) comes first, then
    // "..double", then ".hidden.jpg".
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(Names(reply), expected);
    for (const Json::Value& file : reply["data"]["files"]) {
        EXPECT_EQ(file["path"].asString(), "/photo/sub dir/" + file["name"].asString());
        EXPECT_EQ(file["additional"]["size"].asInt(), 1);
    }

    // The star also matches a leading dot and bytes that are not UTF-8, and ".JPG" matches without
    // regard to case. The two names without the extension drop out.
    params["pattern"] = "*.jpg";
    EXPECT_EQ(Names(Call(params)),
              (NameList{".hidden.jpg", "bytes\xff\xfe.jpg", "caf\xc3\xa9.JPG", "with space.jpg"}));
}

TEST_F(ListServiceTest, LinksAreListedOnlyWhenTheyStayInsideTheShare)
{
    root.WriteFile("photo/inside.jpg", "12345678");
    root.MakeDir("photo/album");
    root.WriteFile("outside/secret.jpg", "secret");
    root.MakeDir("outside/dir");
    // An absolute target is no reason for refusal: what counts is that it resolves to a place
    // inside the share. The next link does the same with a relative target.
    ASSERT_EQ(symlink((root / "photo/inside.jpg").c_str(), (root / "photo/link.jpg").c_str()), 0);
    ASSERT_EQ(symlink("album", (root / "photo/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((root / "outside/secret.jpg").c_str(), (root / "photo/escape.jpg").c_str()),
              0);
    // This target exists, so its absence from the reply comes from where it lies and not from a
    // broken link. It leaves the share through "..", the one before it through an absolute path.
    ASSERT_EQ(symlink("../outside/dir", (root / "photo/escapedir").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (root / "photo/passwd").c_str()), 0);
    // Resolved from the link's own folder, where no such file exists. The next link points at
    // itself, so following it fails as well.
    ASSERT_EQ(symlink("nowhere.jpg", (root / "photo/dangling.jpg").c_str()), 0);
    ASSERT_EQ(symlink("loop.jpg", (root / "photo/loop.jpg").c_str()), 0);

    // The same four names are expected with and without "size", so hiding a link may not depend on
    // whether details were asked for. The empty text means "not sent".
    for (const char* additional : {"", "size"}) {
        SCOPED_TRACE(additional);
        Json::Value params = Params("/photo");
        if (*additional != '\0') {
            params["additional"] = Strings({additional});
        }
        const Json::Value reply = Call(params);
        ASSERT_EQ(Names(reply), (NameList{"album", "inside.jpg", "link.jpg", "linkdir"}));
        const Json::Value& files = reply["data"]["files"];
        // The indexes hold because the ASSERT above has fixed the names: 2 is link.jpg and 3 is
        // linkdir. The kind reported is that of the target.
        EXPECT_FALSE(files[2]["isdir"].asBool());
        EXPECT_TRUE(files[3]["isdir"].asBool());
        if (*additional != '\0') {
            EXPECT_EQ(files[2]["additional"]["size"].asInt(), 8);  // the target's size
        }
    }
}

TEST_F(ListServiceTest, EntryGoneBeforeItsStatIsSkipped)
{
    root.WriteFile("photo/a.jpg", "");
    // The name that the fstatat at the top of the file reacts to. It sorts between two ordinary
    // files, so the reply also shows that the listing goes on after the gap.
    root.WriteFile("photo/vanishing.jpg", "");
    root.WriteFile("photo/z.jpg", "");
    Json::Value params = Params("/photo");
    params["additional"] = Strings({"time", "size"});
    const Json::Value reply = Call(params);
    EXPECT_EQ(Names(reply), (NameList{"a.jpg", "z.jpg"}));
    // The vanished entry is left out of the total as well, so the count agrees with the names.
    EXPECT_EQ(reply["data"]["total"].asInt(), 2);
}

TEST_F(ListServiceTest, UnreadableFolderIsItsOwnError)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to leave root for another user";
    }
    root.MakeDir("photo/locked");
    // With root as owner, 0700 leaves other users no way to read or enter the folder. The mode is
    // set outright, so the process's umask has no say.
    ASSERT_EQ(chmod((root / "photo/locked").c_str(), 0700), 0);
    // Runs as another user in a child: root reads every folder.
    EXPECT_EXIT(
        {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
                // Exit code 3 keeps a failed change of user apart from a wrong answer, which is 1.
                // The group ids are changed first, because the process loses the right to do so
                // once it stops being root. _exit ends the child without running the exit handlers
                // it inherited.
                _exit(3);
            }
            const Json::Value reply = Call(Params("/photo/locked"));
            _exit(reply["error"]["code"].asInt() == 402 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
