// How much memory the spare call process makes ready: what the spare calls
// before it used, followed up at once and down slowly, within the caps.
#include "refhost/contain/spare_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

void Used(std::size_t bytes)
{
    rusage usage {};
    usage.ru_minflt = static_cast<long>(bytes / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    refhost::LearnSpareMemory(usage);
}

std::size_t Ready()
{
    return refhost::SpareMemoryBytes(4096, 1u << 20);
}

TEST(SpareMemoryTest, FollowsWhatTheCallsUsedWithinTheCaps)
{
    EXPECT_EQ(Ready(), 0u) << "nothing learnt yet";
    // Below the cap of a machine of 2 GiB, a sixty-fourth of it.
    Used(8 * kMiB);
    EXPECT_EQ(Ready(), 9 * kMiB) << "what it used and an eighth more";
    // A call within it (its pages made ready count as used) lets it shrink
    // by a sixteenth.
    Used(9 * kMiB);
    const std::size_t shrunk = Ready();
    EXPECT_LT(shrunk, 9 * kMiB);
    EXPECT_GT(shrunk, 8 * kMiB);
    Used(24 * kMiB);
    EXPECT_EQ(Ready(), 27 * kMiB) << "a larger call grows it at once";

    EXPECT_EQ(refhost::SpareMemoryBytes(4, 1u << 20), 4 * kMiB) << "the configured cap";
    EXPECT_EQ(refhost::SpareMemoryBytes(0, 1u << 20), 0u) << "none";
    EXPECT_EQ(refhost::SpareMemoryBytes(4096, 40), 10 * kMiB) << "a quarter of the address space";
}

}  // namespace
