// The reference host's file-listing service "VORNA.Vaultry.List" v2 "list",
// called as the module calls it, through VORNA::APIRunner::Exec, on real
// folders.
#include "list/two_user_share.h"
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "refhost/services/name_order.h"

#include "host/webapi.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <dlfcn.h>
#include <sched.h>
#include <grp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <regex>
#include <thread>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

// Simulates an entry that another process removes between the directory read
// and its stat: the service must skip it. Defined in the executable, so the
// reference host's calls bind to it.
// Also counts the stats of entries, to show which entries the service
// looks at.
// And tells whether an entry was stat'ed on a thread other than the test's.
std::atomic<int> gEntryStats{0};
// Raised by fstatat below and never lowered there, so a test sets it to false before the call it
// wants to watch. It is also what ends the waiting in fstatat: left true from an earlier call, it
// would let the test's thread run on without waiting.
std::atomic<bool> gStatedOnAnotherThread{false};
// Set, the test's own thread waits at its stats until a helper has stat'ed
// once (5 s in all at most), so that the helpers take part however busy the
// machine is: a loaded machine may otherwise run the whole folder on the
// test's thread before a helper first gets a CPU.
std::atomic<bool> gAwaitHelper{false};
// Refilled by AwaitHelpers and shared by the stats that follow, so the limit holds for the waiting
// in total and not for each entry: 50000 waits of 100 us make 5 s. Once used up it goes on falling
// below zero, one step per stat, and nothing sleeps any more.
std::atomic<int> gHelperWaitsLeft{0};  // of 100 us each

// Tests pass SeveralCpus() before the call under test and false after it. With one processor there
// may be no helper to wait for, and the whole 5 s would be slept away. The count is refilled
// before the flag is raised, so a thread that sees the flag finds a full budget.
void AwaitHelpers(bool await)
{
    gHelperWaitsLeft = 50000;
    gAwaitHelper = await;
}

// Does its extra work before passing the call on, so the real stat sees a folder from which the
// file is already gone. It runs on several threads at once when a folder is large, which is why
// the state it shares with the tests is atomic.
extern "C" int fstatat(int dirFd, const char* name, struct stat* st, int flags)
{
    using Fn = int (*)(int, const char*, struct stat*, int);
    // RTLD_NEXT asks for the next definition after this one in the lookup order, the C library's;
    // calling fstatat by name here would recurse. The static is initialised once even when several
    // threads arrive together, as C++ guarantees for local statics.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fstatat"));
    // The file is really deleted, so the stat at the end fails as it would after another process
    // removed the entry. A test that wants the effect again has to write the file anew. The result
    // of unlinkat is ignored: a second stat of the same name simply finds nothing to remove.
    if (std::strcmp(name, "vanishing.jpg") == 0) {
        unlinkat(dirFd, name, 0);
    }
    // Counts names looked up relative to an open folder. A path relative to the working directory,
    // or the empty name by which a descriptor itself is stat'ed, is not an entry of a listing and
    // would spoil the exact counts the tests compare.
    if (dirFd != AT_FDCWD && name[0] != '\0') {
        ++gEntryStats;
        // On Linux the main thread's id equals the process id, so a difference means a helper
        // thread. The tests run on the main thread.
        if (gettid() != getpid()) {
            gStatedOnAnotherThread = true;
        }
        // The conditions are tested from left to right, so the budget is spent only by the main
        // thread, and only while no helper has been seen. Helpers never sleep here. If none turns
        // up, the loop gives up after the budget and the test's own check of
        // gStatedOnAnotherThread reports it.
        while (gAwaitHelper && gettid() == getpid() && !gStatedOnAnotherThread &&
               gHelperWaitsLeft.fetch_sub(1) > 0) {
            usleep(100);
        }
    }
    return real(dirFd, name, st, flags);
}

// Set, every allocation through operator new on a thread other than the
// test's fails, as it may on a helper thread of a call process near its
// address-space limit; counts the allocations refused.
std::atomic<bool> gHelpersWithoutMemory{false};
std::atomic<int> gRefusedOnHelpers{0};

