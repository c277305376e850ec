// The index's writes of a pass's reads, run in the order they are posted on
// a thread of their own, so that the readers' answers are taken and new
// pictures handed out while the database writes the last ones. While a
// BackgroundWriter lives, only its thread may use the database.
#pragma once

#include "refhost/index/index_database.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace refhost {
namespace index {

class BackgroundWriter {
public:
    explicit BackgroundWriter(IndexDatabase& database);
    // Runs what is still queued, then ends the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    using Work = std::function<void(IndexDatabase&)>;
    // Queues work; waits while many are queued, so that a slow disk holds
    // back the reading rather than fill the memory.
    void Post(Work work);
    // Returns once all posted work has run; throws what the first work
    // that failed threw (the work after it is dropped).
    void Finish();
    // Holds the thread between two works while the lock lives, so that a
    // process forked meanwhile copies no lock that thread holds (of the
    // heap, of SQLite) and never waits for it.
    std::unique_lock<std::mutex> Paused();

private:
    void Run();

    IndexDatabase& database_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Work> queue_;
    bool busy_ = false;
    bool waiting_ = false;  // for work, with nothing queued
    bool closing_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace index
}  // namespace refhost
