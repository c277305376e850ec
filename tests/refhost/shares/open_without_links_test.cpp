// The host's opener and the module's own, on one table of paths: a
// symbolic link at any position fails the open, whatever the kernel walk
// (openat2 or the walk by hand that stands in for it); a named pipe, a
// device and a folder open without blocking, for the caller to refuse by
// kind; and a folder swapped for a link while the opens run never lets one
// reach the link's target.
#include "OpenWithoutLinks.h"
#include "refhost/shares/open_without_links.h"
#include "refhost/unique_fd.h"
#include "support/test_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using refhost::UniqueFd;
using testsupport::TempDir;

struct Opener {
    const char* name;
    std::function<int(const std::string&)> open;
};

const std::vector<Opener>& Openers()
{
    static const std::vector<Opener> openers = {
        {"host, O_PATH", [](const std::string& p) { return refhost::OpenWithoutLinks(AT_FDCWD, p, O_PATH); }},
        {"host walk, O_PATH",
         [](const std::string& p) { return refhost::OpenWithoutLinksByWalk(AT_FDCWD, p, O_PATH); }},
        {"host, read", [](const std::string& p) {
             return refhost::OpenWithoutLinks(AT_FDCWD, p, O_RDONLY | O_NONBLOCK | O_NOCTTY);
         }},
        {"host walk, read", [](const std::string& p) {
             return refhost::OpenWithoutLinksByWalk(AT_FDCWD, p, O_RDONLY | O_NONBLOCK | O_NOCTTY);
         }},
        {"module", [](const std::string& p) { return VORNA::ZuvavAzoduz::OpenWithoutLinks(p); }},
        {"module walk", [](const std::string& p) { return VORNA::ZuvavAzoduz::OpenWithoutLinksByWalk(p); }},
    };
    return openers;
}

// What an open gave: the kind of file, or the error.
std::string Outcome(int fd, int error)
{
    if (fd < 0) {
        return std::string("error ") + strerrorname_np(error);
    }
    const UniqueFd owned(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return "unstattable";
    }
    if (S_ISREG(info.st_mode)) {
        return "regular";
    }
    if (S_ISDIR(info.st_mode)) {
        return "folder";
    }
    if (S_ISFIFO(info.st_mode)) {
        return "pipe";
    }
    if (S_ISCHR(info.st_mode)) {
        return "character device";
    }
    return "other";
}

class OpenWithoutLinksTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
protected:
    void SetUp() override
    {
        dir.WriteFile("top/inner/file", "x");
        dir.MakeDir("outside");
        dir.WriteFile("outside/file", "y");
        ASSERT_EQ(symlink((dir / "top").c_str(), (dir / "toplink").c_str()), 0);
        ASSERT_EQ(symlink("inner", (dir / "top/innerlink").c_str()), 0);
        ASSERT_EQ(symlink("file", (dir / "top/inner/filelink").c_str()), 0);
        ASSERT_EQ(symlink("missing", (dir / "top/inner/dangling").c_str()), 0);
        ASSERT_EQ(symlink("/dev/null", (dir / "top/inner/devlink").c_str()), 0);
        ASSERT_EQ(mkfifo((dir / "top/inner/fifo").c_str(), 0600), 0);
    }

    TempDir dir;
};

TEST_P(OpenWithoutLinksTest, EveryOpenerGivesTheSameOutcome)
{
    const std::string relative = GetParam().first;
    const std::string path = relative[0] == '/' ? relative : dir / relative;
    for (const Opener& opener : Openers()) {
        errno = 0;
        const int fd = opener.open(path);
        EXPECT_EQ(Outcome(fd, errno), GetParam().second) << opener.name << " on " << relative;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenWithoutLinksTest,
    ::testing::Values(std::make_pair("top/inner/file", "regular"),
                      std::make_pair("top/inner", "folder"),
                      std::make_pair("top/inner/fifo", "pipe"),
                      std::make_pair("/dev/null", "character device"),
                      std::make_pair("toplink/inner/file", "error ELOOP"),  // first position
                      std::make_pair("top/innerlink/file", "error ELOOP"),  // in the middle
                      std::make_pair("top/inner/filelink", "error ELOOP"),  // last position
                      std::make_pair("top/inner/dangling", "error ELOOP"),
                      std::make_pair("top/inner/devlink", "error ELOOP"),
                      std::make_pair("top//inner/file", "regular"),
                      std::make_pair("top/inner/missing", "error ENOENT"),
                      std::make_pair("top/inner/file/more", "error ENOTDIR")),
    [](const ::testing::TestParamInfo<std::pair<const char*, const char*>>& info) {
        std::string name;
        for (const char* c = info.param.first; *c != '\0'; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

// A folder on the way is swapped, again and again, with a link to a folder
// outside; every open either fails or reaches the file inside.
TEST(OpenWithoutLinksRaceTest, ASwappedInLinkNeverLeadsOutside)
{
    TempDir dir;
    dir.WriteFile("share/sub/file", "inside");
    dir.WriteFile("outside/file", "outside");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "share/swap").c_str()), 0);
    struct stat outside {};
    ASSERT_EQ(stat((dir / "outside/file").c_str(), &outside), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string a = dir / "share/sub";
        const std::string b = dir / "share/swap";
        while (!stop) {
            (void)renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    });
    int opened = 0;
    for (int round = 0; round < 2000; ++round) {
        for (const Opener& opener : Openers()) {
            const UniqueFd fd(opener.open(dir / "share/sub/file"));
            struct stat info {};
            if (fd && fstat(fd.Get(), &info) == 0) {
                ++opened;
                EXPECT_FALSE(info.st_ino == outside.st_ino && info.st_dev == outside.st_dev)
                    << opener.name << " reached the link's target";
            }
        }
    }
    stop = true;
    swapper.join();
    // The race is real only when some opens got through between swaps.
    EXPECT_GT(opened, 0);
}

}  // namespace
