#include "SideTask.h"

#include <signal.h>

#include <new>
#include <system_error>
#include <utility>

namespace VORNA {
namespace ZuvavAzoduz {

SideTask::SideTask(std::function<void()> work, bool beside) : work_(std::move(work))
{
    // Signals blocked while the thread starts, so that it starts with them
    // all blocked; then this thread's own mask again.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    if (!beside || pthread_sigmask(SIG_SETMASK, &all, &saved) != 0) {
        return;
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No thread: Wait() does the work.
    } catch (const std::bad_alloc&) {
        // No memory for one: the same.
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

SideTask::~SideTask()
{
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SideTask::Wait()
{
    if (thread_.joinable()) {
        thread_.join();
    } else if (!done_) {
        Run();
    }
    done_ = true;
    if (failure_) {
        std::rethrow_exception(std::exchange(failure_, nullptr));
    }
}

void SideTask::Run()
{
    try {
        work_();
    } catch (...) {
        failure_ = std::current_exception();
    }
}

}  // namespace ZuvavAzoduz
}  // namespace VORNA
