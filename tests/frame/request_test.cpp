// The run sequence of the request base class and the entry handler's
// exception paths, with request classes of the test's own.
//
// This binary defines VORNA::APIResponse::SetError and SetSuccess itself, so
// every call the code under test makes is recorded in one event list, in
// order, together with the phases, the destructors and the log lines (the
// syslog capture is linked in). The reference host's response keeps only its
// first answer, which would hide a second call.
#include "ZuvavAzoduzAPI.h"
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <syslog.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::string> gEvents;

struct Answer {
    bool success;
    int code;
    Json::Value value;  // the result, or the error payload
};

std::vector<Answer> gAnswers;

void ResetRecords()
{
    gEvents.clear();
    gAnswers.clear();
    testsupport::ClearLog();
}

}  // namespace

namespace VORNA {

void APIResponse::SetSuccess(const Json::Value& result)
{
    gEvents.push_back("SetSuccess");
    gAnswers.push_back({true, 0, result});
    if (!answered_) {
        answered_ = true;
        code_ = 0;
        result_ = result;
    }
}

void APIResponse::SetSuccess(Json::Value&& result)
{
    SetSuccess(static_cast<const Json::Value&>(result));
}

void APIResponse::SetError(int code, const Json::Value& payload)
{
    gEvents.push_back("SetError");
    gAnswers.push_back({false, code, payload});
    if (!answered_) {
        answered_ = true;
        code_ = code;
        payload_ = payload;
    }
}

}  // namespace VORNA

