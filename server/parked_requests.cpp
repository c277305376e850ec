/*
 * Holds requests that wait for a call slot and retries them from the worker's own epoll loop. Park
 * stores one and puts a wake-up descriptor into the wait set, Woken marks the list due when that
 * descriptor fires, WaitMs bounds the next wait, and Serve makes the retries and drops what it
 * answered. The flag due_ links them: Park and Woken set it, Serve clears it and WaitMs turns it
 * into a wait of zero.
 */
#include "server/parked_requests.h"

#include "server/fcgi_output.h"

#include <sys/epoll.h>

#include <algorithm>

namespace webapid {

namespace {

// At most this many requests wait per worker, each at most this long.
const std::size_t kMostParked = 32;
const auto kLongestPark = std::chrono::seconds(5);

}  // namespace

ParkedRequests::ParkedRequests(const UserSlots* slots, int waitSet) : slots_(slots), waitSet_(waitSet) {}

ParkedRequests::~ParkedRequests()
{
    Unwatch();
}

bool ParkedRequests::Park(std::unique_ptr<FcgiRequest>& fcgi, HttpRequest& request)
{
    if (slots_ == nullptr || parked_.size() >= kMostParked) {
        return false;
    }
    if (!watch_) {
        // Watched only while a request waits, so that a worker without one
        // is not woken by every call's end.
        watch_ = slots_->WatchFreed();
        epoll_event freed {};
        freed.events = EPOLLIN;
        freed.data.fd = watch_.Get();
        if (!watch_ || epoll_ctl(waitSet_, EPOLL_CTL_ADD, watch_.Get(), &freed) != 0) {
            watch_.Reset();
            return false;
        }
    }
    // Moved only after every refusal above, so a false return leaves the caller's objects whole.
    parked_.push_back({std::move(fcgi), std::move(request), Clock::now() + kLongestPark});
    // A slot given back before the watch was made told no one.
    due_ = true;
    return true;
}

bool ParkedRequests::IsWatch(int fd) const
{
    return watch_ && fd == watch_.Get();
}

void ParkedRequests::Woken()
{
    // The watch is registered level-triggered, so without the drain the next epoll wait would
    // report it again at once.
    UserSlots::DrainWatch(watch_.Get());
    due_ = true;
}

int ParkedRequests::WaitMs() const
{
    if (parked_.empty()) {
        return -1;
    }
    if (due_) {
        return 0;
    }
    Clock::time_point first = parked_.front().until;
    for (const Parked& waiting : parked_) {
        first = std::min(first, waiting.until);
    }
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the worker would spin until the
    // time is reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

bool ParkedRequests::Serve(const HttpInterface& http, const AnswerWriter& write)
{
    const Clock::time_point now = Clock::now();
    const bool due = due_;
    due_ = false;
    for (auto parked = parked_.begin(); parked != parked_.end();) {
        const bool last = now >= parked->until;
        // Unless a slot was freed, only expired requests go on: one parked at 0 s is passed over
        // at 3 s and answered at 5 s.
        if (!due && !last) {
            ++parked;
            continue;
        }
        const HttpAnswer answer = http.Handle(parked->request);
        if (answer.overUserCap && !last) {
            ++parked;
            continue;
        }
        const bool serving = write(parked->fcgi->request, answer);
        // Erased even when write reports a stop, so a later AnswerAll does not meet this request
        // again.
        parked = parked_.erase(parked);
        if (!serving) {
            return false;
        }
    }
    if (parked_.empty()) {
        Unwatch();
    }
    return true;
}

void ParkedRequests::AnswerAll(const HttpInterface& http, bool answer)
{
    for (Parked& waiting : parked_) {
        if (answer) {
            WriteAnswer(http.Handle(waiting.request), waiting.fcgi->request);
        } else {
            FCGX_Finish_r(&waiting.fcgi->request);
        }
    }
    parked_.clear();
    Unwatch();
}

void ParkedRequests::Unwatch()
{
    // Taken out of the set before the close, because epoll drops a closed descriptor by itself
    // only when no duplicate of it is left open.
    if (watch_) {
        (void)epoll_ctl(waitSet_, EPOLL_CTL_DEL, watch_.Get(), nullptr);
        watch_.Reset();
    }
}

}  // namespace webapid
