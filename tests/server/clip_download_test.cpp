// A clip downloaded through the real server on loopback as a player seeks
// it: one byte range served from the file the download service opened as
// the user, with the validators If-Range compares.
#include "support/clip_fixtures.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using serversupport::HttpReply;
using serversupport::ServerHarness;

// Starts a server of its own for each test, with one clip in its share and alice logged in.
// Without root, or when no clip can be made, the tests are skipped rather than failed.
class ClipDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the server's tests run as root";
        }
        // Built here and not as a plain member, so that nothing is started before the check for
        // root.
        server = std::make_unique<ServerHarness>();
        std::string why;
        clip = testsupport::MakeClip(server->Dir().Path(), testsupport::H264Mp4(), why);
        if (clip.empty()) {
            GTEST_SKIP() << why;
        }
        const std::string path = server->Dir().WriteFile("share/clip.mp4", clip);
        // The file is written by root but opened as alice, so others need the read bit whatever
        // the umask was.
        chmod(path.c_str(), 0644);
        token = server->Login("alice");
    }

    // Asks for the clip as alice, with any extra request headers given as whole "Name: value"
    // lines. The file written to share/clip.mp4 is addressed as /photo/clip.mp4, and the path
    // travels in hex.
    HttpReply Get(const std::vector<std::string>& headers = {}) const
    {
        return server->Call(token,
                            "api=VORNA.Vaultry.Download&version=1&method=get&path=" +
                                testsupport::Hex("/photo/clip.mp4"),
                            headers);
    }

    std::unique_ptr<ServerHarness> server;
    std::string clip;
    std::string token;
};

TEST_F(ClipDownloadTest, WholeClipSaysRangesAreServed)
{
    const HttpReply reply = Get();
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the binary clip.
    EXPECT_TRUE(reply.body == clip) << "got " << reply.body.size() << " bytes";
    EXPECT_EQ(reply.Header("content-type"), "video/mp4");
    EXPECT_EQ(reply.Header("accept-ranges"), "bytes");
    EXPECT_EQ(reply.Header("content-range"), "");
    EXPECT_FALSE(reply.Header("etag").empty());
    EXPECT_FALSE(reply.Header("last-modified").empty());
}

// Both ends of a byte range are inclusive. With a clip of 9000 bytes the request is 3000-4500 and
// the answer holds 1501 bytes, hence the + 1 in the length.
TEST_F(ClipDownloadTest, RangeInTheMiddleIsExactlyThoseBytes)
{
    const long long size = static_cast<long long>(clip.size());
    const long long first = size / 3;
    const long long last = size / 2;
    const HttpReply reply =
        Get({"Range: bytes=" + std::to_string(first) + "-" + std::to_string(last)});
    ASSERT_EQ(reply.status, 206) << reply.body.substr(0, 200);
    EXPECT_TRUE(reply.body == clip.substr(static_cast<std::size_t>(first),
                                          static_cast<std::size_t>(last - first + 1)))
        << "got " << reply.body.size() << " bytes";
    EXPECT_EQ(reply.Header("content-range"), "bytes " + std::to_string(first) + "-" +
                                                 std::to_string(last) + "/" + std::to_string(size));
    EXPECT_EQ(reply.Header("content-length"), std::to_string(last - first + 1));
    EXPECT_EQ(reply.Header("accept-ranges"), "bytes");

    // A range without a first position means the last 100 bytes. The clip must have at least 100,
    // or the substr below would throw.
    const HttpReply tail = Get({"Range: bytes=-100"});
    ASSERT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == clip.substr(clip.size() - 100));
}

TEST_F(ClipDownloadTest, RangePastTheEndIs416)
{
    const HttpReply reply = Get({"Range: bytes=" + std::to_string(clip.size()) + "-"});
    EXPECT_EQ(reply.status, 416);
    EXPECT_EQ(reply.Header("content-range"), "bytes */" + std::to_string(clip.size()));
    EXPECT_EQ(reply.body, "");
}

// If-Range makes a range conditional: when the validator no longer matches, the client's part is
// outdated and it needs the whole file with status 200.
TEST_F(ClipDownloadTest, TwoRangesOrAStaleIfRangeGetTheWholeClip)
{
    const HttpReply first = Get();
    ASSERT_EQ(first.status, 200);
    const std::string etag = first.Header("etag");
    // Several ranges in one request are answered with the whole clip too. In the other two cases
    // the range is good and only the validator, an unknown tag or an old date, prevents the 206.
    const std::vector<std::vector<std::string>> asks = {
        {"Range: bytes=0-9,100-199"},
        {"Range: bytes=100-199", "If-Range: \"stale\""},
        {"Range: bytes=100-199", "If-Range: Thu, 01 Jan 1970 00:00:00 GMT"},
    };
    for (const auto& headers : asks) {
        const HttpReply reply = Get(headers);
        EXPECT_EQ(reply.status, 200) << headers.back();
        EXPECT_TRUE(reply.body == clip) << headers.back() << ": got " << reply.body.size();
        EXPECT_EQ(reply.Header("content-range"), "") << headers.back();
    }
    // The counterpart: the server's own ETag and Last-Modified, sent back unchanged, must each let
    // the range through. Without it, a server that ignored ranges whenever If-Range is present
    // would pass.
    for (const std::string& validator : {etag, first.Header("last-modified")}) {
        const HttpReply reply = Get({"Range: bytes=100-199", "If-Range: " + validator});
        EXPECT_EQ(reply.status, 206) << validator;
        EXPECT_TRUE(reply.body == clip.substr(100, 100)) << validator;
    }
}

}  // namespace
