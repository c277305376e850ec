// Requests whose user had every call slot taken, waiting in the worker for
// a slot to free up while the worker goes on accepting: another user's
// request is not held up behind them. A parked request is handled again
// when a slot is given back anywhere (the slots' watch, in the worker's
// wait set while any request is parked), and once more at the end of its
// wait, when it is answered whatever the answer.
#pragma once

#include "server/fcgi_request.h"
#include "server/http_interface.h"
#include "server/user_slots.h"

#include "refhost/unique_fd.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace webapid {

// Writes one answer and finishes its request; false when the worker must
// stop serving.
using AnswerWriter = std::function<bool(FCGX_Request&, const HttpAnswer&)>;

class ParkedRequests {
public:
    // slots: those the requests wait for (nullptr: none, nothing parks);
    // waitSet: the epoll set the worker waits in.
    ParkedRequests(const UserSlots* slots, int waitSet);
    ~ParkedRequests();
    ParkedRequests(const ParkedRequests&) = delete;
    ParkedRequests& operator=(const ParkedRequests&) = delete;

    // Takes the request and fcgi (left empty) to wait; false, and both left
    // as they were, when it cannot wait: too many wait already, or the
    // slots cannot be watched.
    bool Park(std::unique_ptr<FcgiRequest>& fcgi, HttpRequest& request);

    // Whether fd, ready in the worker's wait, is the slots' watch: then a
    // slot was given back, and the requests are due again.
    bool IsWatch(int fd) const;
    void Woken();

    // The longest the worker may wait before Serve has work: -1 when none
    // is parked.
    int WaitMs() const;

    // Handles again each request that is due and writes the answer of each
    // that got a slot or waited its longest; the others wait on. False as
    // soon as write does.
    bool Serve(const HttpInterface& http, const AnswerWriter& write);

    // At a stop: answers each (served when a slot is free by now, else
    // refused as busy) when answer is true, and lets go of all.
    void AnswerAll(const HttpInterface& http, bool answer);

private:
    using Clock = std::chrono::steady_clock;
    struct Parked {
        std::unique_ptr<FcgiRequest> fcgi;
        HttpRequest request;
        Clock::time_point until;
    };

    void Unwatch();

    const UserSlots* slots_;
    int waitSet_;
    refhost::UniqueFd watch_;
    std::vector<Parked> parked_;
    bool due_ = false;  // a slot may have been given back since the last look
};

}  // namespace webapid
