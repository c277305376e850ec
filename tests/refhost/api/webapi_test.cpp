// The web-API framework objects, the registry with its host error codes,
// in-process calls, module loading and the host's start-up.
#include "refhost/api/api_registry.h"
#include "host/webapi.h"
#include "refhost/config/host_config.h"
#include "refhost/contain/call_policy.h"
#include "refhost/startup/host_startup.h"
#include "refhost/api/module_loader.h"
#include "support/syslog_capture.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <syslog.h>

#include <sstream>
#include <string>

namespace {

using VORNA::APIParameter;
using VORNA::APIRequest;
using VORNA::APIResponse;

// One decoding case. Both texts are std::string and not char pointers, so a row can hold a zero
// byte inside its expected value.
struct HexCase {
    const char* name;
    std::string hex;
    std::string bytes;
};

class Hex2BinTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(Hex2BinTest, Decodes)
{
    // Bad input gives an empty string, the same answer as for empty input, so a caller that must
    // tell the two apart has to look at the input itself.
    EXPECT_EQ(WebUtils::Hex2Bin(GetParam().hex), GetParam().bytes);
}

// Two digits make one byte, in either case: "aBcD" gives 0xab 0xcd. One bad pair voids the whole
// result: "2f2fz0" starts with two good pairs and still gives nothing. The signed, prefixed and
// blank forms are ones that strtol would accept, so a decoder built on it without further checks
// would fail here.
const HexCase kHexCases[] = {
    {"Empty", "", ""},
    {"Slash", "2f", "/"},
    {"UpperCase", "2F70686F746F", "/photo"},
    {"MixedCase", "aBcD", "\xab\xcd"},
    {"NulByte", "2f00", std::string("/\0", 2)},
    {"AllBits", "ff80", "\xff\x80"},
    {"OddLength", "2f7", ""},
    {"SingleDigit", "2", ""},
    {"NotHex", "zz", ""},
    {"HalfHex", "2g", ""},
    {"HexPrefix", "0x2f", ""},
    {"Blank", "2f 0", ""},
    {"SignInside", "+2", ""},
    {"BadPairAtEnd", "2f2fz0", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, Hex2BinTest, ::testing::ValuesIn(kHexCases),
                         [](const ::testing::TestParamInfo<HexCase>& info) { return info.param.name; });

// A validator returns true to accept. This one refuses exactly one blank; an empty text or two
// blanks would pass.
bool RejectsBlank(const std::string& text)
{
    return text != " ";
}

// One row for GetAndCheckString. The parameters are kept as JSON text, so a row can tell a missing
// member from one that is null or of the wrong type.
struct ParamCase {
    const char* name;
    const char* params;  // JSON object
    APIRequest::PARAM_NECESSITY necessity;
    APIRequest::StringValidator validator;
    // True when the member is present, whatever its type or value. It is separate from invalid: a
    // required parameter that is missing is invalid without being set.
    bool set;
    bool invalid;
    const char* value;
};

class GetAndCheckStringTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(GetAndCheckStringTest, ReportsSetAndInvalid)
{
    const ParamCase& c = GetParam();
    Json::Value params;
    // Throws on malformed JSON, so a mistyped row fails here and is not tested as if it had no
    // parameters.
    std::istringstream(c.params) >> params;
    const APIRequest request(params, "alice", "s1");
    const APIParameter<std::string> param = request.GetAndCheckString("path", c.necessity, c.validator);
    EXPECT_EQ(param.IsSet(), c.set);
    EXPECT_EQ(param.IsInvalid(), c.invalid);
    // The value can be read even when the parameter is invalid: a text the validator refused comes
    // back as it was sent, and a value of the wrong type gives an empty text.
    EXPECT_EQ(param.Get(), c.value);
}

const auto kRequired = APIRequest::PARAM_REQUIRED;
const auto kOptional = APIRequest::PARAM_OPTIONAL;

// Optional excuses absence and nothing else: an optional number is as invalid as a required one.
// Numbers are not turned into text, so 123 gives set, invalid and "". A null counts as present. An
// empty text is valid even for a required parameter unless a validator refuses it.
const ParamCase kParamCases[] = {
    //  name                 params                 necessity  validator    set    invalid value
    {"RequiredMissing",     R"({"other": "x"})",    kRequired, nullptr,     false, true,  ""},
    {"OptionalMissing",     R"({})",                kOptional, nullptr,     false, false, ""},
    {"RequiredText",        R"({"path": "2f"})",    kRequired, nullptr,     true,  false, "2f"},
    {"EmptyText",           R"({"path": ""})",      kRequired, nullptr,     true,  false, ""},
    {"Number",              R"({"path": 123})",     kRequired, nullptr,     true,  true,  ""},
    {"OptionalNumber",      R"({"path": 1})",       kOptional, nullptr,     true,  true,  ""},
    {"Null",                R"({"path": null})",    kRequired, nullptr,     true,  true,  ""},
    {"Array",               R"({"path": ["2f"]})",  kRequired, nullptr,     true,  true,  ""},
    {"ValidatorAccepts",    R"({"path": "a"})",     kRequired, RejectsBlank, true, false, "a"},
    {"ValidatorRejects",    R"({"path": " "})",     kRequired, RejectsBlank, true, true,  " "},
};

INSTANTIATE_TEST_SUITE_P(Cases, GetAndCheckStringTest, ::testing::ValuesIn(kParamCases),
                         [](const ::testing::TestParamInfo<ParamCase>& info) { return info.param.name; });

TEST(APIRequestTest, HoldsParamsUserAndSession)
{
    Json::Value params;
    params["n"] = 5;
    params["s"] = "x";
    const APIRequest request(params, "alice", "s1");
    EXPECT_EQ(request.GetLoginUserName(), "alice");
    EXPECT_EQ(request.GetSessionID(), "s1");
    EXPECT_EQ(request.GetParam("n", Json::Value(0)).asInt(), 5);
    // The second argument is the answer for a missing member, and its type need not match anything
    // in the request.
    EXPECT_EQ(request.GetParam("missing", Json::Value("d")).asString(), "d");
    // Null parameters become an empty object, so code behind the request can look up members
    // without checking first. Another kind of value, such as the number 3, is refused by the
    // constructor.
    EXPECT_TRUE(APIRequest(Json::Value(), "a", "s").Params().isObject());
    EXPECT_THROW(APIRequest(Json::Value(3), "a", "s"), std::invalid_argument);

    const APIParameter<std::string> text = request.GetAndCheckString("s", kRequired, nullptr);
    EXPECT_TRUE(VORNA::APIValidator::IsEqual(text, "x"));
    EXPECT_FALSE(VORNA::APIValidator::IsEqual(text, ""));
    EXPECT_FALSE(VORNA::APIValidator::IsEqual(text, "xy"));
    // A null text is equal to nothing and must be answered without being read.
    EXPECT_FALSE(VORNA::APIValidator::IsEqual(text, nullptr));
}

TEST(APIResponseTest, FirstAnswerStays)
{
    APIResponse success;
    Json::Value result;
    result["a"] = 1;
    success.SetSuccess(result);
    // Both calls come too late and must change nothing. A method that reports an error after its
    // result, or the reverse, keeps the answer it gave first.
    success.SetError(105, Json::Value());
    success.SetSuccess(Json::Value(2));
    EXPECT_TRUE(success.IsSuccess());
    EXPECT_EQ(success.ToReply()["data"], result);

    APIResponse error;
    Json::Value payload;
    payload["name"] = "path";
    error.SetError(120, payload);
    error.SetSuccess(result);
    error.SetError(105, Json::Value());
    EXPECT_FALSE(error.IsSuccess());
    EXPECT_EQ(error.ErrorCode(), 120);
    const Json::Value reply = error.ToReply();
    EXPECT_FALSE(reply["success"].asBool());
    EXPECT_EQ(reply["error"]["code"].asInt(), 120);
    EXPECT_EQ(reply["error"]["errors"], payload);
    // The refused result must not leak into the error reply, where "data" next to "error" would
    // make the reply ambiguous.
    EXPECT_FALSE(reply.isMember("data"));
}

// In a call process the module's result is written as the reply's text when
// it is handed over; the first answer still stays.
TEST(APIResponseTest, ResultWrittenAsTextWhenAsked)
{
    APIResponse response;
    std::string text;
    // Has to come before SetSuccess, which does the writing. The string is passed by address and
    // must still be alive at that moment.
    response.WriteSuccessInto(&text);
    Json::Value result;
    result["b"] = "x";
    result["a"] = 1;
    response.SetSuccess(result);
    response.SetError(105, Json::Value());
    response.SetSuccess(Json::Value(2));
    EXPECT_TRUE(response.IsSuccess());
    // Members come out sorted by name, although "b" was set first. The text also shows that the
    // two later answers were neither appended nor written over it.
    EXPECT_EQ(text, R"({"success":true,"data":{"a":1,"b":"x"}})");
    EXPECT_TRUE(response.Result().isNull()) << "no copy kept";

    APIResponse error;
    std::string untouched;
    error.WriteSuccessInto(&untouched);
    error.SetError(120, Json::Value());
    error.SetSuccess(result);
    EXPECT_FALSE(error.IsSuccess());
    // An error is not written through this string, and the success that came after it is refused,
    // so the string stays empty.
    EXPECT_EQ(untouched, "");
}

TEST(APIResponseTest, ErrorWithoutPayloadAndUnansweredCall)
{
    APIResponse error;
    error.SetError(105, Json::Value());
    // A null payload leaves "errors" out altogether and does not write it as null.
    EXPECT_FALSE(error.ToReply()["error"].isMember("errors"));

    // A method that returns without answering counts as failed, with the host's code for an
    // unknown error.
    const APIResponse unanswered;
    EXPECT_FALSE(unanswered.IsSuccess());
    EXPECT_EQ(unanswered.ToReply()["error"]["code"].asInt(), refhost::kHostErrorUnknown);

    // An error must never read as a success.
    APIResponse zero;
    // Zero would look like "no error" to code that tests the number, so the reply carries the
    // unknown-error code in its place.
    zero.SetError(0, Json::Value());
    EXPECT_FALSE(zero.IsSuccess());
    EXPECT_EQ(zero.ToReply()["error"]["code"].asInt(), refhost::kHostErrorUnknown);
}

// Two test APIs registered for the whole suite.
class RegistryTest : public ::testing::Test {
protected:
    // Runs once per suite. DispatchTest derives from this class and is a suite of its own, so it
    // registers the methods again for itself; the teardown must have removed them by then.
    static void SetUpTestSuite()
    {
        refhost::RegisterApi("Test.Echo", 2, "echo", [](APIRequest& request, APIResponse& response) {
            Json::Value result;
            result["user"] = request.GetLoginUserName();
            result["session"] = request.GetSessionID();
            result["params"] = request.Params();
            response.SetSuccess(result);
        });
        refhost::RegisterApi("Test.Echo", 2, "fail", [](APIRequest&, APIResponse& response) {
            response.SetError(407, Json::Value("why"));
        });
        refhost::RegisterApi("Test.Echo", 2, "silent", [](APIRequest&, APIResponse&) {});
        // Throws an int, which a handler for std::exception would not catch. The dispatcher must
        // stop this one too, or it would leave the test.
        refhost::RegisterApi("Test.Echo", 2, "throws", [](APIRequest&, APIResponse&) { throw 7; });
    }
    static void TearDownTestSuite()
    {
        // Has to name the same methods as the setup; one added there and forgotten here would
        // outlive the suite in the shared registry.
        for (const char* method : {"echo", "fail", "silent", "throws"}) {
            refhost::UnregisterApi("Test.Echo", 2, method);
        }
    }
};

// One call and its answer; the code is ignored in rows that succeed.
struct DispatchCase {
    const char* name;
    const char* api;
    int version;
    const char* method;
    bool success;
    int code;
};

class DispatchTest : public RegistryTest, public ::testing::WithParamInterface<DispatchCase> {};

// Sends the same row along both routes, the dispatcher with a response object and APIRunner::Exec
// with a reply document, and expects the same outcome from both.
TEST_P(DispatchTest, AnswersWithMethodOrHostCode)
{
    const DispatchCase& c = GetParam();
    APIRequest request(Json::Value(), "alice", "s1");
    APIResponse response;
    refhost::DispatchApi(c.api, c.version, c.method, request, response);
    EXPECT_EQ(response.IsSuccess(), c.success);
    EXPECT_EQ(response.ToReply()["success"].asBool(), c.success);
    if (!c.success) {
        EXPECT_EQ(response.ToReply()["error"]["code"].asInt(), c.code);
    }

    Json::Value output;
    // Exec's return value has to agree with the "success" member of the document it fills.
    EXPECT_EQ(VORNA::APIRunner::Exec(output, c.api, c.version, c.method, Json::Value(), "bob"),
              c.success);
    EXPECT_EQ(output["success"].asBool(), c.success);
    if (!c.success) {
        EXPECT_EQ(output["error"]["code"].asInt(), c.code);
    }
}

// An unknown name, an unknown method and a version that is not registered each have a code of
// their own, while a method's own code, 407, passes through unchanged. Names are compared with
// regard to case, so "test.echo" is an unknown API.
const DispatchCase kDispatchCases[] = {
    {"Known", "Test.Echo", 2, "echo", true, 0},
    {"MethodError", "Test.Echo", 2, "fail", false, 407},
    {"Unanswered", "Test.Echo", 2, "silent", false, refhost::kHostErrorUnknown},
    {"ForeignException", "Test.Echo", 2, "throws", false, refhost::kHostErrorUnknown},
    {"UnknownApi", "Test.Nothing", 2, "echo", false, refhost::kHostErrorNoSuchApi},
    {"UnknownMethod", "Test.Echo", 2, "nope", false, refhost::kHostErrorNoSuchMethod},
    {"BadVersion", "Test.Echo", 1, "echo", false, refhost::kHostErrorBadVersion},
    {"ApiNameCase", "test.echo", 2, "echo", false, refhost::kHostErrorNoSuchApi},
};

INSTANTIATE_TEST_SUITE_P(Calls, DispatchTest, ::testing::ValuesIn(kDispatchCases),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

TEST_F(RegistryTest, ExecCallsOnBehalfOfTheUserWithTheParams)
{
    Json::Value params;
    params["folder_path"] = "/photo";
    Json::Value output;
    ASSERT_TRUE(VORNA::APIRunner::Exec(output, "Test.Echo", 2, "echo", params, "bob"));
    EXPECT_TRUE(output["success"].asBool());
    EXPECT_EQ(output["data"]["user"].asString(), "bob");
    EXPECT_EQ(output["data"]["params"], params);

    EXPECT_FALSE(VORNA::APIRunner::Exec(output, "Test.Echo", 2, "fail", params, "bob"));
    EXPECT_EQ(output["error"]["code"].asInt(), 407);
    EXPECT_EQ(output["error"]["errors"].asString(), "why");

    // A null API name is answered as an unknown API; it must not be read as a text.
    EXPECT_FALSE(VORNA::APIRunner::Exec(output, nullptr, 2, "echo", params, "bob"));
    EXPECT_EQ(output["error"]["code"].asInt(), refhost::kHostErrorNoSuchApi);
}

TEST_F(RegistryTest, ForeignExceptionIsLogged)
{
    // Earlier tests log to the same capture, so it is emptied first; otherwise an old line could
    // satisfy the search below.
    testsupport::ClearLog();
    APIRequest request(Json::Value(), "alice", "s1");
    APIResponse response;
    refhost::DispatchApi("Test.Echo", 2, "throws", request, response);
    bool logged = false;
    for (const testsupport::LogLine& line : testsupport::LogLines()) {
        // The line must have error priority and name API, version and method together, so that the
        // log leads to the failing call. Other lines may stand beside it.
        logged = logged || (line.priority == LOG_ERR &&
                            line.text.find("Test.Echo 2 throws") != std::string::npos);
    }
    EXPECT_TRUE(logged);
}

TEST(ModuleLoaderTest, RegistersTheRowsWhileLoaded)
{
    // The configuration is shared by the whole process; an empty one replaces whatever an earlier
    // test left behind.
    refhost::InstallHostConfig(refhost::ParseHostConfig("{}", "test"));
    {
        // The methods are registered as long as this object lives. The block ends its life before
        // the final dispatch, which then has to find no such API.
        const refhost::LoadedModule module(ZUVAV_MODULE_PATH);
        ASSERT_NE(module.MethodTable(), nullptr);
        ASSERT_NE(module.CheckTable(), nullptr);

        // Reaches the module: its check answers 120 for a missing "path".
        APIRequest request(Json::Value(), "alice", "s1");
        APIResponse response;
        refhost::DispatchApi("VORNA.Core.ZuvavAzoduz", 1, "info", request, response);
        EXPECT_EQ(response.ErrorCode(), 120);
        EXPECT_EQ(response.ErrorPayload()["reason"].asString(), "required");

        // A second copy would take over the first one's methods.
        try {
            // The constructor must throw without disturbing the first copy's entries. A clean-up
            // that removed the methods by name would take those away, and the dispatch after this
            // block would show it.
            refhost::LoadedModule twice(ZUVAV_MODULE_PATH);
            FAIL() << "loaded twice";
        } catch (const refhost::ModuleError& e) {
            EXPECT_NE(std::string(e.what()).find("already registered"), std::string::npos) << e.what();
        }
        APIResponse again;
        refhost::DispatchApi("VORNA.Core.ZuvavAzoduz", 1, "info", request, again);
        EXPECT_EQ(again.ErrorCode(), 120) << "the first copy still serves";
    }
    APIRequest request(Json::Value(), "alice", "s1");
    APIResponse response;
    refhost::DispatchApi("VORNA.Core.ZuvavAzoduz", 1, "info", request, response);
    EXPECT_EQ(response.ErrorCode(), refhost::kHostErrorNoSuchApi) << "unregistered on unload";
}

TEST(ModuleLoaderTest, LoadFailureAndMissingEntryPointAreDistinct)
{
    const std::string absent = "/nonexistent/libnothing.so";
    try {
        refhost::LoadedModule module(absent);
        FAIL() << "loaded";
    } catch (const refhost::ModuleError& e) {
        const std::string message = e.what();
        // rfind with position 0 tests the beginning of the text. What follows the prefix is the
        // reason for the failed load, which differs between systems and is not compared.
        EXPECT_EQ(message.rfind(absent + ": cannot load: ", 0), 0u) << message;
    }
    try {
        // The host's own library loads without trouble but has no GetAPITable, so this reaches the
        // second kind of failure.
        refhost::LoadedModule module(ZUVAV_REFHOST_LIB_PATH);
        FAIL() << "loaded";
    } catch (const refhost::ModuleError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind(std::string(ZUVAV_REFHOST_LIB_PATH) + ": no entry point GetAPITable", 0), 0u)
            << message;
    }
}

TEST(ModuleLoaderTest, DefaultModuleSitsBesideTheHostLibrary)
{
    const std::string library = ZUVAV_REFHOST_LIB_PATH;
    // The folder is cut before its last slash and the slash is put back with the file name:
    // "/x/libhost.so" would give "/x/libzuvavazoduz.so". The file itself need not exist for this.
    EXPECT_EQ(refhost::DefaultModulePath(),
              library.substr(0, library.rfind('/')) + "/libzuvavazoduz.so");
}

// The index's methods open its root-only database whatever root_methods
// says; every other method only when root_methods names it.
TEST(HostStartupTest, TheIndexsMethodsAlwaysMayRegainRoot)
{
    // Asks for the current configuration on each use, so the same lambda serves before and after
    // the second StartHost.
    auto forOneCall = [](const char* api, int version, const char* method) {
        refhost::CallRequest call;
        call.api = api;
        call.version = version;
        call.method = method;
        return refhost::PolicyOf(refhost::CurrentHostConfig(), call).use ==
               refhost::CallProcessUse::ForOneCall;
    };
    refhost::StartHost(refhost::ParseHostConfig(
        R"({"root_methods": [{"api": "VORNA.Vaultry.Download", "version": 1, "method": "get"}]})", "test"));
    EXPECT_TRUE(forOneCall("VORNA.Vaultry.Search", 1, "query"));
    EXPECT_TRUE(forOneCall("VORNA.Vaultry.Index", 1, "status"));
    // The built-in permission is tied to the version as well: version 2 of the same method is not
    // covered.
    EXPECT_FALSE(forOneCall("VORNA.Vaultry.Search", 2, "query"));
    EXPECT_TRUE(forOneCall("VORNA.Vaultry.Download", 1, "get"));
    // Starting again replaces the list and does not add to it: the download method loses its
    // entry, while the search method keeps its place with an empty list.
    refhost::StartHost(refhost::ParseHostConfig(R"({"root_methods": []})", "test"));
    EXPECT_TRUE(forOneCall("VORNA.Vaultry.Search", 1, "query"));
    EXPECT_FALSE(forOneCall("VORNA.Vaultry.Download", 1, "get"));
}

TEST(HostStartupTest, Exiv2WarningsGoToTheSystemLog)
{
    // Must precede the messages, since it routes Exiv2's log to the system log; the log is cleared
    // after it to drop whatever the start wrote.
    refhost::StartHost(refhost::ParseHostConfig("{}", "test"));
    testsupport::ClearLog();
    // The temporary hands its text to the log handler when it is destroyed at the end of the
    // statement.
    Exiv2::LogMsg(Exiv2::LogMsg::warn).os() << "zuvav probe warning";
    Exiv2::LogMsg(Exiv2::LogMsg::error).os() << "zuvav probe error";
    int found = 0;
    for (const testsupport::LogLine& line : testsupport::LogLines()) {
        if (line.text.find("zuvav probe") != std::string::npos) {
            // An Exiv2 error arrives as a warning too; both levels share one priority in the
            // system log.
            EXPECT_EQ(line.priority, LOG_WARNING) << line.text;
            ++found;
        }
    }
    // Without this count the loop would pass when no message arrived at all.
    EXPECT_EQ(found, 2);
}

}  // namespace

TEST(HostStartupTest, OneCallLogsOneExiv2MessageAndCountsTheRest)
{
    refhost::StartHost(refhost::ParseHostConfig("{}", "test"));
    refhost::RegisterApi("VORNA.Test.Noisy", 1, "read", [](VORNA::APIRequest&, VORNA::APIResponse& response) {
        // Of these 50 messages the first is logged as it is; the other 49 appear as a number in
        // one closing line.
        for (int i = 0; i < 50; ++i) {
            Exiv2::LogMsg(Exiv2::LogMsg::warn).os() << "zuvav noisy tag " << i;
        }
        response.SetSuccess(Json::Value());
    });
    // The second round shows that the count starts anew with each call. Carried over, it would
    // suppress the second call's first message or report more than 49.
    for (int call = 0; call < 2; ++call) {
        testsupport::ClearLog();
        VORNA::APIRequest request(Json::Value(Json::objectValue), "nobody", "");
        VORNA::APIResponse response;
        refhost::DispatchApi("VORNA.Test.Noisy", 1, "read", request, response);
        std::vector<std::string> lines;
        for (const testsupport::LogLine& line : testsupport::LogLines()) {
            if (line.text.find("Exiv2") != std::string::npos) {
                lines.push_back(line.text);
            }
        }
        // An ASSERT, because the next checks index both lines and would read past the end of a
        // shorter list.
        ASSERT_EQ(lines.size(), 2u) << "call " << call;
        EXPECT_NE(lines[0].find("zuvav noisy tag 0"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("49 more messages left out in this call of read"), std::string::npos)
            << lines[1];
    }
    refhost::UnregisterApi("VORNA.Test.Noisy", 1, "read");
}
