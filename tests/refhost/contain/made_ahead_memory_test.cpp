// How much memory a process for one call made ahead makes ready: what the
// calls of those before it used, followed up at once and down slowly,
// within the caps; and which code it maps in: what the calls before it ran,
// as read from another process's page tables.
#include "refhost/contain/made_ahead_memory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

// The need learnt from need and a call that used bytes.
std::size_t Used(std::size_t need, std::size_t bytes)
{
    return refhost::LearnMadeAheadMemory(need, bytes);
}

std::size_t Ready(std::size_t need)
{
    return refhost::MadeAheadMemoryBytes(need, 4096, 1u << 20);
}

TEST(MadeAheadMemoryTest, FollowsWhatTheCallsUsedWithinTheCaps)
{
    std::size_t need = 0;
    EXPECT_EQ(Ready(need), 0u) << "nothing learnt yet";
    // Below the cap of a machine of 2 GiB, a sixty-fourth of it.
    need = Used(need, 8 * kMiB);
    EXPECT_EQ(Ready(need), 9 * kMiB) << "what it used and an eighth more";
    // A call within it (its pages made ready count as used) lets it shrink
    // by a sixteenth.
    need = Used(need, 9 * kMiB);
    EXPECT_LT(Ready(need), 9 * kMiB);
    EXPECT_GT(Ready(need), 8 * kMiB);
    need = Used(need, 24 * kMiB);
    EXPECT_EQ(Ready(need), 27 * kMiB) << "a larger call grows it at once";

    EXPECT_EQ(refhost::MadeAheadMemoryBytes(need, 4, 1u << 20), 4 * kMiB) << "the configured cap";
    EXPECT_EQ(refhost::MadeAheadMemoryBytes(need, 0, 1u << 20), 0u) << "none";
    EXPECT_EQ(refhost::MadeAheadMemoryBytes(need, 4096, 40), 10 * kMiB) << "a quarter of the address space";
}

// The ranges written as begin and end pairs, for comparing.
std::vector<std::uintptr_t> Ends(const refhost::AddressRanges& ranges)
{
    std::vector<std::uintptr_t> ends;
    for (const refhost::AddressRange& range : ranges) {
        ends.push_back(range.begin);
        ends.push_back(range.end);
    }
    return ends;
}

TEST(MadeAheadMemoryTest, JoinsRangesInOrderAndFillsShortGaps)
{
    constexpr std::uintptr_t K = 1024;
    struct Case {
        const char* what;
        refhost::AddressRanges a;
        refhost::AddressRanges b;
        std::vector<std::uintptr_t> joined;
    };
    const Case cases[] = {
        {"both empty", {}, {}, {}},
        {"one empty", {{4 * K, 8 * K}}, {}, {4 * K, 8 * K}},
        {"the same", {{4 * K, 8 * K}}, {{4 * K, 8 * K}}, {4 * K, 8 * K}},
        {"overlapping", {{4 * K, 12 * K}}, {{8 * K, 20 * K}}, {4 * K, 20 * K}},
        {"one inside the other", {{4 * K, 400 * K}}, {{100 * K, 104 * K}}, {4 * K, 400 * K}},
        {"a gap under 64 KiB", {{0, 4 * K}}, {{60 * K, 64 * K}}, {0, 64 * K}},
        {"a gap over 64 KiB", {{0, 4 * K}}, {{72 * K, 76 * K}}, {0, 4 * K, 72 * K, 76 * K}},
        {"interleaved", {{0, 4 * K}, {400 * K, 404 * K}}, {{200 * K, 204 * K}, {800 * K, 804 * K}},
         {0, 4 * K, 200 * K, 204 * K, 400 * K, 404 * K, 800 * K, 804 * K}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ends(refhost::JoinedRanges(c.a, c.b)), c.joined) << c.what;
        EXPECT_EQ(Ends(refhost::JoinedRanges(c.b, c.a)), c.joined) << c.what << ", the other way";
    }
    EXPECT_EQ(refhost::RangeBytes({{0, 4 * K}, {72 * K, 80 * K}}), 12 * K);
}

// A child that reads one byte at an address and waits; ended and reaped
// when the test lets go of it, and with the test program should that die.
class ReadingChild {
public:
    explicit ReadingChild(std::uintptr_t address)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            // A fork holds none of its parent's pages of a file until it
            // reads them.
            volatile char byte = *reinterpret_cast<const char*>(address);
            (void)byte;
            (void)write(ready[1], "r", 1);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char byte = 0;
        if (pid_ > 0 && read(ready[0], &byte, 1) != 1) {
            End();
        }
        close(ready[0]);
    }
    ~ReadingChild() { End(); }
    ReadingChild(const ReadingChild&) = delete;
    ReadingChild& operator=(const ReadingChild&) = delete;

    pid_t pid() const { return pid_; }

private:
    void End()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
};

// What a process has mapped in of a file: the pages it touched (and those
// the kernel mapped around them), not the rest of the file.
TEST(MadeAheadMemoryTest, ReadsTheCodeAnotherProcessMappedIn)
{
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t pages = 64;
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), std::fclose);
    ASSERT_TRUE(file);
    const std::vector<char> bytes(pages * static_cast<std::size_t>(page), 'x');
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
    std::fflush(file.get());
    void* mapped = mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fileno(file.get()), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t touched = begin + 40 * static_cast<std::uintptr_t>(page);
    refhost::AddressRanges code;
    {
        const ReadingChild child(touched);
        ASSERT_GT(child.pid(), 0);
        code = refhost::MappedCode(child.pid());
    }
    munmap(mapped, bytes.size());

    bool found = false;
    for (const refhost::AddressRange& range : code) {
        EXPECT_TRUE(range.end <= begin || range.begin >= begin + bytes.size() ||
                    (range.begin <= touched && range.end > touched))
            << "no page of the file but the one read and those mapped around it";
        found = found || (range.begin <= touched && range.end > touched);
    }
    EXPECT_TRUE(found) << "the page read";
    EXPECT_TRUE(refhost::MappedCode(-1).empty()) << "no such process";
}

}  // namespace
