// The host's JSON writer: faithful and always valid UTF-8.
#include "refhost/text/json_input.h"
#include "refhost/text/json_output.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>
#include <string>

namespace {

// Checks the text WriteJson produces byte for byte, then reads it back to show that a parser takes
// it. The string rows cover escapes and the replacement of bytes that are not UTF-8, and the later
// tests apply the same replacement to object keys. There it can make two different keys equal,
// which is why the last test reads its text with the strict reader.
struct StringCase {
    const char* name;
    std::string text;
    std::string json;
};

class WriteStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(WriteStringTest, ReplacesInvalidSequencesAndKeepsTheRest)
{
    const std::string written = refhost::WriteJson(Json::Value(GetParam().text));
    EXPECT_EQ(written, GetParam().json);

    Json::Value parsed;
    std::istringstream in(written);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, &errors)) << errors;
}

// A macro and not a constant, so that it joins with the literals beside it. Ending the literal
// there also keeps a following letter out of the hex escape. The bytes are U+FFFD in UTF-8.
#define FFFD "\xef\xbf\xbd"

// How many replacements appear depends on the fault. A sequence that starts well but is cut short
// gives one for all its bytes, so \xe2\x82 becomes one; a surrogate, overlong or too high sequence
// gives one for each byte, so \xed\xa0\x80 becomes three. The byte that follows a cut sequence is
// kept. ControlCharacters passes its length of 4 because the text contains a NUL.
const StringCase kStrings[] = {
    {"Plain", "abc", "\"abc\""},
    {"Empty", "", "\"\""},
    {"ValidUtf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    {"InvalidByteThenAscii", "a\xffz", "\"a" FFFD "z\""},
    {"Latin1ThenAscii", "caf\xe9!", "\"caf" FFFD "!\""},
    {"TruncatedThenAscii", "\xc3(", "\"" FFFD "(\""},
    {"TruncatedThenQuote", "\xe2\x82\"", "\"" FFFD "\\\"\""},
    {"TruncatedThenMultibyte", "\xe2\x82\xc3\xa9", "\"" FFFD "\xc3\xa9\""},
    {"TruncatedAtEnd", "ab\xf0\x9f\x98", "\"ab" FFFD "\""},
    {"Surrogate", "\xed\xa0\x80x", "\"" FFFD FFFD FFFD "x\""},
    {"Overlong", "\xc0\xafx", "\"" FFFD FFFD "x\""},
    {"AboveMaximum", "\xf4\x90\x80\x80", "\"" FFFD FFFD FFFD FFFD "\""},
    {"Escapes", "q\"b\\n\nt\tr\r", "\"q\\\"b\\\\n\\nt\\tr\\r\""},
    {"ControlCharacters", std::string("\x01\x1f\0x", 4), "\"\\u0001\\u001f\\u0000x\""},
    {"SlashAndDelKept", "/\x7f", "\"/\x7f\""},
};

INSTANTIATE_TEST_SUITE_P(Strings, WriteStringTest, ::testing::ValuesIn(kStrings),
                         [](const ::testing::TestParamInfo<StringCase>& info) { return info.param.name; });

TEST(WriteJsonTest, WritesEveryTypeCompactly)
{
    Json::Value value;
    value["null"] = Json::Value();
    value["true"] = true;
    value["int"] = -42;
    // The largest unsigned 64-bit number, which must come out as digits without passing through a
    // signed or floating type.
    value["big"] = Json::Value(static_cast<Json::UInt64>(18446744073709551615ull));
    value["real"] = 0.1;
    value["list"].append(1);
    value["list"].append("x");
    value["list"].append(Json::Value(Json::objectValue));
    value["empty"] = Json::Value(Json::arrayValue);
    value["k\xff"] = "v";

    // Members come out in key order, not in the order they were set. The real number is written
    // with 17 significant digits, enough to read back the same double.
    EXPECT_EQ(refhost::WriteJson(value),
              "{\"big\":18446744073709551615,\"empty\":[],\"int\":-42,\"k" FFFD "\":\"v\","
              "\"list\":[1,\"x\",{}],\"null\":null,\"real\":0.10000000000000001,\"true\":true}");

    Json::Value parsed;
    std::istringstream in(refhost::WriteJson(value));
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, &errors));
    EXPECT_DOUBLE_EQ(parsed["real"].asDouble(), 0.1);
}

// Names that are not UTF-8 can read alike once replaced, as two files'
// names do as keys of a listing's "mtime": the text must still hold each key
// once, or a strict reader refuses it and others pick either value.
TEST(WriteJsonTest, KeysThatReadAlikeOnceReplacedAreWrittenOnce)
{
    Json::Value value;
    value[FFFD ".jpg"] = 1;
    value["\xfe.jpg"] = 2;
    value["\xff.jpg"] = 3;
    value["\xc3.png"] = 4;
    // The rule holds in nested objects too: \xfe and \xff both turn into the replacement, the
    // first in byte order is kept with its 5, and the 6 is dropped.
    value["z"]["\xfe"] = 5;
    value["z"]["\xff"] = 6;

    const std::string written = refhost::WriteJson(value);
    // Key order is byte order: "z", then "\xc3.png", "\xef...", "\xfe...", "\xff...".
    EXPECT_EQ(written, "{\"z\":{\"" FFFD "\":5},\"" FFFD ".png\":4,\"" FFFD ".jpg\":1}");

    Json::Value parsed;
    std::string errors;
    // The strict reader refuses duplicate keys, so its success shows that none are left at either
    // level.
    EXPECT_TRUE(refhost::ParseStrictJson(written, parsed, errors)) << errors;
}

}  // namespace
