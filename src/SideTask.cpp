#include "SideTask.h"

#include <signal.h>

#include <system_error>
#include <utility>

namespace VORNA {
namespace ZuvavAzoduz {

namespace {

// Blocks every signal in this thread until the object goes; a thread
// started meanwhile keeps them all blocked.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        blocked_ = pthread_sigmask(SIG_SETMASK, &all, &saved_) == 0;
    }
    ~SignalsBlocked()
    {
        if (blocked_) {
            pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        }
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

    bool Blocked() const { return blocked_; }

private:
    sigset_t saved_;
    bool blocked_;
};

}  // namespace

SideTask::SideTask(std::function<void()> work, bool beside) : work_(std::move(work))
{
    if (!beside) {
        return;
    }
    const SignalsBlocked blocked;
    if (!blocked.Blocked()) {
        return;
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No thread: Wait() does the work.
    }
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
