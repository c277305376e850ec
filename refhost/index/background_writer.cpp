#include "refhost/index/background_writer.h"

#include <utility>

namespace refhost {
namespace index {

namespace {

// Reads waiting to be written at most: a few batches of the readers.
const std::size_t kMostQueued = 4096;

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

void BackgroundWriter::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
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
