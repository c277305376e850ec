// Method "list" of the dlopen'ed module against scripted privilege, file-share
// and share-record services: which host questions it asks, in which order,
// with what, and what it makes of the answers. The services are defined in
// this executable (exported), so the module binds to them instead of the
// reference host's.
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "refhost/api/api_registry.h"
#include "refhost/services/list_service.h"

#include "host/privilege.h"
#include "host/share.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// What the scripted services answer; every question is recorded in order.
struct Script {
    // The defaults describe a run that succeeds with rw and indexed both true, so a case changes
    // just the answers it is about. The "ReadWriteLevel" case uses them unchanged.
    int listRight = 1;
    int resolved = 1;
    // Differs from the requested "/photo/x y" on purpose: a result that repeats this text shows
    // that "dir" comes from the resolver and not from the request. The part between the slashes,
    // "photo", is what the share lookup must ask for.
    std::string dir = "/photo/as resolved";
    int home = 0;
    // Zero is success. The cases expect 3 and -1 alike to end in error 105.
    int privilegeResult = 0;
    int level = SHARE_PRIV_RW;
    int shareResult = 0;
    // Lets a failing share lookup still hand out a record, to check that the caller releases it.
    bool recordOnFailure = false;
    std::uint32_t flags = VORNA_SHARE_INDEXED;
};

// The services below are free functions with no way to reach the fixture, so script and recording
// live in globals that SetUp resets for each test.
Script gScript;
std::vector<std::string> gCalls;
// Has static storage, so the scripted free function only records the call and releases nothing.
VORNAShare gRecord{};

}  // namespace

int VORNAPrivilege::FileAccessor::HasShareListPrivilege(const std::string& path,
                                                        const std::string& user,
                                                        const std::string& sessionId)
{
    gCalls.push_back("list-right " + path + "|" + user + "|" + sessionId);
    return gScript.listRight;
}

int DadizeFileShare::WfmFullPathGet(const char* path, std::string& sharePath,
                                    std::string& location, std::string& shareName,
                                    std::string& shareRoot, std::string user)
{
    // Recorded before the answer is chosen, so a failed resolution still shows up in the call
    // list.
    gCalls.push_back("resolve " + std::string(path) + "|" + user);
    if (gScript.resolved == 0) {
        // The output strings stay untouched on failure.
        return 0;
    }
    sharePath = gScript.dir;
    // Appears neither in the request nor in the resolved path, so finding it in the "home" entry
    // proves that the module passed on this very output.
    location = "/real/location";
    // A name that must not turn up later: the expected share lookup is for "photo", taken from
    // sharePath, and not for this value.
    shareName = "ignored";
    shareRoot = "/real";
    return gScript.resolved;
}

int DadizeFileShare::IsDirUserHome(const std::string& location, const char* userName)
{
    // The null check is needed because appending a null char pointer to a std::string is
    // undefined, and null is exactly what kHome expects here.
    gCalls.push_back("home " + location + "|" + (userName == nullptr ? "null" : userName));
    return gScript.home;
}

int DadizeFileShare::WfmLibGetPrivilege(const char* path, const char* user, const char* sessionId,
                                        WEBFM_SHARE_PRIVILEGE* privilege, int* isHome)
{
    // Both outputs are read before they are written, which records what the caller put there.
    // kPrivilege ends in "0|0", so the module has to set both to zero before the call.
    gCalls.push_back("privilege " + std::string(path) + "|" + user + "|" + sessionId + "|" +
                     std::to_string(*privilege) + "|" + std::to_string(*isHome));
    *privilege = static_cast<WEBFM_SHARE_PRIVILEGE>(gScript.level);
    // The level is stored even when the query fails. With the default read-write level and a
    // result of -1, error 105 therefore shows that the result code decides, not the level.
    return gScript.privilegeResult;
}

extern "C" int VORNAShareGet(const char* name, VORNAShare** share)
{
    // Notes whether the caller's pointer was null on entry, before it may be overwritten below.
    gCalls.push_back("share " + std::string(name) + "|" + (*share == nullptr ? "null" : "set"));
    // The record is shared by the tests, so its flags are loaded from the current script on each
    // lookup.
    gRecord.flags = gScript.flags;
    if (gScript.shareResult == 0 || gScript.recordOnFailure) {
        *share = &gRecord;
    }
    return gScript.shareResult;
}

extern "C" void VORNAShareFree(VORNAShare* share)
{
    // A pointer other than the one handed out is recorded under a different text, which makes the
    // comparison of the call lists fail.
    gCalls.push_back(share == &gRecord ? "free" : "free other");
}

