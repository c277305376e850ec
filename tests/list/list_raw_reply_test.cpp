// Method "list" of the dlopen'ed module against reply documents of any
// shape: the in-process call is defined in this executable (exported), so
// the module's call of the file-listing service lands here and gets exactly
// the document a case gives, including shapes the reference host's
// framework never builds.
#include "support/test_host.h"

#include "host/webapi.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

Json::Value gReply;
int gCalls = 0;

}  // namespace

bool VORNA::APIRunner::Exec(Json::Value& output, const char*, int, const char*,
                            const Json::Value&, const char*)
{
    ++gCalls;
    output = gReply;
    return true;
}

namespace {

struct RawReplyCase {
    const char* name;
    const char* reply;  // JSON text of the whole reply document
    int code;           // 0: success
    unsigned listed;    // names in "list" on success
};

void PrintTo(const RawReplyCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListRawReplyTest : public ::testing::TestWithParam<RawReplyCase> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "listing needs a process that can regain user id 0";
        }
        Json::Value access;
        access["photo"] = "rw";
        Json::Value config;
        config["codepage"] = 42;
        config["shares"].append(testsupport::Share("photo", root.Path()));
        config["users"].append(testsupport::SelfUser("alice", access));
        host = std::make_unique<testsupport::ModuleHost>(config);
        gCalls = 0;
    }

    testsupport::TempDir root;
    std::unique_ptr<testsupport::ModuleHost> host;
};

// A refusal must never read as an empty folder, whatever its error member
// holds: only a non-zero integer code is passed on, anything else is 100.
TEST_P(ListRawReplyTest, RefusalIsAnErrorAndAnythingElseIsAListing)
{
    ASSERT_TRUE(testsupport::ParseJson(GetParam().reply, gReply)) << GetParam().reply;
    Json::Value params;
    params["share"] = testsupport::Hex("/photo");
    const VORNA::APIResponse response = host->Call("list", params, "alice");
    EXPECT_EQ(gCalls, 1);
    ASSERT_TRUE(response.IsAnswered());
    if (GetParam().code != 0) {
        EXPECT_EQ(response.ErrorCode(), GetParam().code);
        EXPECT_TRUE(response.ErrorPayload().isNull());
        return;
    }
    ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
    EXPECT_TRUE(response.Result()["list"].isArray());
    EXPECT_EQ(response.Result()["list"].size(), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ListRawReplyTest,
    ::testing::Values(
        RawReplyCase{"FailureWithoutError", R"({"success":false})", 100, 0},
        RawReplyCase{"FailureWithEmptyError", R"({"success":false,"error":{}})", 100, 0},
        RawReplyCase{"FailureWithCodeZero", R"({"success":false,"error":{"code":0}})", 100, 0},
        RawReplyCase{"FailureWithTextCode", R"({"success":false,"error":{"code":"402"}})", 100,
                     0},
        RawReplyCase{"FailureWithErrorNotAnObject", R"({"success":false,"error":402})", 100, 0},
        RawReplyCase{"FailureWithNegativeCode", R"({"success":false,"error":{"code":-7}})", -7,
                     0},
        RawReplyCase{"FailureWithCode", R"({"success":false,"error":{"code":402}})", 402, 0},
        RawReplyCase{"FailureWithDataStillFails",
                     R"({"success":false,"data":{"files":[{"name":"a.jpg"}]}})", 100, 0},
        RawReplyCase{"ReplyNotAnObject", R"([1,2,3])", 0, 0},
        RawReplyCase{"FilesNotAnArray", R"({"success":true,"data":{"files":{"name":"a.jpg"}}})",
                     0, 0},
        RawReplyCase{"DataNotAnObject", R"({"success":true,"data":"files"})", 0, 0},
        RawReplyCase{"NamesOfEveryKind",
                     R"({"success":true,"data":{"files":[{"name":1},{"name":null},
                         {"name":{"a":1}},{"name":["b"]},{"name":false},"entry",
                         {"name":"ok.jpg","additional":"none"}]}})",
                     0, 1}),
    [](const ::testing::TestParamInfo<RawReplyCase>& info) { return info.param.name; });

}  // namespace
