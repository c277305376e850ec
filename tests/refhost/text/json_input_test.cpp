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
};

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
