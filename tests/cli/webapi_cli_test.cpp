// The command-line host as a child process: the reply envelope on standard
// output, exit statuses, usage and configuration errors, and the system log
// on standard error with --log-stderr.
#include "support/test_host.h"

#include <gtest/gtest.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::Hex;
using testsupport::ProgramResult;
using testsupport::RunWebapi;

const char kApi[] = "VORNA.Core.ZuvavAzoduz";

bool HasSyslogSocket()
{
    struct stat info {};
    return stat("/dev/log", &info) == 0 && S_ISSOCK(info.st_mode);
}

// An array nested depth levels deep.
std::string Nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// A configuration with share "photo" (rw for alice, who runs as this
// process's own user) and a picture file that is no picture.
class WebapiCliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<testsupport::TempDir>();
        dir->WriteFile("photo/junk.jpg", "not a picture");
        Json::Value config;
        config["shares"].append(testsupport::Share("photo", *dir / "photo", true));
        Json::Value access;
        access["photo"] = "rw";
        config["users"].append(testsupport::SelfUser("alice", access));
        configFile =
            dir->WriteFile("config.json", Json::writeString(Json::StreamWriterBuilder(), config));
        dir->WriteFile("bad.json", "{\"users\": [");
        dir->WriteFile("deep.json", "{\"shares\": " + Nested(1001) + "}");
        dir->WriteFile("huge-uid.json",
                       R"({"users": [{"name": "alice", "uid": 18446744073709551615, "gid": 1}]})");
    }
    static void TearDownTestSuite()
    {
        configFile.clear();
        dir.reset();
    }

    static ProgramResult Call(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--config", configFile, "--user", "alice"});
        return RunWebapi(args);
    }

    static std::unique_ptr<testsupport::TempDir> dir;
    static std::string configFile;
};

std::unique_ptr<testsupport::TempDir> WebapiCliTest::dir;
std::string WebapiCliTest::configFile;

struct ReplyCase {
    const char* name;
    std::vector<std::string> args;  // after --config and --user
    int exitStatus;
    std::string out;  // the whole of standard output
};

class WebapiReplyTest : public WebapiCliTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(WebapiReplyTest, PrintsOneReplyAndExits)
{
    const ProgramResult result = Call(GetParam().args);
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus) << result.err;
    EXPECT_EQ(result.out, GetParam().out + "\n");
    // Nothing but log lines on standard error, and those only where no
    // system log takes them.
    if (HasSyslogSocket()) {
        EXPECT_EQ(result.err, "");
    }
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("vorna-webapi[", 0), 0u) << result.err;
    }
}

const ReplyCase kReplies[] = {
    {"InfoWithoutPath", {kApi, "1", "info"}, 1,
     R"({"success":false,"error":{"code":120,"errors":{"name":"path","reason":"required"}}})"},
    {"InfoWithNumberPath", {kApi, "1", "info", "path:=123"}, 1,
     R"({"success":false,"error":{"code":120,"errors":{"name":"path","reason":"type"}}})"},
    {"InfoWithEmptyPath", {kApi, "1", "info", "path="}, 1,
     R"({"success":false,"error":{"code":120,"errors":{"name":"path","reason":"condition"}}})"},
    {"ListWithoutShare", {kApi, "1", "list"}, 1,
     R"({"success":false,"error":{"code":120,"errors":{"name":"share","reason":"required"}}})"},
    // Past the check; "/" names no share, so the method refuses it itself.
    {"InfoPassesTheCheck", {kApi, "1", "info", "path=2f"}, 1,
     R"({"success":false,"error":{"code":105}})"},
    {"InfoOfAFileThatIsNoPicture", {kApi, "1", "info", "path=" + Hex("/photo/junk.jpg")}, 0,
     R"({"success":true,"data":{"exif":null,"iptc":null,"xmp":null}})"},
    {"UnknownApi", {"VORNA.Core.Nothing", "1", "info"}, 1,
     R"({"success":false,"error":{"code":102}})"},
    {"UnknownMethod", {kApi, "1", "nothing"}, 1, R"({"success":false,"error":{"code":103}})"},
    {"UnknownVersion", {kApi, "2", "info"}, 1, R"({"success":false,"error":{"code":104}})"},
};

INSTANTIATE_TEST_SUITE_P(Calls, WebapiReplyTest, ::testing::ValuesIn(kReplies),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // the whole command line, "@" = the test folder
    std::string message;            // part of standard error
};

