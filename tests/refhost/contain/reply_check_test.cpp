// The one-pass check of a call process's reply: the shapes the writer
// makes pass, with what they say; every other text is refused.
#include "refhost/contain/reply_check.h"
#include "refhost/api/reply.h"

#include "host/webapi.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Each case hands a whole reply text to CheckReply and compares the optional bool that comes back:
// true for a success reply, false for an error reply, nothing for a refused text. The table
// kReplies pairs texts with expected answers, and the helpers above it build the longer ones, so
// that one parameterized test covers every row. The last test comes from the other side: it has
// ReplyOf write replies from response objects and expects CheckReply to agree with IsSuccess on
// each.
struct ReplyCase {
    const char* name;
    std::string text;
    std::optional<bool> says;  // nothing: refused
};

// The value is pasted in as it stands, so a row can also pass broken JSON: Data("") gives
// {"success":true,"data":}, and a second value or a stray comma lands inside the envelope.
std::string Data(const std::string& value)
{
    return "{\"success\":true,\"data\":" + value + "}";
}

// Nested(2) is [[]]. The depth counts the arrays of the value alone, not the object Data puts
// around them: 1000 passes and 1001 is refused.
std::string Nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// An object of n keys "k0".."k(n-1)", the last one given again when twice.
std::string ManyKeys(int n, bool twice)
{
    std::string text = "{";
    for (int i = 0; i < n; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    // The loop leaves a comma after its last member, so one more member must follow in either
    // case. ManyKeys(2, true) gives {"k0":0,"k1":1,"k1":0}. The numbers are not padded, so with 40
    // keys the order breaks where "k10" follows "k9".
    text += twice ? "\"k" + std::to_string(n - 1) + "\":0}" : "\"last\":0}";
    return text;
}

// {"k000":0,...} with n keys in increasing order, as the writer writes them,
// then key number again (none when negative) once more.
std::string SortedKeys(int n, int again)
{
    auto key = [](int i) {
        const std::string digits = std::to_string(i);
        // Padding to three digits makes the order of the bytes the order of the numbers. It holds
        // for numbers up to 999: with four digits the unsigned subtraction would wrap to a huge
        // length.
        return "\"k" + std::string(3 - digits.size(), '0') + digits + "\"";
    };
    std::string text = "{";
    for (int i = 0; i < n; ++i) {
        // The last key gets a comma only when another key follows: SortedKeys(2, -1) is
        // {"k000":0,"k001":1}, and SortedKeys(2, 0) is {"k000":0,"k001":1,"k000":0}.
        text += key(i) + ":" + std::to_string(i) + (i + 1 < n || again >= 0 ? "," : "");
    }
    if (again >= 0) {
        text += key(again) + ":0";
    }
    return text + "}";
}

class ReplyCheckTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCheckTest, SaysWhatTheReplySaysOrRefusesIt)
{
    const std::string& text = GetParam().text;
    // The text goes in as begin and end pointers, so a NUL inside it does not cut it short. An
    // empty optional differs from one holding false, so a refusal cannot pass for an error reply.
    EXPECT_EQ(refhost::CheckReply(text.data(), text.data() + text.size()), GetParam().says) << text;
}

