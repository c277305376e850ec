// The picture is only ever opened as a file. The metadata library would read
// a name that looks like a URL, inline data or "-" from the network, from the
// text itself or from standard input; the resolved path stems from a client,
// so the module must not let it. This binary defines the host's resolution
// and download check itself, so the dlopen'ed module opens whatever path a
// case gives it.
#include "support/syslog_capture.h"
#include "support/test_host.h"

#include "host/privilege.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {
std::string gFullPath;
}  // namespace

namespace VORNAPrivilege {

std::string FileAccessor::GetFullPath(const std::string&, const std::string&)
{
    return gFullPath;
}

bool FileAccessor::HasShareDownloadPrivilege(const std::string&, const std::string&,
                                             const std::string&)
{
    return true;
}

}  // namespace VORNAPrivilege

namespace {

using testsupport::LogLines;
using testsupport::ModuleHost;
using testsupport::TempDir;

// The current directory for one test, put back afterwards.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir) : previous_(get_current_dir_name())
    {
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~WorkingDirectory()
    {
        if (previous_ != nullptr) {
            (void)chdir(previous_);
            std::free(previous_);
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    char* previous_;
};

std::string ReadFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Base64(const std::string& bytes)
{
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

class StrictFileOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        const testsupport::ProgramResult made =
            testsupport::RunProgram(ZUVAV_MAKE_FIXTURES_PATH, {dir_.Path()});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        picture_ = dir_ / "harbour-at-dusk.jpg";
        ASSERT_FALSE(ReadFile(picture_).empty());

        Json::Value config;
        config["codepage"] = 42;
        config["shares"].append(testsupport::Share("photo", dir_.Path()));
        config["users"].append(testsupport::SelfUser("alice", Json::Value()));
        host_ = std::make_unique<ModuleHost>(config);
        testsupport::ClearLog();
    }

    Json::Value Info(const std::string& fullPath)
    {
        gFullPath = fullPath;
        Json::Value params;
        params["path"] = testsupport::Hex("/photo/any.jpg");
        const VORNA::APIResponse response = host_->Call("info", params, "alice");
        EXPECT_TRUE(response.IsSuccess());
        return response.Result();
    }

    // The answer of a path that names no file here: three nulls and the one
    // log line saying the file could not be opened.
    void ExpectNotOpenedAsFile(const std::string& fullPath)
    {
        const Json::Value result = Info(fullPath);
        EXPECT_TRUE(result["exif"].isNull());
        EXPECT_TRUE(result["iptc"].isNull());
        EXPECT_TRUE(result["xmp"].isNull());
        const std::vector<testsupport::LogLine> lines = LogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, LOG_ERR);
        EXPECT_NE(lines[0].text.find("Failed to get info at " + fullPath + ", reason: "),
                  std::string::npos)
            << lines[0].text;
        EXPECT_NE(lines[0].text.find("Failed to open the data source"), std::string::npos)
            << lines[0].text;
    }

    TempDir dir_;
    std::string picture_;
    std::unique_ptr<ModuleHost> host_;
};

TEST_F(StrictFileOpen, InlineDataIsAFileNameNotAPicture)
{
    ExpectNotOpenedAsFile("data://image/jpeg;base64," + Base64(ReadFile(picture_)));
}

TEST_F(StrictFileOpen, UrlIsAFileNameNotADownload)
{
    ExpectNotOpenedAsFile("http://127.0.0.1:9/harbour-at-dusk.jpg");
    testsupport::ClearLog();
    ExpectNotOpenedAsFile("file://" + picture_);
}

// "-" is the file of that name, not standard input.
TEST_F(StrictFileOpen, DashIsTheFileNamedDash)
{
    WorkingDirectory here(dir_.Path());
    ExpectNotOpenedAsFile("-");

    testsupport::ClearLog();
    std::ofstream(dir_ / "-", std::ios::binary) << ReadFile(picture_);
    const Json::Value result = Info("-");
    EXPECT_TRUE(result["exif"].isArray());
    EXPECT_TRUE(LogLines().empty());
}

// A real path still reads as before.
TEST_F(StrictFileOpen, PlainPathIsRead)
{
    const Json::Value result = Info(picture_);
    EXPECT_TRUE(result["exif"].isArray());
    EXPECT_TRUE(LogLines().empty());
}

}  // namespace
