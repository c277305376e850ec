// A piece of a call's work beside the calling thread: done once whichever
// thread does it, what it throws reaches Wait, and it keeps the calling
// thread's signals to that thread.
#include "SideTask.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace {

using VORNA::ZuvavAzoduz::SideTask;

// Beside or not, the work is done exactly once by the time Wait returns,
// and what it throws comes out of Wait.
TEST(SideTaskTest, WorkIsDoneOnceAndItsFailureReachesWait)
{
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside);
        std::atomic<int> runs{0};
        std::atomic<bool> onAnotherThread{false};
        SideTask task(
            [&] {
                ++runs;
                onAnotherThread = gettid() != getpid();
            },
            beside);
        task.Wait();
        task.Wait();
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(onAnotherThread.load(), beside);

        SideTask failing([] { throw std::runtime_error("no memory"); }, beside);
        EXPECT_THROW(failing.Wait(), std::runtime_error);
    }
}

// The thread beside blocks every signal, and the calling thread's own mask
// is as it was.
TEST(SideTaskTest, ThreadBesideBlocksEverySignal)
{
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    std::atomic<bool> termBlocked{false};
    SideTask task(
        [&] {
            sigset_t mask;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            termBlocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
        },
        true);
    task.Wait();
    EXPECT_TRUE(termBlocked.load());
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

}  // namespace
