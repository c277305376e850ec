// A clip's container and facts, read by the host library from clips that
// ffmpeg makes here, and positions in QuickTime's ISO 6709 text.
#include "support/clip_fixtures.h"
#include "support/test_host.h"

#include "refhost/pictures/clip_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace {

using testsupport::TempDir;

// Checks how clips are recognised and how their facts and positions are read. The fixture writes a
// generated clip to a temporary folder and keeps its descriptor, which goes first to
// ContainerOfClip and then, with the container found, to ReadClipFacts. TearDown closes the
// descriptor, also when an assertion has ended the test early, so each test should open one clip
// at most. The plain tests after it need no generated clip: one feeds short hand-made headers to
// the container check, the other feeds position texts to ParseIso6709.
class ClipFileTest : public ::testing::TestWithParam<testsupport::ClipSpec> {
protected:
    // The clip's descriptor, or -1 with the test skipped.
    int Open(const std::string& name, const std::string& bytes)
    {
        fd_ = open(dir.WriteFile(name, bytes).c_str(), O_RDONLY | O_CLOEXEC);
        return fd_;
    }
    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    TempDir dir;
    int fd_ = -1;
};

TEST_P(ClipFileTest, FactsReadRight)
{
    const testsupport::ClipSpec& spec = GetParam();
    std::string why;
    const std::string bytes = testsupport::MakeClip(dir.Path(), spec, why);
    // MakeClip gives empty bytes when it cannot make the clip and puts the reason in why; the case
    // is then skipped, not failed.
    if (bytes.empty()) {
        GTEST_SKIP() << why;
    }
    const int fd = Open(spec.file, bytes);
    const refhost::ClipContainer container = refhost::ContainerOfClip(fd, spec.file);
    ASSERT_NE(container, refhost::ClipContainer::None);
    const refhost::ClipFacts facts = refhost::ReadClipFacts(fd, container);
    ASSERT_EQ(facts.error, "");
    EXPECT_NEAR(facts.duration, 2.0, 0.1);
    // The turned clip must give 320 by 180 as well: the size is the one before turning, and the
    // rotation is stated separately.
    EXPECT_EQ(facts.width, 320);
    EXPECT_EQ(facts.height, 180);
    EXPECT_NEAR(facts.frameRate, 25.0, 0.01);
    EXPECT_EQ(facts.rotation, spec.rotation);
    EXPECT_TRUE(facts.hasTime);
    EXPECT_EQ(facts.time, testsupport::kClipEpoch);
    EXPECT_TRUE(facts.hasPlace);
    EXPECT_NEAR(facts.latitude, 48.8577, 1e-6);
    EXPECT_NEAR(facts.longitude, 2.2950, 1e-6);
}

// Takes the spec by value, so the change stays in the returned copy.
testsupport::ClipSpec Turned(testsupport::ClipSpec spec, int rotation)
{
    spec.rotation = rotation;
    return spec;
}

// gtest allows only letters, digits and underscores in a case's name, so "turned.mov" becomes
// "turned_mov". The cast is needed because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Clips, ClipFileTest,
                         ::testing::Values(testsupport::H264Mp4(), testsupport::Vp9Webm(),
                                           Turned(testsupport::H264Mp4("turned.mov"), 90)),
                         [](const ::testing::TestParamInfo<testsupport::ClipSpec>& info) {
                             std::string name;
                             for (char c : info.param.file) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// The container is chosen by the bytes, and only under a clip's name.
TEST(ClipContainerTest, ChosenByTheBytesUnderAClipName)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        refhost::ClipContainer expected;
    };
    // The length is given because the text holds zero bytes; 24 is also the box size stated in its
    // first four bytes (0x18). The literal is split after \x18 because the "f" that follows would
    // be read as another hex digit.
    const std::string mp4("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24);
    const std::string heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
    const std::string webm("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", 9);
    // The name only lets a file in; the bytes then choose. MP4 bytes named .mkv are still
    // IsoMedia, and the same bytes named .m4a are None. A HEIC picture is None even under .mp4,
    // because its brands are those of a still picture.
    const Case cases[] = {
        {"a.mp4", mp4, refhost::ClipContainer::IsoMedia},
        {"a.MOV", mp4, refhost::ClipContainer::IsoMedia},
        {"a.3gp", mp4, refhost::ClipContainer::IsoMedia},
        {"a.m4v", mp4, refhost::ClipContainer::IsoMedia},
        {"a.webm", webm, refhost::ClipContainer::Matroska},
        {"a.mkv", webm, refhost::ClipContainer::Matroska},
        {"a.mkv", mp4, refhost::ClipContainer::IsoMedia},
        {"a.heic.mp4", heic, refhost::ClipContainer::None},
        {"a.m4a", mp4, refhost::ClipContainer::None},
        {"a.mp4", std::string("RIFF\0\0\0\0AVI LIST", 16), refhost::ClipContainer::None},
        {"a.mp4", std::string("\x47\x40\x00\x10\x00", 5), refhost::ClipContainer::None},
        {"a.mp4", "", refhost::ClipContainer::None},
    };
    for (const Case& c : cases) {
        // The file on disk is always "f"; the name under test goes in as an argument, so the
        // result cannot come from the path.
        const int fd = open(dir.WriteFile("f", c.bytes).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(refhost::ContainerOfClip(fd, c.name), c.expected) << c.name;
        close(fd);
    }
}

TEST(Iso6709Test, ReadsTheFormsCamerasWriteAndRefusesTheRest)
{
    struct Case {
        const char* text;
        bool ok;
        double latitude, longitude;
    };
    // The digits before the point tell the form: two for the latitude are degrees, four add
    // minutes, six add seconds. "+4851.462" is 48 + 51.462/60 = 48.8577, and "+0021742.0" is 2 +
    // 17/60 + 42/3600 = 2.295. "+4860.000" fails because minutes stop below 60, and "+488.577"
    // because three digits fit no form of a latitude.
    const Case cases[] = {
        {"+48.8577+002.2950/", true, 48.8577, 2.2950},
        {"+48.8577+002.2950+035.000/", true, 48.8577, 2.2950},
        {"-33.8688+151.2093CRSWGS_84/", true, -33.8688, 151.2093},
        {"+40.7128-074.0060", true, 40.7128, -74.0060},
        {"+4851.462+00217.700/", true, 48.8577, 2.295},
        {"+485127.72+0021742.0/", true, 48.8577, 2.295},
        {"+90.0000+180.0000/", true, 90, 180},
        {"+91.0000+002.0000/", false, 0, 0},
        {"+48.0000+181.0000/", false, 0, 0},
        {"+4860.000+00217.700/", false, 0, 0},
        {"48.8577+002.2950/", false, 0, 0},
        {"+48.8577", false, 0, 0},
        {"+48.+002.2950/", false, 0, 0},
        {"+48.8577+002.2950/junk", false, 0, 0},
        {"+488.577+002.2950/", false, 0, 0},
        {"", false, 0, 0},
        {"+nan+inf/", false, 0, 0},
    };
    for (const Case& c : cases) {
        double latitude = 0;
        double longitude = 0;
        EXPECT_EQ(refhost::ParseIso6709(c.text, latitude, longitude), c.ok) << c.text;
        // After a refusal nothing is asked of the two outputs, so callers have to go by the
        // returned flag.
        if (c.ok) {
            EXPECT_NEAR(latitude, c.latitude, 1e-4) << c.text;
            EXPECT_NEAR(longitude, c.longitude, 1e-4) << c.text;
        }
    }
}

}  // namespace
