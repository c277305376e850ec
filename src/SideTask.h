// A piece of one call's work done on a thread of its own, beside the
// calling thread, for the large pieces of a call that need nothing of each
// other.
#pragma once

#include <exception>
#include <functional>
#include <thread>

namespace VORNA {
namespace ZuvavAzoduz {

// Starts work on a thread of its own when beside is true; Wait() returns
// once it is done and throws what it threw. When beside is false, or no
// thread can be started (a limit on threads or on address space), Wait()
// does the work on the calling thread instead, so it is always done. The
// thread blocks every signal: signals to the call process stay with its
// calling thread. Going without Wait() (the caller threw) still waits for
// a started thread, so that its work never outlives what it works on.
class SideTask {
public:
    SideTask(std::function<void()> work, bool beside);
    ~SideTask();
    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;

    void Wait();

private:
    void Run();

    std::function<void()> work_;
    std::exception_ptr failure_;
    std::thread thread_;
    bool done_ = false;
};

}  // namespace ZuvavAzoduz
}  // namespace VORNA
