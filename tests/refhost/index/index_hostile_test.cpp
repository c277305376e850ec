// Pictures are outside input, and so is what the readers answer: a file
// that breaks the metadata library, a reader that crashes, hangs, runs out
// of CPU time or answers nonsense marks that one picture unreadable, and
// the pass goes on to the others.
#include "index_fixture.h"

#include "refhost/contain/channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using indextest::IndexFixture;
namespace fs = indextest::fs;

TEST(IndexHostileTest, TheFuzzCorpusAndCraftedFilesEndReadOrUnreadableAndThePassFinishes)
{
    IndexFixture fixture;
    std::size_t files = 0;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(ZUVAV_SOURCE_DIR "/fuzz/corpus/info_file")) {
        fs::copy_file(entry.path(), fixture.Share() / (entry.path().filename().string() + ".jpg"));
        ++files;
    }
    // A JPEG whose first segment claims more than the file holds, and a
    // TIFF whose first directory lies far beyond its end.
    const std::string jpeg("\xFF\xD8\xFF\xE1\xFF\xFF" "Exif\0\0II*\0\x08\0\0\0\xFF\xFF", 22);
    const std::string tiff("II*\0\xF0\xFF\xFF\x7F", 8);
    std::ofstream(fixture.Share() / "segment-too-long.jpg", std::ios::binary) << jpeg;
    std::ofstream(fixture.Share() / "far-directory.tif", std::ios::binary) << tiff;
    files += 2;
    // Never read: a link (even to a picture) and a named pipe.
    fs::create_symlink(fixture.Share() / "tiny.gif.jpg", fixture.Share() / "link.jpg");
    ASSERT_EQ(mkfifo((fixture.Share() / "pipe.jpg").c_str(), 0644), 0);

    fixture.IndexOnce();
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture"), std::to_string(files));
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture WHERE state NOT IN (1, 2)"), "0");
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture WHERE name IN ('link.jpg', 'pipe.jpg')"), "0");
    EXPECT_EQ(fixture.Query("SELECT state FROM picture WHERE name = 'not-a-picture.jpg'"), "2");
    EXPECT_EQ(fixture.Query("SELECT state FROM picture WHERE name = 'empty.jpg'"), "2");
    EXPECT_EQ(fixture.Query("SELECT state || ' ' || type FROM picture WHERE name = 'harbour-at-dusk.jpg.jpg'"),
              "1 jpeg");
}

// What a reader does on reading a picture whose bytes begin with the case's
// word: the picture that makes it misbehave ends unreadable for its cause,
// and the picture after it is read all the same.
struct Misbehaviour {
    const char* word;
    const char* cause;  // part of the error kept
    // The wall-clock limit: short where the case waits for it, long where
    // a loaded machine must not reach it before the CPU limit.
    double wallSeconds;
};

const Misbehaviour kMisbehaviours[] = {
    {"CRASH", "killed by signal", 60},
    {"SLEEP", "wall-clock limit", 1},
    {"SPIN", "CPU time", 120},
    {"GARBAGE", "malformed", 60},
    {"FLOOD", "too much", 60},
    {"EXIT", "without an answer", 60},
};

void Misbehave(int channel, int picture)
{
    char start[8] = {};
    if (pread(picture, start, sizeof start - 1, 0) <= 0) {
        return;
    }
    const std::string word(start);
    if (word.rfind("CRASH", 0) == 0) {
        abort();  // a signal the sanitizers leave alone
    } else if (word.rfind("SLEEP", 0) == 0) {
        sleep(3600);
    } else if (word.rfind("SPIN", 0) == 0) {
        for (volatile unsigned long i = 0;; ++i) {
        }
    } else if (word.rfind("GARBAGE", 0) == 0) {
        (void)refhost::SendFrame(channel, refhost::Frame("{\"fields\":{\"type\":\"jpeg\",\"iso\":-5}}"), -1);
    } else if (word.rfind("FLOOD", 0) == 0) {
        std::string frame(8, '\xFF');
        (void)!write(channel, frame.data(), frame.size());
    } else if (word.rfind("EXIT", 0) == 0) {
        _exit(0);
    }
}