namespace {

using VORNA::APIRequest;
using VORNA::APIResponse;
using VORNA::ZuvavAzoduz::HandleRequest;
using VORNA::ZuvavAzoduz::ZuvavAzoduzAPIBase;

using Events = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Run: phases returning scripted codes.

struct PhaseCodes {
    int parse;
    int execute;
    int form;
};

class ScriptedRequest : public ZuvavAzoduzAPIBase {
public:
    ScriptedRequest(APIResponse* response, PhaseCodes codes)
        : ZuvavAzoduzAPIBase(nullptr, response), codes_(codes)
    {
    }

protected:
    int ParseParams() override
    {
        gEvents.push_back("ParseParams");
        return codes_.parse;
    }
    // Builds a result before it answers, so that a failure shows whether the
    // result leaked into the error payload.
    int Execute() override
    {
        gEvents.push_back("Execute");
        output["built"] = "by Execute";
        return codes_.execute;
    }
    int FormOutput() override
    {
        gEvents.push_back("FormOutput");
        output["formed"] = true;
        return codes_.form;
    }

private:
    PhaseCodes codes_;
};

struct RunCase {
    const char* name;
    PhaseCodes codes;
    Events events;
    int errorCode;  // 0: success expected
};

std::ostream& operator<<(std::ostream& out, const RunCase& c)
{
    return out << c.name;
}

const RunCase kRunCases[] = {
    {"AllSucceed", {0, 0, 0}, {"ParseParams", "Execute", "FormOutput", "SetSuccess"}, 0},
    {"ParseParamsFails", {105, 0, 0}, {"ParseParams", "SetError"}, 105},
    {"ParseParamsNegative", {-1, 0, 0}, {"ParseParams", "SetError"}, -1},
    {"ExecuteFails", {0, 101, 0}, {"ParseParams", "Execute", "SetError"}, 101},
    {"ExecuteNegative", {0, -2147483647 - 1, 0}, {"ParseParams", "Execute", "SetError"},
     -2147483647 - 1},
    {"FormOutputFails", {0, 0, 120}, {"ParseParams", "Execute", "FormOutput", "SetError"}, 120},
    {"FormOutputNegative", {0, 0, -7}, {"ParseParams", "Execute", "FormOutput", "SetError"}, -7},
};

class RunSequenceTest : public testing::TestWithParam<RunCase> {};

TEST_P(RunSequenceTest, StopsAtTheFirstFailureAndAnswersOnce)
{
    const RunCase& c = GetParam();
    ResetRecords();
    APIResponse response;
    ScriptedRequest request(&response, c.codes);

    request.Run();

    EXPECT_EQ(gEvents, c.events);
    ASSERT_EQ(gAnswers.size(), 1u);
    if (c.errorCode == 0) {
        Json::Value expected;
        expected["built"] = "by Execute";
        expected["formed"] = true;
        EXPECT_TRUE(gAnswers[0].success);
        EXPECT_EQ(gAnswers[0].value, expected);
    } else {
        EXPECT_FALSE(gAnswers[0].success);
        EXPECT_EQ(gAnswers[0].code, c.errorCode);
        EXPECT_TRUE(gAnswers[0].value.isNull()) << gAnswers[0].value.toStyledString();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RunSequenceTest, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

class BasePhasesOnly : public ZuvavAzoduzAPIBase {
public:
    explicit BasePhasesOnly(APIResponse* response) : ZuvavAzoduzAPIBase(nullptr, response) {}
};

TEST(RunSequenceBaseTest, BasePhasesAnswerSuccessWithNullResult)
{
    ResetRecords();
    APIResponse response;
    BasePhasesOnly request(&response);

    request.Run();

    EXPECT_EQ(gEvents, Events{"SetSuccess"});
    ASSERT_EQ(gAnswers.size(), 1u);
    EXPECT_TRUE(gAnswers[0].success);
    EXPECT_TRUE(gAnswers[0].value.isNull());
    EXPECT_TRUE(response.IsSuccess());
}

// ---------------------------------------------------------------------------
// HandleRequest: what escapes the constructor or a phase.

enum class Where { Nowhere, Constructor, ParseParams, Execute, FormOutput };

// What the next HandlerProbe throws, and from where.
struct Throw {
    Where where = Where::Execute;
    bool standard = true;  // a std::runtime_error, else the int 42
    bool answerFirst = false;  // the phase answers the call before throwing
};

Throw gThrow;

void ThrowHere(Where where)
{
    if (gThrow.where != where) {
        return;
    }
    gEvents.push_back("throw");
    if (gThrow.standard) {
        throw std::runtime_error("disk on fire");
    }
    throw 42;
}

// Records its construction, phases and destruction; the destructor also
// notes how many log lines were written by then.
class HandlerProbe : public ZuvavAzoduzAPIBase {
public:
    HandlerProbe(APIRequest* request, APIResponse* response)
        : ZuvavAzoduzAPIBase(request, response)
    {
        gEvents.push_back("constructed");
        ThrowHere(Where::Constructor);
    }
    ~HandlerProbe() override
    {
        gEvents.push_back("destroyed, log lines " +
                          std::to_string(testsupport::LogLines().size()));
    }

protected:
    int ParseParams() override
    {
        ThrowHere(Where::ParseParams);
        return 0;
    }
    int Execute() override
    {
        if (gThrow.answerFirst) {
            response->SetError(7, Json::Value("set by the phase"));
        }
        ThrowHere(Where::Execute);
        return 0;
    }
    int FormOutput() override
    {
        ThrowHere(Where::FormOutput);
        return 0;
    }
};

struct ThrowCase {
    const char* name;
    Where where;
    Events events;
};

std::ostream& operator<<(std::ostream& out, const ThrowCase& c)
{
    return out << c.name;
}

const ThrowCase kStandardThrowCases[] = {
    {"Constructor", Where::Constructor, {"constructed", "throw"}},
    {"ParseParams", Where::ParseParams, {"constructed", "throw", "destroyed, log lines 0"}},
    {"Execute", Where::Execute, {"constructed", "throw", "destroyed, log lines 0"}},
    {"FormOutput", Where::FormOutput, {"constructed", "throw", "destroyed, log lines 0"}},
};

class HandleRequestStandardExceptionTest : public testing::TestWithParam<ThrowCase> {};

// The object is gone before the one line is written, and the handler
// answers nothing of its own.
TEST_P(HandleRequestStandardExceptionTest, LogsOneFatalErrorLineAfterDestruction)
{
    const ThrowCase& c = GetParam();
    ResetRecords();
    gThrow = Throw();
    gThrow.where = c.where;
    APIRequest* request = nullptr;
    APIResponse response;

    EXPECT_NO_THROW(HandleRequest<HandlerProbe>(request, &response));

    EXPECT_EQ(gEvents, c.events);
    EXPECT_TRUE(gAnswers.empty());
    EXPECT_FALSE(response.IsAnswered());
    const auto log = testsupport::LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].priority, LOG_ERR);
    EXPECT_EQ(log[0].text, "ZuvavAzoduzAPI.h:75 Fatal Error: disk on fire");
}

INSTANTIATE_TEST_SUITE_P(Rows, HandleRequestStandardExceptionTest,
                         testing::ValuesIn(kStandardThrowCases),
                         [](const testing::TestParamInfo<ThrowCase>& info) {
                             return std::string(info.param.name);
                         });

// Whatever a phase answered before throwing stays the only answer.
TEST(HandleRequestTest, KeepsWhatThePhaseAnsweredBeforeThrowing)
{
    ResetRecords();
    gThrow = Throw();
    gThrow.where = Where::Execute;
    gThrow.answerFirst = true;
    APIResponse response;

    HandleRequest<HandlerProbe>(nullptr, &response);

    ASSERT_EQ(gAnswers.size(), 1u);
    EXPECT_FALSE(gAnswers[0].success);
    EXPECT_EQ(gAnswers[0].code, 7);
    EXPECT_EQ(gAnswers[0].value, Json::Value("set by the phase"));
    EXPECT_EQ(testsupport::LogLines().size(), 1u);
}

TEST(HandleRequestTest, NonStandardExceptionReachesTheCallerUnlogged)
{
    ResetRecords();
    gThrow = Throw();
    gThrow.where = Where::Execute;
    gThrow.standard = false;
    APIResponse response;

    int thrown = 0;
    try {
        HandleRequest<HandlerProbe>(nullptr, &response);
    } catch (int value) {
        thrown = value;
    }

    EXPECT_EQ(thrown, 42);
    EXPECT_EQ(gEvents, (Events{"constructed", "throw", "destroyed, log lines 0"}));
    EXPECT_TRUE(gAnswers.empty());
    EXPECT_TRUE(testsupport::LogLines().empty());
}

TEST(HandleRequestTest, NonStandardExceptionFromTheConstructorReachesTheCaller)
{
    ResetRecords();
    gThrow = Throw();
    gThrow.where = Where::Constructor;
    gThrow.standard = false;
    APIResponse response;

    EXPECT_THROW(HandleRequest<HandlerProbe>(nullptr, &response), int);
    EXPECT_EQ(gEvents, (Events{"constructed", "throw"}));
    EXPECT_TRUE(testsupport::LogLines().empty());
}

// No exception: the object answers through Run and is destroyed; nothing is
// logged.
TEST(HandleRequestTest, NormalCallRunsOnceAndDestroys)
{
    ResetRecords();
    gThrow = Throw();
    gThrow.where = Where::Nowhere;
    APIResponse response;

    HandleRequest<HandlerProbe>(nullptr, &response);

    EXPECT_EQ(gEvents, (Events{"constructed", "SetSuccess", "destroyed, log lines 0"}));
    EXPECT_TRUE(response.IsSuccess());
    EXPECT_TRUE(testsupport::LogLines().empty());
}

// The module's own handlers: a user the host cannot switch to makes the
// request's constructor throw a standard exception, which ends as the one
// line of the header's statement and no answer at all.
class ModuleHandlerTest : public testing::TestWithParam<const char*> {};

TEST_P(ModuleHandlerTest, UnknownUserIsLoggedAndNotAnswered)
{
    const std::string method = GetParam();
    testsupport::TempDir dir;
    Json::Value config;
    config["shares"].append(testsupport::Share("photo", dir.MakeDir("photo")));
    config["users"].append(testsupport::SelfUser("alice", Json::Value()));
    testsupport::ModuleHost host(config);
    ResetRecords();

    Json::Value params;
    params[method == "info" ? "path" : "share"] = testsupport::Hex("/photo");
    const APIResponse response = host.Call(method, params, "mallory");

    EXPECT_FALSE(response.IsAnswered());
    EXPECT_TRUE(gAnswers.empty());
    const auto log = testsupport::LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].priority, LOG_ERR);
    EXPECT_EQ(log[0].text.rfind("ZuvavAzoduzAPI.h:75 Fatal Error: ", 0), 0u) << log[0].text;
    EXPECT_NE(log[0].text.find("mallory"), std::string::npos) << log[0].text;
}

INSTANTIATE_TEST_SUITE_P(Methods, ModuleHandlerTest, testing::Values("info", "list"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
