// Method "list" of the dlopen'ed module, served by the reference host: the
// request it sends to the file-listing service (a scripted one that records
// what it gets), what it makes of the reply, and real folders listed by the
// host's own service.
#include "two_user_share.h"
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "refhost/api/api_registry.h"
#include "refhost/services/list_service.h"
#include "refhost/api/module_loader.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using testsupport::Hex;
using testsupport::ModuleHost;
using testsupport::TempDir;

// Both UseScripted and the failure tests pass this name with the same 2 and "list". A registration
// under any other key would leave the host's own service answering the module.
const char* const kListApi = "VORNA.Vaultry.List";

// The 30 extensions the module lists, in its order.
const char* const kPattern =
    "*.jpg,*.jpeg,*.jpe,*.bmp,*.png,*.tif,*.tiff,*.gif,*.arw,*.srf,"
    "*.sr2,*.dcr,*.k25,*.kdc,*.cr2,*.crw,*.nef,*.mrw,*.ptx,*.pef,"
    "*.raf,*.3fr,*.erf,*.mef,*.mos,*.orf,*.rw2,*.dng,*.x3f,*.raw";

// Stands in for the host's file-listing service and records each call.
struct ScriptedService {
    // Nothing returns from Serve with the response left untouched, which is neither a success nor
    // an error.
    enum class Answer { Success, Error, Nothing };
    Answer answer = Answer::Success;
    Json::Value result;  // for Success: the data
    int code = 0;        // for Error
    int calls = 0;
    Json::Value params;
    std::string user;
    // The ids start at -1, so a check for user id 0 cannot pass unless Serve really ran.
    uid_t euid = static_cast<uid_t>(-1);
    gid_t egid = static_cast<gid_t>(-1);

    // Serve reads the identity inside the call because the switch to root is over again once the
    // handler returns. It keeps only the latest request, so a test that compares params also
    // checks that calls is 1 where a second request would matter.
    void Serve(VORNA::APIRequest& request, VORNA::APIResponse& response)
    {
        ++calls;
        params = request.Params();
        user = request.GetLoginUserName();
        euid = geteuid();
        egid = getegid();
        if (answer == Answer::Success) {
            response.SetSuccess(result);
        } else if (answer == Answer::Error) {
            response.SetError(code, Json::Value());
        }
    }
};

// Builds one entry in the shape the listing service answers with. The three times differ on
// purpose: an mtime of 100 comes with atime 101 and ctime 102, so copying the wrong one fails the
// comparison.
Json::Value File(const char* name, Json::Int64 mtime, Json::UInt64 size)
{
    Json::Value file;
    file["name"] = name;
    file["path"] = std::string("/photo/") + name;
    file["isdir"] = false;
    file["additional"]["size"] = size;
    file["additional"]["time"]["mtime"] = mtime;
    file["additional"]["time"]["atime"] = mtime + 1;
    file["additional"]["time"]["ctime"] = mtime + 2;
    return file;
}