class IndexReaderTest : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(IndexReaderTest, AMisbehavingReaderMarksItsPictureUnreadableAndTheRestIsRead)
{
    const Misbehaviour& m = GetParam();
    IndexFixture fixture;
    std::ofstream(fixture.Share() / "bad.jpg", std::ios::binary) << m.word << " and then some bytes";
    fixture.WritePicture("good-1.jpg");
    fixture.WritePicture("good-2.jpg");
    refhost::index::ReaderPlan plan;
    plan.count = 1;
    plan.limits.cpuSeconds = 1;
    plan.limits.wallSeconds = m.wallSeconds;
    plan.beforeRead = Misbehave;
    fixture.IndexOnce(plan);
    EXPECT_EQ(fixture.Query("SELECT state FROM picture WHERE name = 'bad.jpg'"), "2");
    const std::string error = fixture.Query("SELECT error FROM picture WHERE name = 'bad.jpg'");
    EXPECT_NE(error.find(m.cause), std::string::npos) << error;
    EXPECT_EQ(fixture.Query("SELECT count(*) FROM picture WHERE name LIKE 'good-%' AND state = 1"), "2");
}

INSTANTIATE_TEST_SUITE_P(Misbehaviours, IndexReaderTest, ::testing::ValuesIn(kMisbehaviours),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) {
                             return std::string(info.param.word);
                         });

// The name of the file open at descriptor fd.
std::string NameOf(int fd)
{
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? fs::path(std::string(target, static_cast<std::size_t>(length))).filename().string()
                      : std::string();
}

TEST(IndexReaderTimeTest, APictureWhoseReadRanOutOfTimeIsReadAgainAtLaterPassesAFewTimes)
{
    IndexFixture fixture;
    std::ofstream(fixture.Share() / "slow.jpg", std::ios::binary) << "SLEEP and then some bytes";
    fixture.WritePicture("late.jpg");
    refhost::index::ReaderPlan plan;
    plan.count = 1;
    plan.limits.wallSeconds = 1;
    plan.beforeRead = [](int channel, int picture) {
        if (NameOf(picture) == "late.jpg") {
            sleep(3600);
        }
        Misbehave(channel, picture);
    };
    fixture.IndexOnce(plan);
    const char kTimeouts[] = "SELECT group_concat(name || ' ' || state || ' ' || timeouts, ', ')"
                             " FROM (SELECT * FROM picture ORDER BY name)";
    EXPECT_EQ(fixture.Query(kTimeouts), "late.jpg 2 1, slow.jpg 2 1");
    // The machine was busy: the next pass reads both again, and the one
    // that is quick now is read.
    plan.beforeRead = Misbehave;
    fixture.IndexOnce(plan);
    EXPECT_EQ(fixture.Query(kTimeouts), "late.jpg 1 0, slow.jpg 2 2");
    // One that always runs out of time is tried a few times, then left
    // unreadable until it changes.
    fixture.IndexOnce(plan);
    fixture.IndexOnce(plan);
    EXPECT_EQ(fixture.Query(kTimeouts), "late.jpg 1 0, slow.jpg 2 3");
    EXPECT_NE(fixture.Query("SELECT error FROM picture WHERE name = 'slow.jpg'").find("wall-clock"),
              std::string::npos);
}

TEST(IndexReaderIdentityTest, ReadersRunAsTheIndexsReaderIdentity)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can drop a reader's ids";
    }
    IndexFixture fixture;
    // A picture only root may read is still read: the reader is handed the
    // descriptor root opened, and never opens a path itself.
    const fs::path file = fixture.WritePicture("private.jpg");
    chmod(file.c_str(), 0600);
    refhost::index::ReaderPlan plan;
    plan.count = 1;
    plan.uid = 65534;
    plan.gid = 65534;
    plan.beforeRead = [](int, int) {
        uid_t r, e, s;
        getresuid(&r, &e, &s);
        if (r != 65534 || e != 65534 || s != 65534 || getegid() != 65534) {
            _exit(0);  // the picture then ends unreadable
        }
    };
    fixture.IndexOnce(plan);
    EXPECT_EQ(fixture.Query("SELECT state FROM picture WHERE name = 'private.jpg'"), "1");
}

}  // namespace
