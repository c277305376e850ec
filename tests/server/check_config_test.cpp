// vorna-webapid --check-config and --body-limit-kib as a child process: the
// configuration read as a start reads it, its fault said once, with its
// place when the JSON is at fault.
#include "support/test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using testsupport::ProgramResult;
using testsupport::RunProgram;

// One run of --check-config. The name becomes the last part of the gtest name, so it has to be
// unique in the table and made of letters, digits and underscores.
struct CheckCase {
    const char* name;
    std::string text;   // the configuration file; "" for none at all
    int exitStatus;
    std::string error;  // a part of the one line on standard error; "" for none
};

class CheckConfigTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckConfigTest, ExitsAsAStartWouldReadTheFile)
{
    // A fresh folder for each case, so "missing.json" names no file when the text is empty and the
    // open itself has to fail.
    testsupport::TempDir dir;
    const std::string file = GetParam().text.empty() ? dir / "missing.json"
                                                     : dir.WriteFile("config.json", GetParam().text);
    const ProgramResult result =
        RunProgram(ZUVAV_WEBAPID_PATH, {"--check-config", "--config", file});
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus) << result.err;
    EXPECT_EQ(result.out, "");
    // A sound file must leave standard error empty. The return is needed because the checks below
    // ask for exactly one line of error.
    if (GetParam().error.empty()) {
        EXPECT_EQ(result.err, "");
        return;
    }
    EXPECT_NE(result.err.find(GetParam().error), std::string::npos) << result.err;
    // One newline means one message: a fault reported twice, or spread over several lines, fails
    // here.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // That is the JSON parser's complaint about text after the value. ErrorThenMore provokes it
    // with the "3" behind the array; only the first fault may be reported.
    EXPECT_EQ(result.err.find("Extra non-whitespace"), std::string::npos) << result.err;
}

const CheckCase kChecks[] = {
    {"Sound", R"({"codepage": 42, "shares": [], "users": [], "server": {"workers": 2}})", 0, ""},
    {"BrokenJson", "{\"users\": [\n  {\"name\": \"a\"}\n", 2,
     "invalid JSON: line 3, column 1: Missing ',' or ']' in array declaration"},
    {"ErrorThenMore", "{\"shares\": [1 2] 3}", 2,
     "invalid JSON: line 1, column 15: Missing ',' or ']' in array declaration"},
    {"TrailingCommaInArray", R"({"server": {"hosts": ["a.example",]}})", 2,
     "invalid JSON: line 1, column 35: Syntax error"},
    {"TrailingCommaInObject", R"({"server": {"workers": 2,}})", 2,
     "invalid JSON: line 1, column 26: Missing '}' or object member name"},
    {"ServerMemberOutOfRange", R"({"server": {"workers": 1000}})", 2,
     "server.workers must be a whole number from 0 to 256"},
    {"UnknownServerMember", R"({"server": {"socket_grop": "www-data"}})", 2,
     "unknown member \"socket_grop\" in server"},
    {"HostMember", R"({"codepage": 1})", 2, "codepage"},
    {"NoFile", "", 2, "cannot open"},
};

INSTANTIATE_TEST_SUITE_P(Files, CheckConfigTest, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// 4096 bytes are exactly 4 KiB, and one byte more already gives 5, so the printed figure is never
// below the limit. The empty object shows the default.
TEST(BodyLimitKibTest, IsTheBodyLimitInKibRoundedUp)
{
    testsupport::TempDir dir;
    const struct {
        std::string text;
        std::string out;
    } cases[] = {
        {"{}", "1024\n"},
        {R"({"server": {"body_limit": 4096}})", "4\n"},
        {R"({"server": {"body_limit": 4097}})", "5\n"},
    };
    for (const auto& c : cases) {
        // The same file name serves each case in turn, which works because RunProgram has the exit
        // status before the next text is written.
        const std::string file = dir.WriteFile("config.json", c.text);
        const ProgramResult result =
            RunProgram(ZUVAV_WEBAPID_PATH, {"--body-limit-kib", "--config", file});
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, c.out) << c.text;
    }
}

}  // namespace