namespace {

const char* const kFolder = "/photo/x y";
const char* const kSession = "sess-1";

// These strings must match the texts built by the scripted services character for character,
// including the order of the arguments and the "|" between them.
const std::string kListRight = "list-right /photo/x y|alice|sess-1";
const std::string kResolve = "resolve /photo/x y|alice";
const std::string kHome = "home /real/location|null";
const std::string kPrivilege = "privilege /photo/x y|alice|sess-1|0|0";
const std::string kSharePhoto = "share photo|null";
const std::string kShareEmpty = "share |null";
const std::string kFree = "free";

// The fields rw and indexed are compared only when code is 0; calls is the complete expected
// sequence for refusals and successes alike.
struct ResolutionCase {
    const char* name;
    Script script;
    int code;
    bool rw;
    bool indexed;
    std::vector<std::string> calls;
    const char* log;  // the one line expected at LOG_ERR after "ZuvavAzoduzAPI.cpp:N ", or null
};

void PrintTo(const ResolutionCase& row, std::ostream* out)
{
    *out << row.name;
}

// Starts from the default script and applies one change. The parameter is a plain function
// pointer, so the lambdas passed in cannot capture anything.
Script With(void (*change)(Script&))
{
    Script script;
    change(script);
    return script;
}

class ListResolutionTest : public ::testing::TestWithParam<ResolutionCase> {
protected:
    void SetUp() override
    {
        Json::Value access;
        access["photo"] = "rw";
        Json::Value config;
        config["codepage"] = 42;
        config["shares"].append(testsupport::Share("photo", root.Path(), true));
        config["users"].append(testsupport::SelfUser("alice", access));
        host = std::make_unique<testsupport::ModuleHost>(config);
        // Takes over the listing call with a handler that counts and answers with an empty file
        // array. It captures this fixture, so the registration must not outlast the test.
        refhost::RegisterApi("VORNA.Vaultry.List", 2, "list",
                             [this](VORNA::APIRequest&, VORNA::APIResponse& response) {
                                 ++serviceCalls;
                                 Json::Value data;
                                 data["files"] = Json::Value(Json::arrayValue);
                                 response.SetSuccess(data);
                             });
        // Done after the host is built, so calls and log lines from its construction do not count
        // towards the case.
        gScript = GetParam().script;
        gCalls.clear();
        testsupport::ClearLog();
    }

    void TearDown() override
    {
        // Replaces the handler that points into this fixture before the fixture is destroyed; it
        // also runs after a skipped or failed test.
        refhost::RegisterListService();
        host.reset();
    }