// Replaces the allocation function for the whole program. The standard library's array and nothrow
// forms call this one by default, so they are covered as well. It takes its memory from malloc,
// which does not come back here.
void* operator new(std::size_t size)
{
    // The refusal comes before malloc and depends on the thread alone, so the main thread keeps
    // allocating while the flag is set. It throws what a real shortage would throw, and the code
    // under test takes its ordinary path for that.
    if (gHelpersWithoutMemory && gettid() != getpid()) {
        ++gRefusedOnHelpers;
        throw std::bad_alloc();
    }
    // operator new has to return a usable, non-null pointer even for size 0, while malloc(0) may
    // return null. Asking for one byte keeps a null result meaning failure and nothing else.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// The blocks of the operator new above are the C library's: freed there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept
{
    std::free(block);
}

// The compiler may pick the sized form when it knows the type. Both forms are replaced so that
// either choice hands the block back to the allocator it came from; malloc keeps the size itself,
// so the argument is not needed.
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
#pragma GCC diagnostic pop

namespace {

using testsupport::ModuleHost;
using testsupport::TempDir;

// Starts from an explicit array value: a default Json::Value is null, and an empty list would then
// be sent as null instead of as an empty array.
Json::Value Strings(std::initializer_list<const char*> items)
{
    Json::Value array(Json::arrayValue);
    for (const char* item : items) {
        array.append(item);
    }
    return array;
}

// Sets the access time together with the modification time, both at whole seconds, so files given
// the same value tie exactly. The change time cannot be chosen: utimensat moves it to the present.
// A failed assertion leaves this helper only, and the calling test goes on.
void SetMtime(const std::string& file, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

class ListServiceTest : public ::testing::Test {
protected:
    // The three users stand for the three levels the tests need on the share "photo": alice reads
    // and writes, bob may list, carol has no entry at all. The share "other" exists in the
    // configuration but no user has a right on it, so a refusal there is about rights and not
    // about an unknown share. The folders are made before the host is started on them.
    void SetUp() override
    {
        share = root.MakeDir("photo");
        outside = root.MakeDir("outside");
        root.MakeDir("homes/alice");

        Json::Value access;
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
        config["users"].append(testsupport::SelfUser("carol", Json::Value()));
        host = std::make_unique<ModuleHost>(config);
    }

    // The reply document of one call.
    Json::Value Call(Json::Value params, const char* user = "alice")
    {
        Json::Value reply;
        VORNA::APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", params, user);
        return reply;
    }

    // Holds the one parameter the service requires. Tests add members to it, so whatever they
    // leave out shows the service's default.
    static Json::Value Params(const std::string& folder)
    {
        Json::Value params;
        params["folder_path"] = folder;
        return params;
    }

    // Names of a successful reply, in reply order.
    static std::vector<std::string> Names(const Json::Value& reply)
    {
        // The check does not stop the test: a refused reply is printed and gives an empty list,
        // since looking up a missing member of a const Json::Value yields null and null has no
        // elements. Callers that index into the files afterwards therefore assert on the names
        // first.
        std::vector<std::string> names;
        EXPECT_TRUE(reply["success"].asBool()) << reply.toStyledString();
        for (const Json::Value& file : reply["data"]["files"]) {
            names.push_back(file["name"].asString());
        }
        return names;
    }

    // A reply without an error object gives 0, the integer value of a JSON null, which matches
    // none of the codes the tests expect.
    static int ErrorCode(const Json::Value& reply)
    {
        EXPECT_FALSE(reply["success"].asBool()) << reply.toStyledString();
        return reply["error"]["code"].asInt();
    }

    TempDir root;
    std::string share;
    std::string outside;
    // Declared last and so destroyed first: the host is gone before root, whose folders it serves.
    std::unique_ptr<ModuleHost> host;
};

using NameList = std::vector<std::string>;

TEST_F(ListServiceTest, ListsEveryEntryWithShareAndKind)
{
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
    // asBool would also accept a number such as 1, so the type is checked on its own: clients get
    // a JSON true or false.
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
    // Taken after SetMtime, because that call also moves the change time. Nothing reads the file's
    // content between here and the listings, so the access time stays comparable too.
    ASSERT_EQ(stat(file.c_str(), &st), 0);

    Json::Value params = Params("/photo");
    params["additional"] = Strings({"size"});
    Json::Value entry = Call(params)["data"]["files"][0];
    EXPECT_EQ(entry["additional"]["size"].asUInt64(), 5u);
    EXPECT_FALSE(entry["additional"].isMember("time"));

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

// A null pointer leaves the parameter out, while an empty string is sent as such. The rows
// "Everything" and "AllExplicit" differ in just that and expect the same nine entries.
struct FilterCase {
    const char* name;
    const char* filetype;  // null: not sent
    const char* pattern;   // null: not sent
    NameList expected;
};

void PrintTo(const FilterCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListServiceFilterTest : public ListServiceTest,
                              public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ListServiceFilterTest, KeepsTheMatchingEntries)
{
    root.WriteFile("photo/IMG.JPG", "");
    root.WriteFile("photo/a.jpg", "");
    root.WriteFile("photo/b.Png", "");
    root.WriteFile("photo/notes.txt", "");
    root.WriteFile("photo/jpg", "");
    root.WriteFile("photo/x.jpg.bak", "");
    root.WriteFile("photo/wide.Panorama", "");
    root.MakeDir("photo/album.jpg");
    root.MakeDir("photo/raw");

    Json::Value params = Params("/photo");
    if (GetParam().filetype != nullptr) {
        params["filetype"] = GetParam().filetype;
    }
    if (GetParam().pattern != nullptr) {
        params["pattern"] = GetParam().pattern;
    }
    const Json::Value reply = Call(params);
    NameList expected = GetParam().expected;
    // The rows are written in plain byte order and brought into the service's own name order here,
    // so this test is about which entries are kept; the order itself is checked by the sorting
    // tests.
    std::sort(expected.begin(), expected.end(), refhost::NameBefore);
    EXPECT_EQ(Names(reply), expected);
    // The total counts what passed the filter and not what the folder holds: "*.jpg" with "file"
    // keeps 2 of the 9 entries and gives 2.
    EXPECT_EQ(reply["data"]["total"].asUInt(), GetParam().expected.size());
}

// An extension is what follows the last dot, compared whole and without regard to case: "*.jpg"
// takes IMG.JPG, but neither "jpg", which has no dot, nor "x.jpg.bak"; "*.xt" does not take
// notes.txt. "?.jpg" wants one character before the dot, so a.jpg fits and IMG.JPG does not. In
// "ManyExtensions" the forty unknown extensions and the repeated ones change nothing, and no file
// is listed twice.
INSTANTIATE_TEST_SUITE_P(
    Filters, ListServiceFilterTest,
    ::testing::Values(
        FilterCase{"Everything", nullptr, nullptr,
                   {"IMG.JPG", "a.jpg", "album.jpg", "b.Png", "jpg", "notes.txt", "raw",
                    "wide.Panorama", "x.jpg.bak"}},
        FilterCase{"FilesOnly", "file", nullptr,
                   {"IMG.JPG", "a.jpg", "b.Png", "jpg", "notes.txt", "wide.Panorama", "x.jpg.bak"}},
        FilterCase{"DirsOnly", "dir", nullptr, {"album.jpg", "raw"}},
        FilterCase{"AllExplicit", "all", "",
                   {"IMG.JPG", "a.jpg", "album.jpg", "b.Png", "jpg", "notes.txt", "raw",
                    "wide.Panorama", "x.jpg.bak"}},
        FilterCase{"ExtensionIgnoresCase", "file", "*.jpg", {"IMG.JPG", "a.jpg"}},
        FilterCase{"UpperCasePattern", "file", "*.PNG", {"b.Png"}},
        FilterCase{"SeveralPatterns", "file", "*.jpg,*.png", {"IMG.JPG", "a.jpg", "b.Png"}},
        FilterCase{"EmptyItemsIgnored", "file", ",*.txt,,", {"notes.txt"}},
        FilterCase{"OnlyCommasMatchAll", "dir", ",", {"album.jpg", "raw"}},
        FilterCase{"PatternAppliesToDirs", "all", "*.jpg", {"IMG.JPG", "a.jpg", "album.jpg"}},
        FilterCase{"WildcardsAndClasses", "file", "?.jpg,[n]*", {"a.jpg", "notes.txt"}},
        FilterCase{"WholeNamePattern", "file", "img.jpg", {"IMG.JPG"}},
        FilterCase{"NothingMatches", "file", "*.gif", {}},
        FilterCase{"LongExtension", "file", "*.PANORAMA,*.tif", {"wide.Panorama"}},
        FilterCase{"ManyExtensions", "file",
                   "*.JPG,*.x0,*.x1,*.x2,*.x3,*.x4,*.x5,*.x6,*.x7,*.x8,*.x9,*.x10,*.x11,*.x12,"
                   "*.x13,*.x14,*.x15,*.x16,*.x17,*.x18,*.x19,*.x20,*.x21,*.x22,*.x23,"
                   "*.x24,*.x25,*.x26,*.x27,*.x28,*.x29,*.x30,*.x31,*.x32,*.x33,*.x34,"
                   "*.x35,*.x36,*.x37,*.x38,*.x39,*.png,*.jpg,*.png",
                   {"IMG.JPG", "a.jpg", "b.Png"}},
        FilterCase{"ExtensionIsTheWholeLastOne", "file", "*.anorama,*.xt", {}}),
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

// Four files whose name, size and time orders all differ, so a key that was ignored would show as
// a wrong sequence. The parameters that a row leaves null are not sent and fall back to name,
// ascending.
TEST_P(ListServiceSortTest, OrdersByKeyAndDirection)
{
    // name order: a b c d; size order: c(1) a(2) d(2) b(3); mtime order: d b a c
    SetMtime(root.WriteFile("photo/a", "aa"), 3000);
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

// Files a and d are both 2 bytes long and tie by size. Ascending, the name decides and gives c a d
// b. Descending is the exact reverse, ties included: b d a c, and not b a d c. The last two rows
// and "NameDescLowerCase" also show the direction accepted in mixed or lower case as well as in
// capitals.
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

// By name, the listing is in the order people read names in: case and
// accents aside, numbers by their value, and one name never twice whatever
// the order the folder holds them in.
TEST_F(ListServiceTest, NamesAreInNaturalOrder)
{
    const NameList natural = {"a2.jpg",     "a10.jpg",    "Äpfel.jpg",  "apfel2.jpg",
                              "Apfel10.jpg", "b.jpg",      "IMG_9.jpg",  "img_10.JPG",
                              "IMG_100.jpg", "zebra.jpg"};
    // Written from last to first, so a service that returned the entries in the order of their
    // creation would fail. a2 comes before a10 because 2 is less than 10, although byte by byte
    // "1" sorts before "2".
    for (auto name = natural.rbegin(); name != natural.rend(); ++name) {
        root.WriteFile("photo/" + *name, "x");
    }
    Json::Value params = Params("/photo");
    params["sort_by"] = "name";
    EXPECT_EQ(Names(Call(params)), natural);
    params["sort_direction"] = "DESC";
    EXPECT_EQ(Names(Call(params)), NameList(natural.rbegin(), natural.rend()));
    // A window of the order is the same slice of it.
    params["sort_direction"] = "ASC";
    // Positions 3 to 6 counted from 0: apfel2.jpg, Apfel10.jpg, b.jpg and IMG_9.jpg.
    params["offset"] = 3;
    params["limit"] = 4;
    EXPECT_EQ(Names(Call(params)), NameList(natural.begin() + 3, natural.begin() + 7));
}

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

// Descending order makes it visible that the page is cut after sorting: offset 2 with limit 2
// skips e and d and gives c and b. Cutting first and sorting afterwards would give other names.
TEST_P(ListServicePageTest, PagesAfterSortingAndCountsAll)
{
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        root.WriteFile(std::string("photo/") + name, "");
    }
    Json::Value params = Params("/photo");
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
    // The reply repeats the offset as it was sent, even 9 in a folder of five, and says 0 when
    // none was sent; max turns the table's -1 into that 0.
    EXPECT_EQ(reply["data"]["offset"].asInt(), std::max(GetParam().offset, 0));
}

// A limit of 0 is a real limit and gives an empty page, unlike a limit left out, which gives the
// rest of the folder. An offset past the end is no error either; in both cases the total is still
// 5.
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

// Removing a member is marked by a JSON null, so a row cannot send null as a value.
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

// Starts from a request that would succeed and spoils one member, so the 400 can only be about
// that one. The reply has to name it as well, under error.errors.name.
TEST_P(ListServiceBadParameterTest, AnswersBadParameterNamingIt)
{
    root.WriteFile("photo/a.jpg", "");
    Json::Value params = Params("/photo");
    if (GetParam().value.isNull()) {
        params.removeMember(GetParam().member);
    } else {
        params[GetParam().member] = GetParam().value;
    }
    const Json::Value reply = Call(params);
    EXPECT_EQ(ErrorCode(reply), 400);
    EXPECT_EQ(reply["error"]["errors"]["name"].asString(), GetParam().member);
}

// Values are not converted on the way in: the text "3" is refused as an offset and the number 7 as
// a folder. Words have to match exactly, so "files" is refused where "file" is a valid type. For
// "additional", one unknown item is enough to refuse the whole request.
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

// The share is decided before the folder: 403 answers a user or share without a right, 401 a path
// that cannot be opened as a folder inside a share the user may list. The reply carries no "data"
// member at all, so a client cannot take a refusal for an empty folder.
TEST_P(ListServiceRefusalTest, RefusesWithItsCode)
{
    root.WriteFile("photo/a.jpg", "");
    root.WriteFile("outside/secret.jpg", "");
    const Json::Value reply = Call(Params(GetParam().folder), GetParam().user);
    EXPECT_EQ(ErrorCode(reply), GetParam().code);
    EXPECT_FALSE(reply.isMember("data"));
}

// An unknown share and a share without a right get the same 403, so the code does not tell which
// of the two it was. "/photo/../other" gets 401 and not the 403 of "/other": the dots are refused
// as they stand instead of being resolved to the other share first.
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

    // "/home" stands for the folder named after the user below the configured homes, here
    // homes/alice. The path in the reply keeps the form the client asked with and does not show
    // the real place.
    const Json::Value reply = Call(Params("/home"), "alice");
    EXPECT_EQ(Names(reply), (NameList{"mine.jpg"}));
    EXPECT_EQ(reply["data"]["files"][0]["path"].asString(), "/home/mine.jpg");
}

TEST_F(ListServiceTest, NamesAreListedAsTheyAre)
{
    // None of these may be mistaken for something special: "..double" begins with two dots but is
    // an ordinary name, and the leading space and the leading dot belong to theirs. The last two
    // are valid UTF-8 with letters of two and three bytes.
    const std::vector<std::string> odd = {"with space.jpg", " leading space", ".hidden.jpg",
                                          "..double", "caf\xc3\xa9.JPG", "\xe2\x82\xac.jpg"};
    for (const std::string& name : odd) {
        root.WriteFile("photo/sub dir/" + name, "x");
    }
    Json::Value params = Params("/photo/sub dir");
    params["additional"] = Strings({"size"});
    const Json::Value reply = Call(params);
    NameList expected = odd;
    std::sort(expected.begin(), expected.end(), refhost::NameBefore);
    ASSERT_EQ(Names(reply), expected);
    for (const Json::Value& file : reply["data"]["files"]) {
        EXPECT_EQ(file["path"].asString(), "/photo/sub dir/" + file["name"].asString());
        EXPECT_EQ(file["additional"]["size"].asInt(), 1);
    }

    params["pattern"] = "*.jpg";
    EXPECT_EQ(Names(Call(params)),
              (NameList{".hidden.jpg", "\xe2\x82\xac.jpg", "caf\xc3\xa9.JPG", "with space.jpg"}));
}

// Two such names would both reach the client as the same replacement text.
TEST_F(ListServiceTest, NamesThatAreNotUtf8AreLeftOutWithOneLogLine)
{
    // Each ill-formed name breaks UTF-8 in its own way: 0xff and 0xfe never occur in it, 0xc3
    // opens a two-byte letter that the dot does not complete, and ed a0 80 would encode a
    // surrogate, which UTF-8 forbids. "other" is ill-formed too, but the pattern drops it.
    for (const char* name : {"ok.jpg", "bytes\xff.jpg", "\xfe\xfe.jpg", "half\xc3.jpg",
                             "\xed\xa0\x80surrogate.jpg", "other\xff.txt"}) {
        root.WriteFile(std::string("photo/") + name, "x");
    }
    testsupport::ClearLog();
    Json::Value params = Params("/photo");
    params["pattern"] = "*.jpg";
    const Json::Value reply = Call(params);
    EXPECT_EQ(Names(reply), (NameList{"ok.jpg"}));
    EXPECT_EQ(reply["data"]["total"].asInt(), 1);

    const std::vector<testsupport::LogLine> lines = testsupport::LogLines();
    // One line for the whole folder, however many names it is about. The count is 4 although five
    // such names exist, as the .txt file was never a candidate. regex_match has to cover the
    // entire text; only the source line number is left open.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_WARNING);
    EXPECT_TRUE(std::regex_match(
        lines[0].text,
        std::regex(R"(list_service\.cpp:[0-9]+ left out 4 names that are not UTF-8 in /photo)")))
        << lines[0].text;

    testsupport::ClearLog();
    root.WriteFile("photo/sub/fine.jpg", "x");
    EXPECT_EQ(Names(Call(Params("/photo/sub"))), (NameList{"fine.jpg"}));
    EXPECT_TRUE(testsupport::LogLines().empty());
}

// A link may point anywhere and be changed at any moment: the service never
// lists one and never follows one, whatever it points to.
TEST_F(ListServiceTest, SymbolicLinksAreNeitherListedNorFollowed)
{
    root.WriteFile("photo/inside.jpg", "12345678");
    root.WriteFile("photo/album/in album.jpg", "x");
    root.WriteFile("outside/secret.jpg", "secret");
    root.MakeDir("outside/dir");
    // The links cover the forms a target can take: absolute and relative, to a file and to a
    // folder, inside the share and outside it, to nothing, and to the link itself.
    ASSERT_EQ(symlink((root / "photo/inside.jpg").c_str(), (root / "photo/link.jpg").c_str()), 0);
    ASSERT_EQ(symlink("inside.jpg", (root / "photo/relative.jpg").c_str()), 0);
    ASSERT_EQ(symlink("album", (root / "photo/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((root / "outside/secret.jpg").c_str(), (root / "photo/escape.jpg").c_str()),
              0);
    ASSERT_EQ(symlink("../outside/dir", (root / "photo/escapedir").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (root / "photo/passwd").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.jpg", (root / "photo/dangling.jpg").c_str()), 0);
    ASSERT_EQ(symlink("loop.jpg", (root / "photo/loop.jpg").c_str()), 0);

    for (const char* filetype : {"all", "file", "dir"}) {
        for (const char* sortBy : {"name", "size"}) {
            SCOPED_TRACE(std::string(filetype) + " " + sortBy);
            Json::Value params = Params("/photo");
            params["filetype"] = filetype;
            params["sort_by"] = sortBy;
            params["additional"] = Strings({"size", "time"});
            const NameList all = {"album", "inside.jpg"};
            NameList expected;
            for (const std::string& name : all) {
                // Traced for "file": the right side is false, so album (true) is dropped and
                // inside.jpg (false) is kept; for "dir" it is the other way round. "all" keeps
                // both before that comparison is reached.
                if (std::string(filetype) == "all" || (name == "album") == (*filetype == 'd')) {
                    expected.push_back(name);
                }
            }
            // A folder's size is the file system's: compare as sets.
            NameList names = Names(Call(params));
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, expected);
        }
    }
    // Nor is a folder reached through one, inside the share or not.
    EXPECT_EQ(ErrorCode(Call(Params("/photo/linkdir"))), 401);
    EXPECT_EQ(ErrorCode(Call(Params("/photo/escapedir"))), 401);
}

TEST_F(ListServiceTest, OnlyRegularFilesAndFoldersAreListed)
{
    root.WriteFile("photo/a.jpg", "x");
    root.MakeDir("photo/album.jpg");
    ASSERT_EQ(mkfifo((root / "photo/pipe.jpg").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = root / "photo/socket.jpg";
    // sun_path is an array of fixed size. The length has to be strictly smaller, so that the
    // terminating zero copied by strcpy still fits; a long temporary folder name would fail here
    // instead of writing past the array.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // bind has created the socket's file, and closing the descriptor does not remove it, so the
    // entry is still in the folder when it is listed.
    close(sock);
    // Making a device node needs privileges, so the device is left out of the folder otherwise.
    // The expectations stay the same, since it must not be listed in either case.
    if (geteuid() == 0) {
        ASSERT_EQ(mknod((root / "photo/device.jpg").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    }

    for (const char* sortBy : {"name", "mtime"}) {
        SCOPED_TRACE(sortBy);
        Json::Value params = Params("/photo");
        // Everything in the folder ends in .jpg and passes the pattern, so what is missing from
        // the replies was left out for its kind alone.
        params["pattern"] = "*.jpg";
        params["sort_by"] = sortBy;
        params["filetype"] = "file";
        EXPECT_EQ(Names(Call(params)), (NameList{"a.jpg"}));
        params["filetype"] = "all";
        params["additional"] = Strings({"size"});
        const Json::Value reply = Call(params);
        NameList names = Names(reply);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (NameList{"a.jpg", "album.jpg"}));
        EXPECT_EQ(reply["data"]["total"].asInt(), 2);
    }
}

TEST_F(ListServiceTest, EntryGoneBeforeItsStatIsSkipped)
{
    root.WriteFile("photo/a.jpg", "");
    root.WriteFile("photo/vanishing.jpg", "");
    root.WriteFile("photo/z.jpg", "");
    for (const char* sortBy : {"name", "size"}) {
        SCOPED_TRACE(sortBy);
        // The previous round's listing deleted the file through the fstatat above, so it is put
        // back before each call.
        root.WriteFile("photo/vanishing.jpg", "");
        Json::Value params = Params("/photo");
        params["sort_by"] = sortBy;
        params["additional"] = Strings({"time", "size"});
        const Json::Value reply = Call(params);
        EXPECT_EQ(Names(reply), (NameList{"a.jpg", "z.jpg"}));
        EXPECT_EQ(reply["data"]["total"].asInt(), 2);
    }
    // Gone from inside the window: the next entry takes its place.
    root.WriteFile("photo/vanishing.jpg", "");
    Json::Value params = Params("/photo");
    params["additional"] = Strings({"size"});
    // By name the folder holds a, vanishing, z, and position 1 is the one that disappears. The
    // window moves on to z instead of coming back empty, and the total is 2 because the lost entry
    // is taken out of the count as well.
    params["offset"] = 1;
    params["limit"] = 1;
    const Json::Value reply = Call(params);
    EXPECT_EQ(Names(reply), (NameList{"z.jpg"}));
    EXPECT_EQ(reply["data"]["total"].asInt(), 2);
}

// Sorted by name, a window of a big folder costs the stats of the window.
TEST_F(ListServiceTest, SortedByNameOnlyTheWindowIsStated)
{
    for (int i = 0; i < 60; ++i) {
        root.WriteFile("photo/" + std::to_string(100 + i) + ".jpg", "");
    }
    Json::Value params = Params("/photo");
    params["offset"] = 10;
    params["limit"] = 5;
    params["additional"] = Strings({"time", "size"});
    gEntryStats = 0;
    const Json::Value reply = Call(params);
    EXPECT_EQ(Names(reply), (NameList{"110.jpg", "111.jpg", "112.jpg", "113.jpg", "114.jpg"}));
    EXPECT_EQ(reply["data"]["total"].asInt(), 60);
    // Exactly the window: 5 stats for a folder of 60, with the total still 60. The count is set to
    // 0 just before the call, so what went before does not add to it.
    EXPECT_EQ(gEntryStats.load(), 5);

    params.removeMember("additional");
    gEntryStats = 0;
    EXPECT_EQ(Names(Call(params)).size(), 5u);
    // With no facts asked, sorting by name and filling in the reply do without a single fstatat,
    // so the kind of each entry has to be known without one.
    EXPECT_EQ(gEntryStats.load(), 0);
}

// Whether this process may run threads on more than one processor, so that
// a large folder is stat'ed on several threads.
bool SeveralCpus()
{
    // Asks for the processors this thread is allowed to use, which may be fewer than the machine
    // has, in a container for instance. If the question fails the answer is false, and the tests
    // then neither wait for helpers nor require them.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

// Thousands of entries are stat'ed on several threads: an entry gone before
// its stat is still left out, in the first pass of a sort by size as in the
// window of a sort by name, and every other entry keeps its own facts.
TEST_F(ListServiceTest, ManyEntriesStatedOnSeveralThreadsLeaveOutTheGone)
{
    const int count = 4000;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo/p%04d.jpg", i);
        // The size can be worked out from the name: p0010.jpg holds 10 % 7 = 3 bytes. The check
        // below reads the four digits back from the reply's name, so facts attached to the wrong
        // entry by one of the threads show up as a wrong size.
        root.WriteFile(name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    }
    for (const char* sortBy : {"name", "size"}) {
        SCOPED_TRACE(sortBy);
        root.WriteFile("photo/vanishing.jpg", "");
        Json::Value params = Params("/photo");
        params["sort_by"] = sortBy;
        params["additional"] = Strings({"size"});
        // Has to come before AwaitHelpers and the call: a true value left by the previous round
        // would end the waiting at once and would satisfy the check below without any helper at
        // work.
        gStatedOnAnotherThread = false;
        AwaitHelpers(SeveralCpus());
        const Json::Value reply = Call(params);
        AwaitHelpers(false);
        ASSERT_TRUE(reply["success"].asBool()) << reply["error"].toStyledString();
        const Json::Value& files = reply["data"]["files"];
        ASSERT_EQ(files.size(), static_cast<Json::ArrayIndex>(count));
        EXPECT_EQ(reply["data"]["total"].asInt(), count);
        for (const Json::Value& file : files) {
            const std::string name = file["name"].asString();
            ASSERT_NE(name, "vanishing.jpg");
            EXPECT_EQ(file["additional"]["size"].asInt(), std::stoi(name.substr(1, 4)) % 7) << name;
        }
        if (SeveralCpus()) {
            EXPECT_TRUE(gStatedOnAnotherThread.load());
        }
    }
}

// Names in many forms (case, accents, numbers of any length, punctuation),
// so many that their collation keys and the answer's entries are made on
// several threads: the answer is in the order of NameBefore, each entry
// with its own path and size, and it is the very same answer when no
// helper thread can allocate and the calling thread makes it all.
TEST_F(ListServiceTest, ManyNamesKeyedOnSeveralThreadsKeepTheirOrderWithoutHelpersMemory)
{
    const char* const stems[] = {"IMG_", "img_", "Ärger ", "arger ", "DSC", "é", "e", "Z-", "z_"};
    NameList expected;
    for (int i = 0; i < 6000; ++i) {
        // 7919 and 6007 have no common factor, so the numbers are distinct for i below 6007, and
        // no two names are equal even where stems differ in case or accent alone. They come in
        // scattered order: i = 0 gives IMG_0.jpg and i = 1 gives img_1912.jpg.
        const std::string name = stems[i % 9] + std::to_string((i * 7919) % 6007) + ".jpg";
        root.WriteFile("photo/" + name, std::string(static_cast<std::size_t>(i % 5), 'x'));
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end(), refhost::NameBefore);
    for (const char* direction : {"ASC", "DESC"}) {
        SCOPED_TRACE(direction);
        Json::Value params = Params("/photo");
        params["sort_direction"] = direction;
        params["additional"] = Strings({"size", "time"});
        const Json::Value reply = Call(params);
        NameList inOrder = expected;
        if (std::string(direction) == "DESC") {
            std::reverse(inOrder.begin(), inOrder.end());
        }
        ASSERT_EQ(Names(reply), inOrder);
        for (const Json::Value& file : reply["data"]["files"]) {
            const std::string name = file["name"].asString();
            ASSERT_EQ(file["path"].asString(), "/photo/" + name);
            struct stat st {};
            ASSERT_EQ(stat((share + "/" + name).c_str(), &st), 0) << name;
            ASSERT_EQ(file["additional"]["size"].asInt64(), st.st_size) << name;
        }

        gRefusedOnHelpers = 0;
        // Raised around this one call and lowered before anything is compared. The whole reply is
        // compared with the earlier one, so a name, a time or a position lost together with a
        // failed helper would be noticed.
        gHelpersWithoutMemory = true;
        const Json::Value alone = Call(params);
        gHelpersWithoutMemory = false;
        EXPECT_EQ(alone, reply);
    }
}

// Names of every length up to the longest a folder holds, so many that the
// folder takes several reads, each ending at another place among them:
// every name is listed once, whole.
TEST_F(ListServiceTest, NamesAcrossManyReadsOfTheFolderComeWhole)
{
    NameList expected;
    for (int i = 0; i < 1500; ++i) {
        const std::string number = std::to_string(i);
        // The stem is at most 250 characters less the digits, so stem, number and ".jpg" together
        // reach 254 bytes at most and stay within Linux's limit of 255 for a name. For i = 10: 370
        // % 248 = 122, a stem of 123 letters k, and a name of 129 bytes.
        const std::size_t stemLength = 1 + static_cast<std::size_t>(i * 37) % (250 - number.size());
        std::string name = std::string(stemLength, static_cast<char>('a' + i % 26)) + number + ".jpg";
        root.WriteFile("photo/" + name, "");
        expected.push_back(std::move(name));
    }
    std::sort(expected.begin(), expected.end(), refhost::NameBefore);
    Json::Value params = Params("/photo");
    params["pattern"] = "*.jpg";
    const Json::Value reply = Call(params);
    EXPECT_EQ(Names(reply), expected);
    EXPECT_EQ(reply["data"]["total"].asUInt64(), expected.size());
}

// A folder of pictures and other files with many equal sizes and times,
// named in both cases: every window of the answer is the same slice of a
// plain full sort, for every key and direction.
class ListServiceWindowTest
    : public ListServiceTest,
      public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(ListServiceWindowTest, EveryWindowIsASliceOfTheFullSort)
{
    struct Picture {
        std::string name;
        std::size_t size;
        time_t mtime;
    };
    // A fixed seed gives the same sequence of numbers in each run, so a failure can be repeated.
    std::mt19937 random(20261222);
    const char* const pictureExt[] = {"jpg", "JPG", "Png", "NEF", "jpeg", "TIF"};
    const char* const otherExt[] = {"txt", "JPG.bak", "mov", "xmp"};
    std::vector<Picture> pictures;
    for (int i = 0; i < 150; ++i) {
        // The running number at the end keeps the names distinct, while three capitals and
        // twenty-six small letters in front make many of them begin alike.
        const std::string stem = std::string(1, static_cast<char>('A' + random() % 3)) +
                                 std::string(1, static_cast<char>('a' + random() % 26)) +
                                 std::to_string(i);
        if (random() % 4 == 0) {
            root.WriteFile("photo/" + stem + "." + otherExt[random() % 4], "o");
            continue;
        }
        // Four sizes and five times for over a hundred pictures leave large groups of equals, and
        // the edges of a window are likely to fall inside one. That is where a partial sort could
        // differ from a full one.
        Picture picture{stem + "." + pictureExt[random() % 6], random() % 4,
                        static_cast<time_t>(1600000000 + random() % 5)};
        SetMtime(root.WriteFile("photo/" + picture.name, std::string(picture.size, 'p')),
                 picture.mtime);
        pictures.push_back(picture);
    }
    const std::string sortBy = std::get<0>(GetParam());
    const bool descending = std::string(std::get<1>(GetParam())) == "DESC";
    // The reference order. Among equal sizes or times the names are compared byte by byte, not in
    // the natural order used for the key "name": with equal sizes Aa10.jpg comes before Aa2.jpg,
    // by name after it. As the names are distinct, no two pictures tie in the end and the sorted
    // sequence is unique, so reversing it gives the one right descending order.
    auto before = [&](const Picture& a, const Picture& b) {
        if (sortBy == "size" && a.size != b.size) {
            return a.size < b.size;
        }
        if (sortBy == "mtime" && a.mtime != b.mtime) {
            return a.mtime < b.mtime;
        }
        return sortBy == "name" ? refhost::NameBefore(a.name, b.name) : a.name < b.name;
    };
    std::sort(pictures.begin(), pictures.end(), before);
    if (descending) {
        std::reverse(pictures.begin(), pictures.end());
    }
    const int count = static_cast<int>(pictures.size());

    // Besides plain pages: no limit, a window that runs past the end, the last entry alone, a
    // window that starts right at the end, and one with limit 0.
    const std::vector<std::pair<int, int>> windows = {
        {0, -1}, {0, 1}, {0, 10}, {7, 13}, {count - 3, 10}, {count - 1, 1}, {count, 5}, {3, 0}};
    for (const auto& [offset, limit] : windows) {
        SCOPED_TRACE("offset " + std::to_string(offset) + " limit " + std::to_string(limit));
        Json::Value params = Params("/photo");
        params["pattern"] = "*.jpg,*.jpeg,*.png,*.tif,*.nef";
        params["filetype"] = "file";
        params["sort_by"] = sortBy;
        params["sort_direction"] = std::get<1>(GetParam());
        params["offset"] = offset;
        if (limit >= 0) {
            params["limit"] = limit;
        }
        params["additional"] = Strings({"time", "size"});
        const Json::Value reply = Call(params);
        NameList expected;
        // For offset count - 3 and limit 10 this gives count, hence three names. For offset count,
        // and for limit 0, it equals the offset and nothing is expected.
        const int end = limit < 0 ? count : std::min(count, offset + limit);
        for (int i = offset; i < end; ++i) {
            expected.push_back(pictures[static_cast<std::size_t>(i)].name);
        }
        ASSERT_EQ(Names(reply), expected);
        EXPECT_EQ(reply["data"]["total"].asInt(), count);
        const Json::Value& files = reply["data"]["files"];
        for (Json::ArrayIndex i = 0; i < files.size(); ++i) {
            // The reply counts from 0 within its window, the reference from 0 in the whole order,
            // hence the offset. Size and time are compared for each entry, not just the name.
            const Picture& picture = pictures[static_cast<std::size_t>(offset) + i];
            EXPECT_EQ(files[i]["additional"]["size"].asUInt64(), picture.size);
            EXPECT_EQ(files[i]["additional"]["time"]["mtime"].asInt64(), picture.mtime);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KeysAndDirections, ListServiceWindowTest,
                         ::testing::Combine(::testing::Values("name", "size", "mtime"),
                                            ::testing::Values("ASC", "DESC")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) +
                                    std::get<1>(info.param);
                         });

// Every rename-exchange of a folder of the share with a link to a folder
// outside it, while the folder (or one below it) is listed over and over:
// never is anything of the outside listed. The outside folders are readable,
// so only the resolution stands in the way.
TEST_F(ListServiceTest, FolderSwappedWithALinkNeverLeadsOutOfTheShare)
{
    root.WriteFile("photo/mid/inside.jpg", "x");
    root.WriteFile("photo/mid/sub/inside.jpg", "x");
    root.WriteFile("outside/secret.jpg", "s");
    root.WriteFile("outside/sub/secret.jpg", "s");
    const std::string folder = root / "photo/mid";
    const std::string link = root / "photo/swap";
    ASSERT_EQ(symlink((root / "outside").c_str(), link.c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    // Nothing between here and the join may leave the test early, as destroying a thread that is
    // still joinable ends the process. The checks in the loop below are therefore EXPECT and not
    // ASSERT. stop and swaps are atomic because both threads use them; the two counters below
    // belong to this thread alone.
    std::thread swapper([&] {
        while (!stop) {
            // RENAME_EXCHANGE swaps the two names in one step, so "photo/mid" exists at every
            // moment, either as the real folder or as the link. A failed exchange is not counted
            // and is tried again in the next turn.
            if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
                ++swaps;
            }
        }
    });
    int escapes = 0;
    int listed = 0;
    for (int i = 0; i < 3000; ++i) {
        // The even turns meet the link as the last part of the path, the odd ones as a part in the
        // middle, since "sub" exists on both sides.
        const Json::Value reply = Call(Params(i % 2 == 0 ? "/photo/mid" : "/photo/mid/sub"));
        if (!reply["success"].asBool()) {
            // Meeting the link is an expected outcome and has the same code as any folder reached
            // through one. Another code would mean that the swap confused the service in some
            // other way.
            EXPECT_EQ(reply["error"]["code"].asInt(), 401) << reply.toStyledString();
            continue;
        }
        for (const std::string& name : Names(reply)) {
            if (name == "secret.jpg") {
                ++escapes;
            } else if (name == "inside.jpg") {
                ++listed;
            }
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(escapes, 0);
    // Without these two the test could pass while nothing happened: if no exchange ever succeeded,
    // or if every call was refused.
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(listed, 0);
}

// Users with real, distinct ids: the service reads as the named user, so the
// system's rights on folders hold beside the configuration's levels.
class ListServiceUserRightsTest : public ::testing::Test {
protected:
    static constexpr uid_t kAlice = 4001;
    static constexpr uid_t kBob = 4002;

    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to list as other users";
        }
        Json::Value config;
        // The helper reports problems by assertions of its own, which would return from the helper
        // only; the wrapper stops the set-up as well.
        ASSERT_NO_FATAL_FAILURE(WriteTwoUserShare(root, kAlice, kBob, &config));
        root.WriteFile("photo/bobs group/shared.jpg", "g");
        // Owned by root, with the group whose number is bob's id. Mode 0750 lets that group read
        // and search and gives others nothing, so bob gets in through his group and alice stays
        // out.
        ASSERT_EQ(chown((root / "photo/bobs group").c_str(), 0, kBob), 0);
        ASSERT_EQ(chmod((root / "photo/bobs group").c_str(), 0750), 0);
        root.WriteFile("photo/open/a.jpg", "a");
        host = std::make_unique<ModuleHost>(config);
        // Remembered before any call, to be compared with the list after it.
        groups = Groups();
    }

    // The first call, with size 0, only asks for the number of groups. The second fills the list,
    // and the resize trims it to the number really written.
    static std::vector<gid_t> Groups()
    {
        std::vector<gid_t> list(static_cast<std::size_t>(getgroups(0, nullptr)));
        list.resize(static_cast<std::size_t>(getgroups(static_cast<int>(list.size()), list.data())));
        return list;
    }

    TempDir root;
    std::unique_ptr<ModuleHost> host;
    std::vector<gid_t> groups;
};

struct UserRightsCase {
    const char* name;
    const char* user;
    const char* folder;
    int code;  // 0: listed
    NameList names;
};

void PrintTo(const UserRightsCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListServiceUserRightsTableTest : public ListServiceUserRightsTest,
                                       public ::testing::WithParamInterface<UserRightsCase> {};

TEST_P(ListServiceUserRightsTableTest, AnswersWhatTheUserMayRead)
{
    const UserRightsCase& c = GetParam();
    Json::Value params;
    params["folder_path"] = c.folder;
    params["additional"] = Strings({"size", "time"});
    Json::Value reply;
    VORNA::APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", params, c.user);
    // 402 says that the system refused the user's read, unlike the 403 for a missing right in the
    // configuration and the 401 for a path that is no folder.
    if (c.code != 0) {
        EXPECT_FALSE(reply["success"].asBool()) << reply.toStyledString();
        EXPECT_EQ(reply["error"]["code"].asInt(), c.code);
        EXPECT_FALSE(reply.isMember("data"));
    } else {
        NameList names;
        for (const Json::Value& file : reply["data"]["files"]) {
            names.push_back(file["name"].asString());
        }
        EXPECT_EQ(names, c.names) << reply.toStyledString();
    }
    // The caller's identity comes back whole.
    EXPECT_EQ(geteuid(), 0u);
    // The service takes on another user's ids in this very process. If the group or the
    // supplementary groups were left behind, the tests that follow would run with the wrong
    // rights.
    EXPECT_EQ(getegid(), 0u);
    EXPECT_EQ(Groups(), groups);
}

// The configuration's level does not lift the system's rights: alice has "rw" on the share and is
// still refused the folder that belongs to root. "/photo/alice/deeper" gives bob 402 as well, the
// same answer as the folder above it, because the path cannot be followed that far as him.
INSTANTIATE_TEST_SUITE_P(
    Users, ListServiceUserRightsTableTest,
    ::testing::Values(
        UserRightsCase{"OwnerReadsOwnPrivateFolder", "alice", "/photo/alice", 0, {"private.jpg"}},
        UserRightsCase{"OtherUserCannotReadIt", "bob", "/photo/alice", 402, {}},
        UserRightsCase{"ListLevelCannotReadRootOnlyFolder", "bob", "/photo/rootonly", 402, {}},
        UserRightsCase{"ReadWriteLevelCannotEither", "alice", "/photo/rootonly", 402, {}},
        UserRightsCase{"GroupOfTheUserMayRead", "bob", "/photo/bobs group", 0, {"shared.jpg"}},
        UserRightsCase{"GroupOfAnotherMayNot", "alice", "/photo/bobs group", 402, {}},
        UserRightsCase{"BelowAnUnreadableFolder", "bob", "/photo/alice/deeper", 402, {}},
        UserRightsCase{"OpenFolderForAll", "bob", "/photo/open", 0, {"a.jpg"}}),
    [](const ::testing::TestParamInfo<UserRightsCase>& info) { return info.param.name; });

// The threads that stat a large folder act as the named user, as the
// calling thread does: in a folder bob may read but not search, he sees the
// names and none of the entries' facts; and the caller's identity comes
// back whole.
TEST_F(ListServiceUserRightsTest, HelperThreadsStatAsTheUser)
{
    const int count = 3000;
    for (int i = 0; i < count; ++i) {
        root.WriteFile("photo/unsearchable/p" + std::to_string(i) + ".jpg", "u");
    }
    // Others get read without search: the names can be read, but a stat of any entry is refused.
    ASSERT_EQ(chmod((root / "photo/unsearchable").c_str(), 0744), 0);
    Json::Value params;
    params["folder_path"] = "/photo/unsearchable";
    Json::Value reply;
    VORNA::APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", params, "bob");
    ASSERT_TRUE(reply["success"].asBool()) << reply.toStyledString();
    // No facts are asked here, so the names alone are enough and all 3000 are listed. The calls
    // below ask for the size and need a stat for each entry.
    EXPECT_EQ(reply["data"]["files"].size(), static_cast<Json::ArrayIndex>(count));

    params["additional"] = Strings({"size"});
    for (const char* sortBy : {"name", "size"}) {
        SCOPED_TRACE(sortBy);
        params["sort_by"] = sortBy;
        gStatedOnAnotherThread = false;
        AwaitHelpers(SeveralCpus());
        VORNA::APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", params, "bob");
        AwaitHelpers(false);
        ASSERT_TRUE(reply["success"].asBool()) << reply.toStyledString();
        // A stat made with root's rights would succeed and put its entry into the reply, so a
        // single helper that had not taken on bob's identity would show here. Entries whose facts
        // are refused are left out like vanished ones, and the call itself still succeeds.
        EXPECT_EQ(reply["data"]["files"].size(), 0u);
        EXPECT_EQ(reply["data"]["total"].asInt(), 0);
        if (SeveralCpus()) {
            EXPECT_TRUE(gStatedOnAnotherThread.load());
        }
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
        EXPECT_EQ(Groups(), groups);
    }
}

// A link that bob plants, to a picture in alice's private folder or to the
// folder itself, shows him nothing of it.
TEST_F(ListServiceUserRightsTest, PlantedLinkRevealsNothing)
{
    root.MakeDir("photo/bob");
    ASSERT_EQ(chown((root / "photo/bob").c_str(), kBob, kBob), 0);
    // Targets are relative to the link's own folder, photo/bob, so this one leads to
    // photo/alice/private.jpg.
    ASSERT_EQ(symlink("../alice/private.jpg", (root / "photo/bob/peek.jpg").c_str()), 0);
    ASSERT_EQ(symlink(root.Path().c_str(), (root / "photo/bob/up").c_str()), 0);
    ASSERT_EQ(symlink("../alice", (root / "photo/bob/alias").c_str()), 0);
    root.WriteFile("photo/bob/own.jpg", "b");

    // alice may read her private folder herself, yet she gets the same answers as bob: the links
    // are left out for being links, whatever the user's rights on the target are.
    for (const char* user : {"bob", "alice"}) {
        SCOPED_TRACE(user);
        Json::Value params;
        params["folder_path"] = "/photo/bob";
        params["additional"] = Strings({"size", "time"});
        Json::Value reply;
        VORNA::APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", params, user);
        ASSERT_TRUE(reply["success"].asBool()) << reply.toStyledString();
        ASSERT_EQ(reply["data"]["files"].size(), 1u);
        EXPECT_EQ(reply["data"]["files"][0]["name"].asString(), "own.jpg");
        EXPECT_EQ(reply["data"]["total"].asInt(), 1);

        params["folder_path"] = "/photo/bob/alias";
        VORNA::APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", params, user);
        // 401 and not 402: the path is refused at the link, before any right on the folder behind
        // it is considered.
        EXPECT_EQ(reply["error"]["code"].asInt(), 401);
    }
}

}  // namespace
