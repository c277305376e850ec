#include "refhost/index/background_writer.h"

#include <utility>

namespace refhost {
namespace index {

namespace {

// Works waiting at most: some thousands of reads (a work stores several).
const std::size_t kMostQueued = 64;

}  // namespace

BackgroundWriter::BackgroundWriter(IndexDatabase& database)
    : database_(database), thread_([this] { Run(); })
{
}

BackgroundWriter::~BackgroundWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BackgroundWriter::Post(Work work)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kMostQueued || failure_; });
    if (failure_) {
        return;  // Finish says why
    }
    queue_.push_back(std::move(work));
    lock.unlock();
    changed_.notify_all();
}

void BackgroundWriter::Finish()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || failure_; });
    if (failure_) {
        std::rethrow_exception(std::exchange(failure_, nullptr));
    }
}

std::unique_lock<std::mutex> BackgroundWriter::Paused()
{
    // Waiting for work, the thread holds nothing but what it waits on
    // (a thread only just started may still be setting itself up).
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ || failure_; });
    return lock;
}

void BackgroundWriter::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
        waiting_ = false;
        if (queue_.empty()) {
            return;  // closing, with everything run
        }
        Work work = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        std::exception_ptr failed;
        try {
            work(database_);
        } catch (...) {
            failed = std::current_exception();
        }
        work = nullptr;  // its captures freed before the thread counts as idle
        lock.lock();
        busy_ = false;
        if (failed) {
            failure_ = failed;
            queue_.clear();
        }
        changed_.notify_all();
    }
}

}  // namespace index
}  // namespace refhost