// Both times get whole seconds, as the tests compare mtime as a plain number of seconds. A failed
// ASSERT leaves only this helper, so the calling test runs on, already marked as failed.
void SetMtime(const std::string& file, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// The account "nobody" of the tests: another user when running as root, so
// that switches are real; this process's own otherwise. Read once, before
// any call switches the process.
// The names of a "list" result, in its order.
std::vector<std::string> Names(const Json::Value& result)
{
    // A missing "list" reads as null through the const reference and gives an empty vector, the
    // same as an empty array. Tests that care about the difference check isArray() or compare the
    // array itself.
    std::vector<std::string> names;
    for (const Json::Value& name : result["list"]) {
        names.push_back(name.asString());
    }
    return names;
}

// These three are initialised in the order they are written, and the two below read kRoot, so it
// has to stay first.
const bool kRoot = geteuid() == 0;
const uid_t kOtherUid = kRoot ? 65534 : getuid();
const gid_t kOtherGid = kRoot ? 65534 : getgid();

// "list" switches to user id 0 around its call of the file-listing service;
// a process that cannot regain root gets error 100 (tested on its own).
#define SKIP_UNLESS_ROOT()                                                   \
    if (!kRoot) {                                                            \
        GTEST_SKIP() << "listing needs a process that can regain user id 0"; \
    }

// Each test gets its own folder tree and host, with four users of graded rights: alice writes to
// photo and reads family, bob may only list photo, carol has no right at all, and nobody has
// alice's rights under other ids. The scripted service is put in only by tests that call
// UseScripted; the others reach the host's own service.
class ListModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.MakeDir("photo");
        root.MakeDir("photo/sub");
        family = root.MakeDir("family");
        root.MakeDir("homes/alice");

        Json::Value alice;
        alice["photo"] = "rw";
        alice["family"] = "ro";
        Json::Value bob;
        bob["photo"] = "list";
        // Sharing alice's rights means that an error for this user cannot come from the share's
        // rights, only from the switching of identities.
        const Json::Value nobody = testsupport::UserWithIds("nobody", kOtherUid, kOtherGid, alice);

        Json::Value config;
        config["codepage"] = 42;
        config["homes"] = root / "homes";
        config["shares"].append(testsupport::Share("photo", share, true));
        config["shares"].append(testsupport::Share("family", family, false));
        config["users"].append(testsupport::SelfUser("alice", alice));
        config["users"].append(testsupport::SelfUser("bob", bob));
        config["users"].append(testsupport::SelfUser("carol", Json::Value()));
        config["users"].append(nobody);
        host = std::make_unique<ModuleHost>(config);
        // Comes last so that whatever building the host may log is gone before a test asserts that
        // the log is empty.
        testsupport::ClearLog();
    }

    // The function registered by UseScripted holds a pointer to this fixture. It has to be
    // replaced before the fixture is destroyed, or a later call would reach a dead object. This
    // also restores the entry after a test has unregistered it.
    void TearDown() override
    {
        refhost::RegisterListService();  // the real one back for the next test
        host.reset();
    }

    // Puts the scripted service in place of the host's own.
    void UseScripted()
    {
        // Only the pointer to the fixture is captured, so a test may set the answer, code and
        // result after this call and they still take effect when the module asks.
        refhost::RegisterApi(kListApi, 2, "list",
                             [this](VORNA::APIRequest& request, VORNA::APIResponse& response) {
                                 scripted.Serve(request, response);
                             });
    }

    // Sends a "list" call through the host as the given user. The parameters are taken by value,
    // so adding the share does not change the caller's object.
    VORNA::APIResponse List(const std::string& folder, const char* user = "alice",
                            Json::Value params = Json::Value(Json::objectValue))
    {
        // Overwrites any "share" the caller put in, so a malformed share cannot be tested through
        // this helper; that test calls the handler directly.
        params["share"] = Hex(folder);
        return host->Call("list", params, user);
    }

    TempDir root;
    std::string share;
    std::string family;
    ScriptedService scripted;
    std::unique_ptr<ModuleHost> host;
};

TEST_F(ListModuleTest, SendsExactlyTheRequestDocumentOnceForTheLoginUser)
{
    SKIP_UNLESS_ROOT();
    UseScripted();
    const VORNA::APIResponse response = List("/photo/sub", "alice");
    ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
    ASSERT_EQ(scripted.calls, 1);
    EXPECT_EQ(scripted.user, "alice");

    // The whole document is compared, so a member too many fails the test just as a missing or
    // changed one does.
    Json::Value expected(Json::objectValue);
    expected["filetype"] = "file";
    expected["offset"] = 0;
    expected["limit"] = 10000;
    expected["sort_by"] = "name";
    expected["sort_direction"] = "ASC";
    // JSON arrays compare element by element, so "time" has to come before "size" here.
    expected["additional"].append("time");
    expected["additional"].append("size");
    expected["folder_path"] = "/photo/sub";
    expected["pattern"] = kPattern;
    EXPECT_EQ(scripted.params, expected) << scripted.params.toStyledString();
    EXPECT_TRUE(scripted.params["offset"].isInt());
    EXPECT_TRUE(scripted.params["limit"].isInt());
}

