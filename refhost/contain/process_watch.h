// One descriptor for a serving loop to wait on beside its requests: it
// becomes readable when a call process of its pool (call_pool.h) has ended,
// so that the loop reaps it at once (CallPool::Tend) instead of leaving it
// a zombie until its next call.
#pragma once

#include "refhost/unique_fd.h"

namespace refhost {

class ProcessWatch {
public:
    // The descriptor (an epoll set of the processes' pidfds), made on first
    // use; -1 when it cannot be made.
    int Fd();

    // Watches the process of pidFd (ignored when -1) until pidFd is closed.
    void Add(int pidFd);

private:
    UniqueFd watch_;
};

}  // namespace refhost