    testsupport::TempDir root;
    std::unique_ptr<testsupport::ModuleHost> host;
    int serviceCalls = 0;
};

TEST_P(ListResolutionTest, AsksTheHostInOrderAndReportsItsAnswers)
{
    const ResolutionCase& c = GetParam();
    // Refusals end before the listing is reached, so those cases run under any user id and only
    // successes are skipped.
    if (c.code == 0 && geteuid() != 0) {
        GTEST_SKIP() << "listing needs a process that can regain user id 0";
    }
    Json::Value params;
    params["share"] = testsupport::Hex(kFolder);
    const VORNA::APIResponse response = host->Call("list", params, "alice", kSession);

    // Compares order, number and arguments at once, so a missing "free" or an extra question fails
    // the case.
    EXPECT_EQ(gCalls, c.calls);
    std::vector<testsupport::LogLine> lines = testsupport::LogLines();
    if (c.log == nullptr) {
        // The message is evaluated only if the check fails, which means lines is not empty when
        // front() is called.
        EXPECT_TRUE(lines.empty()) << lines.front().text;
    } else {
        // Must stop the test on a mismatch, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, LOG_ERR);
        // The whole line has to match, with any source line number. The expected text is inserted
        // into the pattern unescaped, so regex metacharacters in it would take effect.
        EXPECT_TRUE(std::regex_match(lines[0].text,
                                     std::regex(std::string(R"(ZuvavAzoduzAPI\.cpp:[0-9]+ )") +
                                                c.log)))
            << lines[0].text;
    }
    if (c.code != 0) {
        EXPECT_EQ(response.ErrorCode(), c.code);
        EXPECT_TRUE(response.ErrorPayload().isNull());
        // A refused request must not reach the listing service.
        EXPECT_EQ(serviceCalls, 0);
        return;
    }
    ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
    EXPECT_EQ(serviceCalls, 1);
    const Json::Value& result = response.Result();
    // Comparing Json values also compares their type, so a number 1 would not pass for true.
    EXPECT_EQ(result["rw"], Json::Value(c.rw));
    EXPECT_EQ(result["indexed"], Json::Value(c.indexed));
    EXPECT_EQ(result["dir"].asString(), c.script.dir);
}

// The dir cases pin down how the share name is cut: skip one character, then read up to the next
// slash or the end. "Xphoto/deeper" gives "photo", "//photo" and "/" give an empty name that is
// still looked up, and an empty dir causes no lookup and is not indexed. Of the levels, only
// SHARE_PRIV_RW gives rw true; the unnamed level 3 lists without it.
INSTANTIATE_TEST_SUITE_P(
    Decisions, ListResolutionTest,
    ::testing::Values(
        ResolutionCase{"NoListRight", With([](Script& s) { s.listRight = 0; }), 105, false, false,
                       {kListRight}, nullptr},
        ResolutionCase{"ListRightMinusOneIsTrue", With([](Script& s) { s.listRight = -1; }), 0,
                       true, true,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"ListRightTwoIsTrue", With([](Script& s) { s.listRight = 2; }), 0, true,
                       true, {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree},
                       nullptr},
        ResolutionCase{"ResolvedMinusOneIsTrue", With([](Script& s) { s.resolved = -1; }), 0,
                       true, true,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"ResolvedTwoIsTrue", With([](Script& s) { s.resolved = 2; }), 0, true,
                       true, {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree},
                       nullptr},
        ResolutionCase{"HomeMinusOneIsTrue",
                       With([](Script& s) {
                           s.home = -1;
                           // Makes a wrong reading of -1 visible: if it counted as "not home", the
                           // privilege query would run, fail and give 105 instead of success.
                           s.privilegeResult = -1;
                       }),
                       0, true, true, {kListRight, kResolve, kHome, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"PrivilegeQueryFailsWithAPositiveCode",
                       With([](Script& s) { s.privilegeResult = 3; }), 105, false, false,
                       {kListRight, kResolve, kHome, kPrivilege},
                       "Failed to get privilege of alice at /photo/x y"},
        ResolutionCase{"ResolutionFails", With([](Script& s) { s.resolved = 0; }), 105, false,
                       false, {kListRight, kResolve},
                       "Failed to get info of alice at /photo/x y"},
        ResolutionCase{"HomeFolderSkipsThePrivilegeQuery",
                       With([](Script& s) {
                           s.home = 1;
                           // Neither this level nor the failing query may matter for a home
                           // folder, which is expected to be read-write without asking.
                           s.level = SHARE_PRIV_NONE;
                           s.privilegeResult = -1;
                       }),
                       0, true, true, {kListRight, kResolve, kHome, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"PrivilegeQueryFails", With([](Script& s) { s.privilegeResult = -1; }), 105,
                       false, false, {kListRight, kResolve, kHome, kPrivilege},
                       "Failed to get privilege of alice at /photo/x y"},
        ResolutionCase{"ReadWriteLevel", Script{}, 0, true, true,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"ListLevel", With([](Script& s) { s.level = SHARE_PRIV_LIST; }), 0, false,
                       true, {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"ReadOnlyLevel", With([](Script& s) { s.level = SHARE_PRIV_RO; }), 0,
                       false, true,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"NoneLevel", With([](Script& s) { s.level = SHARE_PRIV_NONE; }), 0, false,
                       true, {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"UnnamedLevel", With([](Script& s) { s.level = 3; }), 0, false, true,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"OtherFlagsAreNotIndexed",
                       With([](Script& s) { s.flags = ~std::uint32_t{VORNA_SHARE_INDEXED}; }), 0,
                       true, false,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"ShareRootItself", With([](Script& s) { s.dir = "/photo"; }), 0, true, true,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"FirstCharacterSkippedWhateverItIs",
                       With([](Script& s) { s.dir = "Xphoto/deeper"; }), 0, true, true,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr},
        ResolutionCase{"EmptyDirLooksUpNoShare", With([](Script& s) { s.dir = ""; }), 0, true,
                       false, {kListRight, kResolve, kHome, kPrivilege}, nullptr},
        ResolutionCase{"LoneSlashLooksUpEmptyName", With([](Script& s) { s.dir = "/"; }), 0, true,
                       true, {kListRight, kResolve, kHome, kPrivilege, kShareEmpty, kFree},
                       nullptr},
        ResolutionCase{"SlashSecondLooksUpEmptyName", With([](Script& s) { s.dir = "//photo"; }),
                       0, true, true,
                       {kListRight, kResolve, kHome, kPrivilege, kShareEmpty, kFree}, nullptr},
        ResolutionCase{"FailedShareLookupIsNotIndexed",
                       With([](Script& s) { s.shareResult = 1; }), 0, true, false,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto}, nullptr},
        ResolutionCase{"FailedLookupWithRecordFreesIt",
                       With([](Script& s) {
                           // The record carries the indexed flag, yet the non-zero result must
                           // give indexed false, while the record still has to be freed.
                           s.shareResult = -3;
                           s.recordOnFailure = true;
                       }),
                       0, true, false,
                       {kListRight, kResolve, kHome, kPrivilege, kSharePhoto, kFree}, nullptr}),
    [](const ::testing::TestParamInfo<ResolutionCase>& info) { return info.param.name; });

}  // namespace
