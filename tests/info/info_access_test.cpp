// Method "info" of the dlopen'ed module against scripted resolution and
// download check: which host questions it asks, in which order and how
// often, whatever the answer. The two services are defined in this
// executable (exported), so the module binds to them instead of the
// reference host's.
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "host/privilege.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

bool gMayDownload = true;
std::string gResolvedPath;
std::vector<std::string> gCalls;

}  // namespace

namespace VORNAPrivilege {

std::string FileAccessor::GetFullPath(const std::string& path, const std::string& user)
{
    gCalls.push_back("resolve " + path + "|" + user);
    return gResolvedPath;
}

bool FileAccessor::HasShareDownloadPrivilege(const std::string& path, const std::string& user,
                                             const std::string& sessionId)
{
    gCalls.push_back("download " + path + "|" + user + "|" + sessionId);
    return gMayDownload;
}

}  // namespace VORNAPrivilege

namespace {

struct AccessCase {
    const char* name;
    bool mayDownload;
    int code;  // 0: success
};

void PrintTo(const AccessCase& row, std::ostream* out)
{
    *out << row.name;
}

class InfoAccessTest : public ::testing::TestWithParam<AccessCase> {
protected:
    void SetUp() override
    {
        // A file that is no picture: opening it is logged, so a log line
        // shows that the metadata phase ran.
        gResolvedPath = dir_.WriteFile("photo/a b.jpg", "not a picture");
        Json::Value config;
        config["shares"].append(testsupport::Share("photo", dir_ / "photo"));
        config["users"].append(testsupport::SelfUser("alice", Json::Value()));
        host_ = std::make_unique<testsupport::ModuleHost>(config);
        gCalls.clear();
        testsupport::ClearLog();
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::ModuleHost> host_;
};

// The path is resolved before the download question, also when the answer
// is no, and the question is asked once, with the decoded client path.
TEST_P(InfoAccessTest, ResolvesThenAsksOnce)
{
    gMayDownload = GetParam().mayDownload;
    Json::Value params;
    params["path"] = testsupport::Hex("/photo/a b.jpg");
    const VORNA::APIResponse response = host_->Call("info", params, "alice", "sess-1");

    EXPECT_EQ(gCalls, (std::vector<std::string>{"resolve /photo/a b.jpg|alice",
                                                 "download /photo/a b.jpg|alice|sess-1"}));
    ASSERT_TRUE(response.IsAnswered());
    EXPECT_EQ(response.ErrorCode(), GetParam().code);
    if (GetParam().code != 0) {
        EXPECT_TRUE(response.ErrorPayload().isNull());
        EXPECT_TRUE(testsupport::LogLines().empty());  // no file was opened
    } else {
        EXPECT_EQ(testsupport::LogLines().size(), 1u);
    }
}

const AccessCase kAccessCases[] = {
    {"DownloadAllowed", true, 0},
    {"DownloadRefused", false, 105},
};

INSTANTIATE_TEST_SUITE_P(Rights, InfoAccessTest, ::testing::ValuesIn(kAccessCases),
                         [](const ::testing::TestParamInfo<AccessCase>& info) { return info.param.name; });

}  // namespace