// Accepted texts come first, refused ones after the blank line. Several rows stand in pairs around
// a limit: code 2147483647 passes and 2147483648, one over the largest int, does not. RawNul gives
// its length, 5, because a string made from the bare literal would end at the NUL.
const ReplyCase kReplies[] = {
    {"Null", Data("null"), true},
    {"EveryKindOfValue",
     Data(R"({"a":[1,-2.5e+3,0,-0.0,1E-7,"x\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t",true,false,null],"b":{},"c":[]})"),
     true},
    {"RawUtf8", Data("\"caf\xC3\xA9 \xF0\x9F\x98\x80\""), true},
    {"BlanksInsideTheData", Data("{ \"a\" : [ 1 , 2 ] }"), true},
    {"ManyKeys", Data(ManyKeys(40, false)), true},
    {"ManySortedKeys", Data(SortedKeys(400, -1)), true},
    {"DeepAtTheLimit", Data(Nested(1000)), true},
    {"Error", "{\"success\":false,\"error\":{\"code\":105}}", false},
    {"ErrorWithPayload", "{\"success\":false,\"error\":{\"code\":-3,\"errors\":{\"reason\":\"x\"}}}", false},
    {"LargestCode", "{\"success\":false,\"error\":{\"code\":2147483647}}", false},

    {"Empty", "", std::nullopt},
    {"NoData", Data(""), std::nullopt},
    {"ExtraMember", "{\"success\":true,\"data\":1,\"x\":2}", std::nullopt},
    {"OtherOrder", "{\"data\":1,\"success\":true}", std::nullopt},
    {"BlankAfter", Data("1") + " ", std::nullopt},
    {"CutShort", Data("[1,2"), std::nullopt},
    {"SecondValue", Data("1 2"), std::nullopt},
    {"CodeZero", "{\"success\":false,\"error\":{\"code\":0}}", std::nullopt},
    {"CodeFraction", "{\"success\":false,\"error\":{\"code\":1.5}}", std::nullopt},
    {"CodeLeadingZero", "{\"success\":false,\"error\":{\"code\":0105}}", std::nullopt},
    {"CodeOverInt", "{\"success\":false,\"error\":{\"code\":2147483648}}", std::nullopt},
    {"CodeMissing", "{\"success\":false,\"error\":{}}", std::nullopt},
    {"ErrorExtraMember", "{\"success\":false,\"error\":{\"code\":100,\"other\":1}}", std::nullopt},
    {"ErrorPayloadBroken", "{\"success\":false,\"error\":{\"code\":100,\"errors\":[}}", std::nullopt},
    {"DuplicateKey", Data(R"({"a":1,"a":2})"), std::nullopt},
    {"DuplicateKeyThroughEscapes", Data(R"({"a":1,"\u0061":2})"), std::nullopt},
    {"DuplicateKeyInABigObject", Data(ManyKeys(40, true)), std::nullopt},
    {"SortedKeysThenTheLastAgain", Data(SortedKeys(400, 399)), std::nullopt},
    {"SortedKeysThenAnEarlyOneAgain", Data(SortedKeys(400, 3)), std::nullopt},
    {"FewSortedKeysThenOneAgain", Data(SortedKeys(5, 0)), std::nullopt},
    {"DuplicateKeyDeepDown", Data(R"([{"x":{"b":1,"b":1}}])"), std::nullopt},
    {"InvalidUtf8", Data("\"\xFF\""), std::nullopt},
    {"OverlongUtf8", Data("\"\xC0\xAF\""), std::nullopt},
    {"EncodedSurrogate", Data("\"\xED\xA0\x80\""), std::nullopt},
    {"LoneHighSurrogate", Data(R"("\ud800")"), std::nullopt},
    {"LoneLowSurrogate", Data(R"("\udc00")"), std::nullopt},
    {"SurrogatesSwapped", Data(R"("\udc00\ud800")"), std::nullopt},
    {"RawNewline", Data("\"a\nb\""), std::nullopt},
    {"RawNul", Data(std::string("\"a\0b\"", 5)), std::nullopt},
    {"BadEscape", Data(R"("\x41")"), std::nullopt},
    {"ShortUnicodeEscape", Data(R"("\u12")"), std::nullopt},
    {"Unterminated", Data("\"abc"), std::nullopt},
    {"LeadingZero", Data("01"), std::nullopt},
    {"LonelyMinus", Data("-"), std::nullopt},
    {"MinusBeforeArray", Data("-[]"), std::nullopt},
    {"NoFractionDigits", Data("1."), std::nullopt},
    {"NoExponentDigits", Data("1e"), std::nullopt},
    {"LeadingDot", Data(".5"), std::nullopt},
    {"NaN", Data("NaN"), std::nullopt},
    {"Infinity", Data("-Infinity"), std::nullopt},
    {"CutWord", Data("tru"), std::nullopt},
    {"TrailingCommaInArray", Data("[1,]"), std::nullopt},
    {"TrailingCommaInObject", Data(R"({"a":1,})"), std::nullopt},
    {"MissingComma", Data("[1 2]"), std::nullopt},
    {"MissingColon", Data(R"({"a" 1})"), std::nullopt},
    {"KeyNotAString", Data("{1:2}"), std::nullopt},
    {"Comment", Data("/*c*/1"), std::nullopt},
    {"SingleQuotes", Data("'a'"), std::nullopt},
    {"TooDeep", Data(Nested(1001)), std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Texts, ReplyCheckTest, ::testing::ValuesIn(kReplies),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             // GoogleTest makes this part of the test's name, so a row's name must
                             // be unique and hold only letters, digits or underscores.
                             return std::string(info.param.name);
                         });

// Whatever the host's writer makes of a response passes, even from bytes
// that are not UTF-8 or keys that read the same once replaced.
TEST(ReplyCheckWriterTest, EveryReplyTheWriterMakesPasses)
{
    Json::Value result(Json::objectValue);
    result["\xFE.jpg"] = 1;
    result["\xFF.jpg"] = 2;
    // The length of 6 keeps the NUL and what follows it. The last byte, C3, opens a two-byte UTF-8
    // sequence that never ends.
    result["text"] = std::string("a\0\x01\x1f\x7f\xC3", 6);
    result["list"].append(1.5);
    result["list"].append(Json::Value::minInt64);
    VORNA::APIResponse success;
    success.SetSuccess(result);
    VORNA::APIResponse failure;
    // The error reply carries the same awkward value as the success reply, so both shapes are
    // tried with it.
    failure.SetError(402, result);
    for (const VORNA::APIResponse* response : {&success, &failure}) {
        const std::string text = refhost::ReplyOf(*response).text;
        EXPECT_EQ(refhost::CheckReply(text.data(), text.data() + text.size()),
                  std::optional<bool>(response->IsSuccess()))
            << text;
    }
}

}  // namespace
