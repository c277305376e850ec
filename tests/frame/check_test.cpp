// The pre-checks' decision table, through the real module loaded with
// dlopen.
//
// This binary defines VORNA::APIRequest::GetAndCheckString and
// VORNA::APIValidator::IsEqual itself and exports them, so the module binds
// to these instead of the reference host's: each answers with a scripted
// parameter and records how it was asked. That reaches the row the
// reference host never produces (a missing parameter that is valid and not
// set).
#include "host/api_table.h"
#include "host/webapi.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct FetchCall {
    std::string name;
    int necessity;
    bool hasValidator;
};

struct Script {
    VORNA::APIParameter<std::string> answer;
    std::vector<FetchCall> fetches;
    std::vector<std::string> equalAsked;  // the texts IsEqual was asked to compare with
};

Script gScript;

}  // namespace

namespace VORNA {

APIParameter<std::string> APIRequest::GetAndCheckString(const std::string& name,
                                                        PARAM_NECESSITY necessity,
                                                        StringValidator validator) const
{
    gScript.fetches.push_back({name, static_cast<int>(necessity), validator != nullptr});
    return gScript.answer;
}

namespace APIValidator {

bool IsEqual(const APIParameter<std::string>& param, const char* text)
{
    gScript.equalAsked.push_back(text);
    return param.Get() == text;
}

}  // namespace APIValidator
}  // namespace VORNA

namespace {

struct DlCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

// What the scripted parameter says, and how the check must answer.
struct DecisionRow {
    const char* name;
    bool invalid;
    bool set;
    const char* value;
    const char* reason;  // nullptr: passes
    bool equalAsked;     // IsEqual("") is asked
};

std::ostream& operator<<(std::ostream& out, const DecisionRow& row)
{
    return out << row.name;
}

const DecisionRow kDecisionRows[] = {
    {"InvalidNotSet", true, false, "", "required", false},
    {"InvalidSet", true, true, "abc", "type", false},
    {"ValidNotSet", false, false, "", "condition", false},
    {"SetEmpty", false, true, "", "condition", true},
    {"SetText", false, true, "2f", nullptr, true},
    {"SetBlank", false, true, " ", nullptr, true},
};

struct MethodCase {
    const char* method;
    const char* param;
};

const MethodCase kMethods[] = {{"info", "path"}, {"list", "share"}};

class CheckDecisionTest
    : public testing::TestWithParam<std::tuple<MethodCase, DecisionRow>> {
protected:
    static void SetUpTestSuite()
    {
        handle_.reset(dlopen(ZUVAV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL));
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    static void TearDownTestSuite() { handle_.reset(); }

    static ApiCheck CheckOf(const char* method)
    {
        const auto table = reinterpret_cast<const ApiCheckEntry*>(dlsym(handle_.get(), "gCheckTable"));
        for (const ApiCheckEntry* row = table; row != nullptr && row->method != nullptr; ++row) {
            if (std::strcmp(row->method, method) == 0) {
                return row->check;
            }
        }
        return nullptr;
    }

private:
    static std::unique_ptr<void, DlCloser> handle_;
};

std::unique_ptr<void, DlCloser> CheckDecisionTest::handle_;

TEST_P(CheckDecisionTest, AnswersAsTheTableSays)
{
    const MethodCase& method = std::get<0>(GetParam());
    const DecisionRow& row = std::get<1>(GetParam());
    gScript = Script();
    gScript.answer = VORNA::APIParameter<std::string>(row.value, row.set, row.invalid);

    const ApiCheck check = CheckOf(method.method);
    ASSERT_NE(check, nullptr);
    VORNA::APIRequest request(Json::Value(Json::objectValue), "alice", "session");
    VORNA::APIResponse response;
    const bool passed = check(&request, &response);

    // Exactly one parameter is examined: the method's key, required, no validator.
    ASSERT_EQ(gScript.fetches.size(), 1u) << "the module did not bind to this binary's fetch";
    EXPECT_EQ(gScript.fetches[0].name, method.param);
    EXPECT_EQ(gScript.fetches[0].necessity, 0);
    EXPECT_FALSE(gScript.fetches[0].hasValidator);
    EXPECT_EQ(gScript.equalAsked, row.equalAsked ? std::vector<std::string>{""}
                                                 : std::vector<std::string>{});

    if (row.reason == nullptr) {
        EXPECT_TRUE(passed);
        EXPECT_FALSE(response.IsAnswered());
        EXPECT_TRUE(response.ErrorPayload().isNull());
        EXPECT_TRUE(response.Result().isNull());
        return;
    }
    EXPECT_FALSE(passed);
    ASSERT_TRUE(response.IsAnswered());
    EXPECT_EQ(response.ErrorCode(), 120);
    Json::Value payload(Json::objectValue);
    payload["name"] = method.param;
    payload["reason"] = row.reason;
    EXPECT_EQ(response.ErrorPayload(), payload) << response.ErrorPayload().toStyledString();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckDecisionTest, testing::Combine(testing::ValuesIn(kMethods), testing::ValuesIn(kDecisionRows)),
    [](const testing::TestParamInfo<std::tuple<MethodCase, DecisionRow>>& info) {
        return std::string(std::get<0>(info.param).param) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