TEST_F(ListModuleTest, PatternHoldsThirtyExtensionsWithoutStrayCommas)
{
    SKIP_UNLESS_ROOT();
    UseScripted();
    ASSERT_TRUE(List("/photo").IsSuccess());
    const std::string pattern = scripted.params["pattern"].asString();
    std::vector<std::string> items;
    std::string::size_type start = 0;
    // Splits at each comma and keeps empty pieces: "*.a,,*.b" would give "*.a", "" and "*.b". At
    // the last item comma is npos, and substr cuts the oversized length down to the end of the
    // text. An empty piece changes the count of 30 and also fails the regular expression below.
    for (;;) {
        const std::string::size_type comma = pattern.find(',', start);
        items.push_back(pattern.substr(start, comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    ASSERT_EQ(items.size(), 30u);
    EXPECT_EQ(items.front(), "*.jpg");
    EXPECT_EQ(items.back(), "*.raw");
    for (const std::string& item : items) {
        EXPECT_TRUE(std::regex_match(item, std::regex(R"(\*\.[a-z0-9]+)"))) << item;
    }
}

// A null pointer and an empty text are different cases. Leaving the parameter out gives the
// defaults "name" and "ASC", while sending "" must reach the service as "".
struct SortCase {
    const char* name;
    const char* sortBy;   // null: not sent
    const char* sortDir;  // null: not sent
    const char* expectedBy;
    const char* expectedDirection;
};

// GoogleTest finds this by the type of its argument, so it has to sit in the same namespace as the
// struct. Without it a failing case would be printed as raw bytes, mostly pointer values.
void PrintTo(const SortCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListSortTextTest : public ListModuleTest, public ::testing::WithParamInterface<SortCase> {};

TEST_P(ListSortTextTest, ReachesTheServiceUnchanged)
{
    SKIP_UNLESS_ROOT();
    UseScripted();
    Json::Value params(Json::objectValue);
    if (GetParam().sortBy != nullptr) {
        params["sort_by"] = GetParam().sortBy;
    }
    if (GetParam().sortDir != nullptr) {
        // The client's parameter is "sort_dir", but the service receives it as "sort_direction",
        // as the check below shows.
        params["sort_dir"] = GetParam().sortDir;
    }
    ASSERT_TRUE(List("/photo", "alice", params).IsSuccess());
    EXPECT_EQ(scripted.params["sort_by"].asString(), GetParam().expectedBy);
    EXPECT_EQ(scripted.params["sort_direction"].asString(), GetParam().expectedDirection);
}

// The last generator argument turns the row's name into part of the test's name, so names must be
// unique and made of letters and digits. The byte 0xff never occurs in valid UTF-8, so the last
// row shows that the text is neither checked nor re-encoded on its way. The space after it also
// ends the hex escape.
INSTANTIATE_TEST_SUITE_P(
    SortTexts, ListSortTextTest,
    ::testing::Values(SortCase{"ShareAloneGivesDefaults", nullptr, nullptr, "name", "ASC"},
                      SortCase{"KeyOnly", "size", nullptr, "size", "ASC"},
                      SortCase{"DirectionOnly", nullptr, "desc", "name", "desc"},
                      SortCase{"MixedCase", "MtImE", "DeSc", "MtImE", "DeSc"},
                      SortCase{"Empty", "", "", "", ""},
                      SortCase{"Anything", "name; drop table", "\xff up", "name; drop table",
                               "\xff up"}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return info.param.name; });

// Runs without root on purpose. The parameters are judged before the switch to user id 0; were the
// order reversed, a process that cannot regain root would get 100 here instead of 101.
TEST_F(ListModuleTest, SortParameterWithoutTextFormIsBadParameter)
{
    UseScripted();
    for (const char* name : {"sort_by", "sort_dir"}) {
        SCOPED_TRACE(name);
        Json::Value params(Json::objectValue);
        // Indexing with "not" turns the parameter into an object, which JsonCpp cannot convert to
        // text.
        params[name]["not"] = "text";
        const VORNA::APIResponse response = List("/photo", "alice", params);
        EXPECT_EQ(response.ErrorCode(), 101);
        EXPECT_TRUE(response.ErrorPayload().isNull());
    }
    EXPECT_EQ(scripted.calls, 0);
}

// The pre-check refuses a "share" that is no text; the handler, called on
// its own as a host may, answers 101 for one that has no text form.
TEST_F(ListModuleTest, ShareWithoutTextFormIsBadParameterInTheHandler)
{
    UseScripted();
    const ApiMethodEntry* row = host->Module().MethodTable();
    // The table ends with a row whose api is null. If no method is called "list" the loop stops
    // there, and the assertion below requires a handler before one is called.
    while (row->api != nullptr && std::string(row->method) != "list") {
        ++row;
    }
    ASSERT_NE(row->handler, nullptr);
    for (const Json::Value& share : {Json::Value(Json::objectValue), Json::Value(Json::arrayValue)}) {
        Json::Value params(Json::objectValue);
        params["share"] = share;
        // Building the request by hand goes round host->Call and with it the pre-check, so the
        // handler's own test of the parameter is what answers.
        VORNA::APIRequest request(params, "alice", "test-session");
        VORNA::APIResponse response;
        row->handler(&request, &response);
        EXPECT_EQ(response.ErrorCode(), 101);
        EXPECT_TRUE(response.ErrorPayload().isNull());
    }
    EXPECT_EQ(scripted.calls, 0);
    EXPECT_TRUE(testsupport::LogLines().empty());
}

// One service reply and the result expected from it. JsonCpp compares the type before the value,
// so the rows write times as signed numbers (100) and sizes as unsigned ones (1u), matching Int64
// and UInt64 in File; a size written as 1 would not equal 1u.
struct ReplyCase {
    const char* name;
    Json::Value data;  // what the service answers as its success data
    std::vector<std::string> list;
    Json::Value mtime;
    Json::Value size;
    // Not always the length of list: a usable total from the service is passed on, even when fewer
    // names are listed.
    Json::UInt64 total;
};

void PrintTo(const ReplyCase& row, std::ostream* out)
{
    *out << row.name;
}

// Wraps the entries the way the service does, with a total equal to their number, whether or not
// each entry is usable.
Json::Value Files(std::initializer_list<Json::Value> files)
{
    Json::Value data;
    // Set explicitly so that no entries give an empty array rather than a missing member, which is
    // the separate case covered by WithoutFiles.
    data["files"] = Json::Value(Json::arrayValue);
    for (const Json::Value& file : files) {
        data["files"].append(file);
    }
    data["offset"] = 0;
    data["total"] = static_cast<int>(files.size());
    return data;
}

// Starting from an object value makes an empty list compare equal to {} and not to null. A member
// given as null stays present, which is how the row for an entry without "additional" expects it.
Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members)
{
    Json::Value object(Json::objectValue);
    for (const auto& member : members) {
        object[member.first] = member.second;
    }
    return object;
}

Json::Value NameOnly(const char* name)
{
    Json::Value file;
    file["name"] = name;
    return file;
}

// The expected result has no names but still the total 3: the count is taken over even when there
// is nothing to list.
Json::Value WithoutFiles()
{
    Json::Value data;
    data["offset"] = 0;
    data["total"] = 3;
    return data;
}

// The first window of a folder bigger than the one call may list.
Json::Value CutAt(Json::Value data, Json::Value total)
{
    // The total is any JSON value, so a row can also send what is no count. 123456u is passed on,
    // while "many" and -5 are replaced by the number of names listed, here 1.
    data["total"] = total;
    return data;
}

// Starts from a complete entry so that the name is the only thing wrong with it, and an entry left
// out can only be left out because of its name.
Json::Value Named(Json::Value name)
{
    Json::Value file = File("x", 1, 1);
    file["name"] = name;
    return file;
}

class ListReplyTest : public ListModuleTest, public ::testing::WithParamInterface<ReplyCase> {};

// Names cannot tell a missing "list" from an empty one, so the types of the three containers are
// checked as well as their contents.
TEST_P(ListReplyTest, CopiesNamesTimesAndSizes)
{
    SKIP_UNLESS_ROOT();
    UseScripted();
    scripted.result = GetParam().data;
    const VORNA::APIResponse response = List("/photo");
    ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
    const Json::Value& result = response.Result();
    EXPECT_EQ(Names(result), GetParam().list);
    EXPECT_EQ(result["mtime"], GetParam().mtime) << result["mtime"].toStyledString();
    EXPECT_EQ(result["size"], GetParam().size) << result["size"].toStyledString();
    EXPECT_TRUE(result["list"].isArray());
    EXPECT_TRUE(result["mtime"].isObject());
    EXPECT_TRUE(result["size"].isObject());
    // An assertion rather than an expectation, because asUInt64 throws on a value that is no
    // count.
    ASSERT_TRUE(result["total"].isUInt64());
    EXPECT_EQ(result["total"].asUInt64(), GetParam().total);
}

// In the row with names in any order, b.jpg comes with size 1 and later 5, and a.jpg with 2 and
// later 7. The list keeps all seven names, but the size object has five members, with 5 and 7 for
// those two. In the last row the numbers 7 and true are left out although JsonCpp could turn them
// into text: the name has to be a string. One name of seven entries remains, and the total stays
// 7.
INSTANTIATE_TEST_SUITE_P(
    Replies, ListReplyTest,
    ::testing::Values(
        ReplyCase{"TwoFiles",
                  Files({File("a.jpg", 100, 1), File("b.png", 200, 2)}),
                  {"a.jpg", "b.png"},
                  Object({{"a.jpg", 100}, {"b.png", 200}}),
                  Object({{"a.jpg", 1u}, {"b.png", 2u}}),
                  2},
        ReplyCase{"NullData", Json::Value(), {}, Json::Value(Json::objectValue),
                  Json::Value(Json::objectValue), 0},
        ReplyCase{"DataWithoutFiles", WithoutFiles(), {}, Json::Value(Json::objectValue),
                  Json::Value(Json::objectValue), 3},
        ReplyCase{"EmptyFolder", Files({}), {}, Json::Value(Json::objectValue),
                  Json::Value(Json::objectValue), 0},
        ReplyCase{"EntryWithoutAdditional",
                  Files({NameOnly("bare.jpg"), File("c.jpg", 300, 3)}),
                  {"bare.jpg", "c.jpg"},
                  Object({{"bare.jpg", Json::Value()}, {"c.jpg", 300}}),
                  Object({{"bare.jpg", Json::Value()}, {"c.jpg", 3u}}),
                  2},
        ReplyCase{"DuplicateNamesKeepTheLaterValues",
                  Files({File("d.jpg", 400, 4), File("d.jpg", 500, 5)}),
                  {"d.jpg", "d.jpg"},
                  Object({{"d.jpg", 500}}),
                  Object({{"d.jpg", 5u}}),
                  2},
        // Replies sorted by size or time list names in no byte order: each
        // size still lands on its own name, the later duplicate winning.
        ReplyCase{"SizesStayWithTheirNamesInAnyOrder",
                  Files({File("b.jpg", 10, 1), File("a.jpg", 20, 2), File("B.jpg", 30, 3),
                         File("a", 40, 4), File("b.jpg", 50, 5), File("a.jpg.x", 60, 6),
                         File("a.jpg", 70, 7)}),
                  {"b.jpg", "a.jpg", "B.jpg", "a", "b.jpg", "a.jpg.x", "a.jpg"},
                  Object({{"B.jpg", 30}, {"a", 40}, {"a.jpg", 70}, {"a.jpg.x", 60}, {"b.jpg", 50}}),
                  Object({{"B.jpg", 3u}, {"a", 4u}, {"a.jpg", 7u}, {"a.jpg.x", 6u}, {"b.jpg", 5u}}),
                  7},
        ReplyCase{"NamesInDescendingOrder",
                  Files({File("c.jpg", 30, 3), File("b.jpg", 20, 2), File("a.jpg", 10, 1)}),
                  {"c.jpg", "b.jpg", "a.jpg"},
                  Object({{"a.jpg", 10}, {"b.jpg", 20}, {"c.jpg", 30}}),
                  Object({{"a.jpg", 1u}, {"b.jpg", 2u}, {"c.jpg", 3u}}),
                  3},
        ReplyCase{"DescendingWithDuplicatesKeepsTheLater",
                  Files({File("d.jpg", 40, 4), File("d.jpg", 50, 5), File("c.jpg", 30, 3)}),
                  {"d.jpg", "d.jpg", "c.jpg"},
                  Object({{"c.jpg", 30}, {"d.jpg", 50}}),
                  Object({{"c.jpg", 3u}, {"d.jpg", 5u}}),
                  3},
        ReplyCase{"TotalBeyondTheLimitIsPassedOn",
                  CutAt(Files({File("a.jpg", 1, 1), File("b.jpg", 2, 2)}), 123456u),
                  {"a.jpg", "b.jpg"},
                  Object({{"a.jpg", 1}, {"b.jpg", 2}}),
                  Object({{"a.jpg", 1u}, {"b.jpg", 2u}}),
                  123456},
        ReplyCase{"TotalNotACountIsTheNamesListed",
                  CutAt(Files({File("a.jpg", 1, 1)}), "many"),
                  {"a.jpg"},
                  Object({{"a.jpg", 1}}),
                  Object({{"a.jpg", 1u}}),
                  1},
        ReplyCase{"NegativeTotalIsTheNamesListed", CutAt(Files({File("a.jpg", 1, 1)}), -5),
                  {"a.jpg"}, Object({{"a.jpg", 1}}), Object({{"a.jpg", 1u}}), 1},
        ReplyCase{"EntriesWithoutATextNameAreLeftOut",
                  Files({Named(Json::Value(7)), Named(Json::Value(Json::objectValue)),
                         Named(Json::Value(Json::arrayValue)), Named(Json::Value(true)),
                         Json::Value("not an entry"), Json::Value(), File("ok.jpg", 9, 9)}),
                  {"ok.jpg"},
                  Object({{"ok.jpg", 9}}),
                  Object({{"ok.jpg", 9u}}),
                  7}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// With registered false nothing answers under the service's name, so answer and serviceCode play
// no part in that row.
struct FailureCase {
    const char* name;
    ScriptedService::Answer answer;
    int serviceCode;
    bool registered;
    int expected;
};

void PrintTo(const FailureCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListServiceFailureTest : public ListModuleTest,
                               public ::testing::WithParamInterface<FailureCase> {};

// A listing that failed must not reach the client as an empty folder.
TEST_P(ListServiceFailureTest, ReachesTheClientAsAnError)
{
    SKIP_UNLESS_ROOT();
    UseScripted();
    if (!GetParam().registered) {
        // UseScripted has already replaced the host's own entry under this key, so removing it
        // leaves no service at all. TearDown registers the real one again.
        refhost::UnregisterApi(kListApi, 2, "list");
    }
    scripted.answer = GetParam().answer;
    scripted.code = GetParam().serviceCode;
    scripted.result = Files({File("a.jpg", 1, 1)});
    const VORNA::APIResponse response = List("/photo");
    EXPECT_TRUE(response.IsAnswered());
    EXPECT_EQ(response.ErrorCode(), GetParam().expected);
    EXPECT_TRUE(response.ErrorPayload().isNull());
    // Also shows that a failed listing is not asked for a second time.
    EXPECT_EQ(scripted.calls, GetParam().registered ? 1 : 0);
}

// A code set by the service comes through as it is, 402 as 402 and 117 as 117. Only a service that
// leaves the response unanswered gives the module's own 100.
INSTANTIATE_TEST_SUITE_P(
    Failures, ListServiceFailureTest,
    ::testing::Values(
        FailureCase{"ServiceCodeIsKept", ScriptedService::Answer::Error, 402, true, 402},
        FailureCase{"AnotherServiceCode", ScriptedService::Answer::Error, 117, true, 117},
        FailureCase{"UnansweredIsUnknown", ScriptedService::Answer::Nothing, 0, true, 100},
        FailureCase{"NoServiceIsTheHostsCode", ScriptedService::Answer::Success, 0, false, 102}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Works with or without root, as the child gives root up if it has it. The user is "nobody"
// because the child then already holds that user's ids, so the switch to user id 0 is the one that
// fails.
TEST_F(ListModuleTest, FailedSwitchToRootIsUnknownErrorWithoutAsking)
{
    UseScripted();
    scripted.result = Files({File("a.jpg", 1, 1)});
    // In a child that cannot regain root: the switch to user id 0 fails.
    EXPECT_EXIT(
        {
            if (kRoot) {
                const gid_t group = kOtherGid;
                // The order matters: once the user id is no longer 0, the process may not change
                // its groups any more. The real, effective and saved ids are all set, because a
                // saved id of 0 would let the process become root again. Exit status 10 means this
                // preparation failed, not the module.
                if (setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 ||
                    setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
                    _exit(10);
                }
            }
            testsupport::ClearLog();
            const VORNA::APIResponse response = List("/photo", "nobody");
            if (response.ErrorCode() != 100) {
                // The child reports through its exit status: 11 for a wrong error code, 12 for a
                // service that was asked, 13 for a wrong number of log lines. _exit ends it
                // without running destructors, so the child's copy of the fixture is not torn
                // down.
                _exit(11);
            }
            if (scripted.calls != 0) {
                // The count has to be read here, as the child has its own copy of the memory and
                // the parent's counter stays at 0 whatever happens.
                _exit(12);
            }
            const std::regex line(R"(ZuvavAzoduzAPI\.cpp:[0-9]+ ERROR: IF_RUN_AS\(0, 0\))");
            int switchLines = 0;
            for (const testsupport::LogLine& logged : testsupport::LogLines()) {
                // The priority has to match exactly and the expression has to cover the whole
                // line; only the source line number is left open. The switch must be logged once,
                // so two such lines fail as well as none.
                if (logged.priority == (LOG_AUTH | LOG_ERR) && std::regex_match(logged.text, line)) {
                    ++switchLines;
                }
            }
            _exit(switchLines == 1 ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "");
}

// Uses "nobody" because its ids differ from root's when running as root; for a user with the
// process's own ids, a forgotten switch back would go unnoticed.
TEST_F(ListModuleTest, ServiceRunsAsRootAndTheUsersIdentityComesBack)
{
    SKIP_UNLESS_ROOT();
    UseScripted();
    ASSERT_TRUE(List("/photo", "nobody").IsSuccess());
    EXPECT_EQ(scripted.user, "nobody");
    EXPECT_EQ(scripted.euid, 0u);
    EXPECT_EQ(scripted.egid, 0u);
    // List returns with the process still acting as the calling user, so these ids show that the
    // module gave back the identity it found and did not stay root.
    EXPECT_EQ(geteuid(), kOtherUid);
    EXPECT_EQ(getegid(), kOtherGid);
}

// Needs no root: the missing right is found before the switch to user id 0, otherwise an
// unprivileged process would get 100 instead of 105.
TEST_F(ListModuleTest, NoListRightIs105WithoutLogOrListing)
{
    UseScripted();
    const VORNA::APIResponse response = List("/photo", "carol");
    EXPECT_EQ(response.ErrorCode(), 105);
    EXPECT_TRUE(response.ErrorPayload().isNull());
    EXPECT_EQ(scripted.calls, 0);
    EXPECT_TRUE(testsupport::LogLines().empty());
}

// The folder is both what is sent and what the result's "dir" must hold.
struct RightsCase {
    const char* name;
    const char* user;
    const char* folder;
    bool rw;
    bool indexed;
};

void PrintTo(const RightsCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListRightsTest : public ListModuleTest, public ::testing::WithParamInterface<RightsCase> {};

// Answered by the host's own service on folders without pictures. /photo does contain the folder
// "sub", but only files are asked for, so its list is empty too.
TEST_P(ListRightsTest, ResultHoldsSevenMembersWithBooleanFlags)
{
    SKIP_UNLESS_ROOT();
    const VORNA::APIResponse response = List(GetParam().folder, GetParam().user);
    ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
    const Json::Value& result = response.Result();
    // getMemberNames returns the names sorted, so the expected list is in alphabetical order, and
    // a new member in the result has to be added at its sorted place.
    EXPECT_EQ(result.getMemberNames(),
              (std::vector<std::string>{"dir", "indexed", "list", "mtime", "rw", "size", "total"}));
    ASSERT_TRUE(result["rw"].isBool());
    ASSERT_TRUE(result["indexed"].isBool());
    EXPECT_EQ(result["rw"].asBool(), GetParam().rw);
    EXPECT_EQ(result["indexed"].asBool(), GetParam().indexed);
    EXPECT_EQ(result["dir"].asString(), GetParam().folder);
    EXPECT_EQ(result["list"], Json::Value(Json::arrayValue));
    EXPECT_EQ(result["mtime"], Json::Value(Json::objectValue));
    EXPECT_EQ(result["size"], Json::Value(Json::objectValue));
    // Written as 0u because the total is unsigned; a signed 0 has another JSON type and would not
    // compare equal.
    EXPECT_EQ(result["total"], Json::Value(0u));
    EXPECT_TRUE(testsupport::LogLines().empty());
}

// bob's "list" right and alice's "ro" right are both enough to list, but neither sets rw. "/home"
// is not among the configured shares; for alice it is writable and not indexed.
INSTANTIATE_TEST_SUITE_P(
    Rights, ListRightsTest,
    ::testing::Values(RightsCase{"ReadWriteOnIndexedShare", "alice", "/photo", true, true},
                      RightsCase{"ReadWriteInSubfolder", "alice", "/photo/sub", true, true},
                      RightsCase{"ListOnly", "bob", "/photo/sub", false, true},
                      RightsCase{"ReadOnlyOnPlainShare", "alice", "/family", false, false},
                      RightsCase{"HomeFolderIsWritable", "alice", "/home", true, false}),
    [](const ::testing::TestParamInfo<RightsCase>& info) { return info.param.name; });

TEST_F(ListModuleTest, RealFolderListsPicturesOfAnyCaseAndNothingElse)
{
    SKIP_UNLESS_ROOT();
    struct Picture {
        const char* name;
        int bytes;
        time_t mtime;
    };
    // All sizes and times differ, and the times do not follow the names, so a value attached to
    // the wrong name or an ignored sort key shows up.
    const std::vector<Picture> pictures = {
        {"a.JPG", 5, 1000},          {"B.jpeg", 3, 4000},    {"c.Png", 9, 2000},
        {"d.TiFf", 1, 3000},         {"e.CR2", 7, 6000},     {".hidden.JPG", 2, 5000},
        {"with space.nef", 4, 7000}, {"caf\xc3\xa9.Raw", 6, 8000}};
    for (const Picture& picture : pictures) {
        // The time is set after the file is written, since writing would set it to the present
        // again.
        SetMtime(root.WriteFile("photo/sub/" + std::string(picture.name),
                                std::string(static_cast<std::size_t>(picture.bytes), 'x')),
                 picture.mtime);
    }
    // Near misses of the pattern: "jpg" has no dot, "tif." has nothing after it, and in
    // "x.jpg.bak" the picture extension is not at the end.
    for (const char* other : {"notes.txt", "archive.zip", "x.jpg.bak", "jpg", "noext", "tif."}) {
        root.WriteFile("photo/sub/" + std::string(other), "other");
    }
    // The folder's name fits *.jpg, so only the request for plain files keeps it out of the list.
    root.MakeDir("photo/sub/album.jpg");

    VORNA::APIResponse response = List("/photo/sub");
    ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
    const Json::Value& result = response.Result();
    // The order ignores case: a.JPG comes before B.jpeg, while plain byte order would put the
    // capital B first. The leading dot sorts before letters, and c.Png precedes the name starting
    // with "caf" for the same reason.
    EXPECT_EQ(Names(result), (std::vector<std::string>{".hidden.JPG", "a.JPG", "B.jpeg", "c.Png",
                                                        "caf\xc3\xa9.Raw", "d.TiFf", "e.CR2",
                                                        "with space.nef"}));
    for (const Picture& picture : pictures) {
        EXPECT_EQ(result["size"][picture.name].asInt(), picture.bytes) << picture.name;
        EXPECT_EQ(result["mtime"][picture.name].asInt64(), picture.mtime) << picture.name;
    }
    EXPECT_EQ(result["mtime"].size(), pictures.size());
    // Eight pictures give a total of 8; the six other files and the folder are not counted.
    EXPECT_EQ(result["total"].asUInt64(), pictures.size());
    EXPECT_TRUE(result["rw"].asBool());
    EXPECT_TRUE(result["indexed"].asBool());
    EXPECT_EQ(result["dir"].asString(), "/photo/sub");

    Json::Value params(Json::objectValue);
    params["sort_by"] = "mtime";
    params["sort_dir"] = "desc";
    // This replaces the answer that result was taken from, so the names below are read from
    // response anew.
    response = List("/photo/sub", "alice", params);
    ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
    EXPECT_EQ(Names(response.Result()),
              (std::vector<std::string>{"caf\xc3\xa9.Raw", "with space.nef", "e.CR2",
                                        ".hidden.JPG", "B.jpeg", "d.TiFf", "c.Png", "a.JPG"}));
}

// The module does not check the sort key itself; the host's own service refuses "colour" with 400,
// and that code comes back unchanged.
TEST_F(ListModuleTest, SortKeyTheServiceRefusesReachesTheClient)
{
    SKIP_UNLESS_ROOT();
    root.WriteFile("photo/a.jpg", "x");
    Json::Value params(Json::objectValue);
    params["sort_by"] = "colour";
    const VORNA::APIResponse response = List("/photo", "alice", params);
    EXPECT_EQ(response.ErrorCode(), 400);
    EXPECT_TRUE(response.ErrorPayload().isNull());
}

// Users with real, distinct ids on one share: the module passes on the file
// service's "folder not readable", and a planted link shows nothing.
class ListUserRightsTest : public ::testing::Test {
protected:
    static constexpr uid_t kAlice = 4011;
    static constexpr uid_t kBob = 4012;

    void SetUp() override
    {
        // Skipping here keeps the test body from running, so host is never used while it is still
        // null.
        if (!kRoot) {
            GTEST_SKIP() << "needs root to call as other users";
        }
        Json::Value config;
        // A failed ASSERT inside the helper returns only from the helper; this wrapper stops SetUp
        // too, before a half-built share is used.
        ASSERT_NO_FATAL_FAILURE(WriteTwoUserShare(root, kAlice, kBob, &config));
        root.WriteFile("photo/bob/own.jpg", "b");
        ASSERT_EQ(chown((root / "photo/bob").c_str(), kBob, kBob), 0);
        // A relative link is resolved from the folder that holds it, so this one points to
        // photo/alice/private.jpg. Its own name fits *.jpg, so the pattern alone would not keep it
        // out.
        ASSERT_EQ(symlink("../alice/private.jpg", (root / "photo/bob/peek.jpg").c_str()), 0);
        ASSERT_EQ(symlink("../alice", (root / "photo/bob/alias").c_str()), 0);
        host = std::make_unique<ModuleHost>(config);
        testsupport::ClearLog();
    }

    VORNA::APIResponse List(const std::string& folder, const char* user)
    {
        Json::Value params;
        params["share"] = Hex(folder);
        return host->Call("list", params, user);
    }

    TempDir root;
    std::unique_ptr<ModuleHost> host;
};

// alice's own listing comes first to prove that the folder holds a picture and can be listed, so
// bob's error is about him and not about the folder. The service runs with user id 0, which may
// read any of these folders, so the refusals show that the login user's rights decide.
TEST_F(ListUserRightsTest, FolderTheUserCannotReadIsNotReadable)
{
    const VORNA::APIResponse own = List("/photo/alice", "alice");
    ASSERT_TRUE(own.IsSuccess()) << own.ErrorCode();
    EXPECT_EQ(Names(own.Result()), std::vector<std::string>{"private.jpg"});

    // Only the first element names its type: the loop deduces the list's type from it, and the
    // bare braces that follow are converted to it.
    for (const auto& [user, folder] : {std::pair<const char*, const char*>{"bob", "/photo/alice"},
                                       {"bob", "/photo/rootonly"},
                                       {"alice", "/photo/rootonly"}}) {
        SCOPED_TRACE(std::string(user) + " " + folder);
        const VORNA::APIResponse response = List(folder, user);
        EXPECT_EQ(response.ErrorCode(), 402);
        EXPECT_TRUE(response.ErrorPayload().isNull());
    }
}

// Both users must get the same answer, even alice, who may read the link's target. The link is
// missing from the names, times and sizes, and the total of 1 does not hint at it either.
TEST_F(ListUserRightsTest, PlantedLinkRevealsNothing)
{
    for (const char* user : {"bob", "alice"}) {
        SCOPED_TRACE(user);
        const VORNA::APIResponse response = List("/photo/bob", user);
        ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
        const Json::Value& result = response.Result();
        EXPECT_EQ(Names(result), std::vector<std::string>{"own.jpg"});
        EXPECT_EQ(result["mtime"].getMemberNames(), std::vector<std::string>{"own.jpg"});
        EXPECT_EQ(result["size"].getMemberNames(), std::vector<std::string>{"own.jpg"});
        EXPECT_EQ(result["total"].asUInt64(), 1u);
        // A folder reached through the link is refused, not listed.
        EXPECT_EQ(List("/photo/bob/alias", user).ErrorCode(), 401);
    }
}

}  // namespace