class WebapiUsageTest : public WebapiCliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(WebapiUsageTest, ExitsWithStatus2AndNothingOnStdout)
{
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
        if (arg.rfind("@", 0) == 0) {
            arg = dir->Path() + arg.substr(1);
        }
    }
    const ProgramResult result = RunWebapi(args);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
}

const UsageCase kUsage[] = {
    {"NoArguments", {}, "API, VERSION and METHOD are required"},
    {"MethodMissing", {"--config", "@/config.json", kApi, "1"}, "API, VERSION and METHOD"},
    {"VersionNotANumber", {"--config", "@/config.json", kApi, "one", "info"}, "VERSION"},
    {"ParamWithoutEquals", {"--config", "@/config.json", kApi, "1", "info", "path"}, "PARAM"},
    {"ParamWithoutName", {"--config", "@/config.json", kApi, "1", "info", "=2f"}, "without a name"},
    {"ParamBadJson", {"--config", "@/config.json", kApi, "1", "info", "path:={"}, "invalid JSON"},
    {"ParamJsonTrailing", {"--config", "@/config.json", kApi, "1", "info", "path:=1 2"}, "invalid JSON"},
    {"ParamNestedTooDeep", {"--config", "@/config.json", kApi, "1", "info", "path=2f", "x:=" + Nested(1001)},
     "parameter \"x\": invalid JSON: nested deeper than 1000 levels"},
    {"ParamTwice", {"--config", "@/config.json", kApi, "1", "info", "a=1", "a=2"}, "twice"},
    {"UnknownOption", {"--verbose", kApi, "1", "info"}, "unknown option --verbose"},
    {"OptionWithoutValue", {kApi, "1", "info", "--config"}, ""},
    {"ConfigMissing", {"--config", "@/absent.json", kApi, "1", "info"}, "/absent.json: cannot open"},
    {"ConfigBadJson", {"--config", "@/bad.json", kApi, "1", "info"}, "/bad.json: invalid JSON"},
    {"ConfigNestedTooDeep", {"--config", "@/deep.json", kApi, "1", "info"},
     "/deep.json: invalid JSON: nested deeper than 1000 levels"},
    {"ConfigNumberOutOfRange", {"--config", "@/huge-uid.json", kApi, "1", "info"},
     "/huge-uid.json: user \"alice\" uid must be a whole number"},
    {"ModuleMissing", {"--config", "@/config.json", "--module", "@/absent.so", kApi, "1", "info"},
     "/absent.so: cannot load"},
    {"ModuleWithoutTables",
     {"--config", "@/config.json", "--module", ZUVAV_REFHOST_LIB_PATH, kApi, "1", "info"},
     "no entry point GetAPITable"},
};

