#include "refhost/services/shared_work.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace refhost {

namespace {

// Items taken at a time: large enough that taking them costs nothing beside
// the work, small enough that threads finish together.
const std::size_t kChunk = 64;

// Stack of a helper thread: the work is a loop of system calls.
const std::size_t kHelperStack = 256 * 1024;

struct SharedItems {
    std::size_t count;
    const std::function<void(std::size_t, std::size_t)>* work;
    std::atomic<std::size_t> next{0};

    void Drain()
    {
        for (;;) {
            const std::size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
            if (begin >= count) {
                return;
            }
            (*work)(begin, std::min(begin + kChunk, count));
        }
    }
};

void* DrainItems(void* items)
{
    static_cast<SharedItems*>(items)->Drain();
    return nullptr;
}

// A helper thread, joined when the object goes.
class Helper {
public:
    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper()
    {
        if (started_) {
            pthread_join(thread_, nullptr);
        }
    }

    // Whether the thread runs; it then drains items.
    bool Start(SharedItems& items, const pthread_attr_t& attributes)
    {
        started_ = pthread_create(&thread_, &attributes, DrainItems, &items) == 0;
        return started_;
    }

private:
    pthread_t thread_{};
    bool started_ = false;
};

// Thread attributes of the helpers, released when the object goes.
class HelperAttributes {
public:
    HelperAttributes() : valid_(pthread_attr_init(&attributes_) == 0)
    {
        if (valid_) {
            (void)pthread_attr_setstacksize(&attributes_, kHelperStack);
        }
    }
    HelperAttributes(const HelperAttributes&) = delete;
    HelperAttributes& operator=(const HelperAttributes&) = delete;
    ~HelperAttributes()
    {
        if (valid_) {
            pthread_attr_destroy(&attributes_);
        }
    }

    bool Valid() const { return valid_; }
    const pthread_attr_t& Get() const { return attributes_; }

private:
    pthread_attr_t attributes_;
    bool valid_;
};

// Blocks every signal in this thread until the object goes; threads started
// meanwhile keep every signal blocked.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        blocked_ = pthread_sigmask(SIG_SETMASK, &all, &saved_) == 0;
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
    ~SignalsBlocked()
    {
        if (blocked_) {
            pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        }
    }

    bool Blocked() const { return blocked_; }

private:
    sigset_t saved_;
    bool blocked_;
};

unsigned UsableCpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(CPU_COUNT(&cpus), 1));
}

}  // namespace

void RunSharedWork(std::size_t count, std::size_t minPerThread, unsigned maxThreads,
                   const std::function<void(std::size_t begin, std::size_t end)>& work)
{
    SharedItems items{count, &work};
    const std::size_t byItems = count / std::max<std::size_t>(minPerThread, 1);
    const std::size_t threads =
        std::min<std::size_t>({byItems, maxThreads, UsableCpus()});
    // Declared before the helpers: they are joined before the attributes go.
    HelperAttributes attributes;
    std::vector<Helper> helpers(threads > 1 && attributes.Valid() ? threads - 1 : 0);
    if (!helpers.empty()) {
        const SignalsBlocked blocked;
        if (blocked.Blocked()) {
            for (Helper& helper : helpers) {
                if (!helper.Start(items, attributes.Get())) {
                    break;
                }
            }
        }
    }
    items.Drain();
}

}  // namespace refhost
