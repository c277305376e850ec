// The strict reader: one reader per thread serves document after document,
// so what one document leaves behind (an error, a throw from too deep a
// nesting) must not reach the next.
#include "refhost/text/json_input.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

namespace {

struct StrictCase {
    std::string text;
    bool accepted;
    const char* errorPart;  // a part of the reason when refused
};

// In this order: each refusal is followed by a document that must read
// as if it came first.
const StrictCase kDocuments[] = {
    {R"({"a":[1,2]})", true, ""},
    {R"({"a":1,"a":2})", false, "Duplicate key"},
    {R"({"b":true})", true, ""},
    {std::string(1001, '[') + std::string(1001, ']'), false, "nested deeper than 1000 levels"},
    {R"([3])", true, ""},
    {"1 2", false, "Extra non-whitespace"},
    {R"({"c":"d"})", true, ""},
    {"/*x*/ 1", false, "Syntax error"},
    {"NaN", false, "Syntax error"},
    {"", false, "Syntax error"},
    {"null", true, ""},
    {"[1,2,]", false, "line 1, column 6: Syntax error"},
    {R"({"a":1,})", false, "line 1, column 8: Missing '}' or object member name"},
    {"{\"a\": [1, 2,\n ]}", false, "line 2, column 2: Syntax error"},
    {"[true]", true, ""},
};

// A fault inside the document is reported once, with its place: not
// followed by a second report of what the reader found after it.
TEST(StrictJsonTest, AFaultIsOneMessageWithItsLineAndColumn)
{
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[1 2] 3", "line 1, column 4: Missing ',' or ']' in array declaration"},
        {"{\"a\":\n  {\"b\": tru}}", "line 2, column 9: Syntax error: value, object or array expected."},
        {"[1] ]", "line 1, column 5: Extra non-whitespace after JSON value."},
        {"{\"a\": \"\\x\"}",
         "line 1, column 7: Bad escape sequence in string; See Line 1, Column 10 for detail."},
    };
    for (const auto& c : cases) {
        Json::Value value;
        std::string errors;
        EXPECT_FALSE(refhost::ParseStrictJson(c.text, value, errors)) << c.text;
        EXPECT_EQ(errors, c.message) << c.text;
    }
}

TEST(StrictJsonTest, EachDocumentIsReadOnItsOwn)
{
    for (const StrictCase& c : kDocuments) {
        Json::Value value(Json::objectValue);
        value["left"] = "over";
        std::string errors = "left over";
        const bool accepted = refhost::ParseStrictJson(c.text, value, errors);
        EXPECT_EQ(accepted, c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_TRUE(errors.empty()) << c.text << ": " << errors;
            EXPECT_FALSE(value.isObject() && value.isMember("left")) << c.text;
        } else {
            EXPECT_NE(errors.find(c.errorPart), std::string::npos) << c.text << ": " << errors;
        }
    }
}

// A document read from a range ends where the range ends, whatever follows.
TEST(StrictJsonTest, RangeEndsTheDocument)
{
    const std::string text = R"({"x":1}{"y":2})";
    Json::Value value;
    std::string errors;
    ASSERT_TRUE(refhost::ParseStrictJson(text.data(), text.data() + 7, value, errors)) << errors;
    EXPECT_EQ(value["x"].asInt(), 1);
    EXPECT_FALSE(refhost::ParseStrictJson(text.data(), text.data() + text.size(), value, errors));
}

}  // namespace
