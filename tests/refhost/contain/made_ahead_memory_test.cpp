// How much memory a process for one call made ahead makes ready: what the
// calls of those before it used, followed up at once and down slowly,
// within the caps.
#include "refhost/contain/made_ahead_memory.h"

#include <gtest/gtest.h>

#include <cstddef>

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

}  // namespace
