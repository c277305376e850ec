// The reply envelope: its fixed member order, the same text from every
// writer, and the document form that keeps a module's bytes.
#include "refhost/api/api_registry.h"
#include "refhost/api/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

#define FFFD "\xEF\xBF\xBD"

Json::Value Payload()
{
    Json::Value payload;
    payload["reason"] = "required";
    payload["name"] = "path";
    return payload;
}

TEST(ReplyTest, EnvelopeBeginsWithSuccess)
{
    VORNA::APIResponse success;
    Json::Value result;
    result["b"] = 1;
    result["a"] = "\xff";
    success.SetSuccess(result);
    EXPECT_EQ(refhost::ReplyOf(success).text, "{\"success\":true,\"data\":{\"a\":\"" FFFD "\",\"b\":1}}");
    EXPECT_TRUE(refhost::ReplyOf(success).success);

    VORNA::APIResponse nullResult;
    nullResult.SetSuccess(Json::Value());
    EXPECT_EQ(refhost::ReplyOf(nullResult).text, "{\"success\":true,\"data\":null}");

    VORNA::APIResponse error;
    error.SetError(120, Payload());
    EXPECT_EQ(refhost::ReplyOf(error).text,
              "{\"success\":false,\"error\":{\"code\":120,\"errors\":{\"name\":\"path\",\"reason\":\"required\"}}}");
    EXPECT_FALSE(refhost::ReplyOf(error).success);

    VORNA::APIResponse bare;
    bare.SetError(105, Json::Value());
    EXPECT_EQ(refhost::ReplyOf(bare).text, "{\"success\":false,\"error\":{\"code\":105}}");

    EXPECT_EQ(refhost::ReplyOf(VORNA::APIResponse()).text, "{\"success\":false,\"error\":{\"code\":100}}");
}

// A reply made by the caller reads exactly as the same answer from a module.
TEST(ReplyTest, CallersWriteWhatResponsesWrite)
{
    VORNA::APIResponse error;
    error.SetError(120, Payload());
    EXPECT_EQ(refhost::FailureReply(120, Payload()).text, refhost::ReplyOf(error).text);

    VORNA::APIResponse bare;
    bare.SetError(105, Json::Value());
    EXPECT_EQ(refhost::FailureReply(105).text, refhost::ReplyOf(bare).text);

    Json::Value data;
    data["sid"] = "x";
    VORNA::APIResponse success;
    success.SetSuccess(data);
    EXPECT_EQ(refhost::SuccessReply(data).text, refhost::ReplyOf(success).text);
    EXPECT_TRUE(refhost::SuccessReply(data).success);

    std::string frame = "head";
    refhost::AppendReply(frame, error);
    EXPECT_EQ(frame, "head" + refhost::ReplyOf(error).text);
}

// The text read back as a document is the document the in-process call
// hands over, for texts that are UTF-8.
TEST(ReplyTest, DocumentOfTheTextIsTheDocument)
{
    Json::Value data;
    data["list"].append("a.jpg");
    data["total"] = 1;
    EXPECT_EQ(refhost::SuccessReply(data).Document(), refhost::SuccessDocument(data));
    EXPECT_EQ(refhost::FailureReply(120, Payload()).Document(), refhost::FailureDocument(120, Payload()));
    EXPECT_FALSE(refhost::FailureDocument(105)["error"].isMember("errors"));

    refhost::CallReply broken;
    broken.text = "{\"success\":tr";
    EXPECT_EQ(broken.Document(), refhost::FailureDocument(refhost::kHostErrorUnknown));
}

// The document keeps a module's bytes as they are; only the text replaces
// what is not UTF-8.
TEST(ReplyTest, DocumentKeepsBytes)
{
    Json::Value data("\xff.jpg");
    EXPECT_EQ(refhost::SuccessDocument(data)["data"].asString(), "\xff.jpg");
    EXPECT_EQ(refhost::SuccessReply(data).Document()["data"].asString(), FFFD ".jpg");
}

}  // namespace