INSTANTIATE_TEST_SUITE_P(Errors, WebapiUsageTest, ::testing::ValuesIn(kUsage),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST_F(WebapiCliTest, ConfigComesFromTheEnvironment)
{
    const std::string bad = *dir / "bad.json";
    ProgramResult result = RunWebapi({"--user", "alice", kApi, "1", "info"},
                                     {"VORNA_HOST_CONFIG=" + bad, "PATH=/usr/bin:/bin"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(bad + ": invalid JSON"), std::string::npos) << result.err;

    result = RunWebapi({"--user", "alice", kApi, "1", "info"},
                       {"VORNA_HOST_CONFIG=" + configFile, "PATH=/usr/bin:/bin"});
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_NE(result.out.find("\"reason\":\"required\""), std::string::npos);
}

TEST_F(WebapiCliTest, LogStderrShowsSystemLogLines)
{
    // The module logs a file it cannot read as a picture.
    const std::string path = "path=" + Hex("/photo/junk.jpg");
    ProgramResult result = Call({"--log-stderr", kApi, "1", "info", path});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.err.find("vorna-webapi"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Failed to get info at " + dir->Path() + "/photo/junk.jpg"), std::string::npos)
        << result.err;

    // Without the copy the line goes to the system log alone, where there is
    // one to take it (see below for a machine without).
    if (HasSyslogSocket()) {
        result = Call({kApi, "1", "info", path});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.err, "");
    }
}

// Where the system log has no socket (/dev/log missing, as in a container),
// the lines go to standard error, once and escaped, instead of being lost;
// with --log-stderr they are not written twice. Run in a mount namespace of
// its own with a plain file over /dev/log, so it holds on any machine.
TEST_F(WebapiCliTest, WithoutASyslogSocketLinesGoToStandardError)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    const std::string plainFile = dir->WriteFile("not-a-socket", "");
    const std::string path = "path=" + Hex("/photo/junk.jpg");
    for (const bool copy : {false, true}) {
        std::vector<std::string> args = {"-m", "--propagation", "private", "sh", "-c",
                                         "if [ -e /dev/log ]; then mount --bind \"$0\" /dev/log || exit 99; fi; "
                                         "exec \"$@\"",
                                         plainFile, ZUVAV_WEBAPI_PATH, "--config", configFile,
                                         "--user", "alice"};
        if (copy) {
            args.push_back("--log-stderr");
        }
        args.insert(args.end(), {kApi, "1", "info", path});
        const ProgramResult result = testsupport::RunProgram("/usr/bin/unshare", args);
        if (result.exitStatus == 99 || result.err.find("unshare:") == 0) {
            GTEST_SKIP() << "no mount namespace here: " << result.err;
        }
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        const std::string line = "Failed to get info at " + dir->Path() + "/photo/junk.jpg";
        const std::size_t first = result.err.find(line);
        EXPECT_NE(first, std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(line, first + 1), std::string::npos) << "written twice: " << result.err;
        EXPECT_EQ(result.err.rfind("vorna-webapi[", 0), 0u) << result.err;
    }
}

struct ForgedNameCase {
    const char* name;
    std::string file;     // a file name in share "photo"
    std::string escaped;  // how it must read on standard error
};

class WebapiLogEscapeTest : public WebapiCliTest,
                            public ::testing::WithParamInterface<ForgedNameCase> {};

// A name that holds control characters stays inside its own log line: a
// newline must not start a line that reads like one of the host's.
TEST_P(WebapiLogEscapeTest, ControlCharactersInLoggedNamesAreEscaped)
{
    dir->WriteFile("photo/" + GetParam().file, "not a picture");
    const ProgramResult result =
        Call({"--log-stderr", kApi, "1", "info", "path=" + Hex("/photo/" + GetParam().file)});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    const std::string expected = "Failed to get info at " + dir->Path() + "/photo/" + GetParam().escaped;
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    for (const char c : result.err.substr(0, result.err.size() - 1)) {
        EXPECT_FALSE(c >= 0 && c < 0x20) << result.err;
    }
}

const ForgedNameCase kForgedNames[] = {
    {"Newline", "x\nvorna-webapi[1]: AUTH forged.jpg", "x#012vorna-webapi[1]: AUTH forged.jpg"},
    {"CarriageReturn", "x\rAUTH.jpg", "x#015AUTH.jpg"},
    {"TerminalEscape", "x\x1b[2Ky.jpg", "x#033[2Ky.jpg"},
    {"TabAndDelete", "a\tb\x7f.jpg", "a#011b#177.jpg"},
};

INSTANTIATE_TEST_SUITE_P(Names, WebapiLogEscapeTest, ::testing::ValuesIn(kForgedNames),
                         [](const ::testing::TestParamInfo<ForgedNameCase>& info) { return info.param.name; });

TEST_F(WebapiCliTest, HostMessagesOnStderrAreEscaped)
{
    // The host's own message names the file it could not open.
    const ProgramResult result = RunWebapi({"--config", *dir / "no\nsuch.json", kApi, "1", "info"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err.find("no#012such.json: cannot open"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST_F(WebapiCliTest, HelpDocumentsTheHostErrorCodes)
{
    const ProgramResult result = RunWebapi({"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    for (const char* text : {"--config FILE", "--log-stderr", "100", "102", "103", "104"}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

// A call that crashes is answered like any other failure: one envelope with
// 100 on standard output, exit status 1, and the cause in the log.
TEST_F(WebapiCliTest, CrashingCallIsAnsweredWithUnknownError)
{
    const ProgramResult result = Call({"--log-stderr", "--module", ZUVAV_SCRIPTED_MODULE_PATH,
                                       "VORNA.Test.Scripted", "1", "crash"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "{\"success\":false,\"error\":{\"code\":100}}\n");
    EXPECT_NE(result.err.find("Call VORNA.Test.Scripted 1 crash for user alice gave no answer: "),
              std::string::npos)
        << result.err;
}

}  // namespace
