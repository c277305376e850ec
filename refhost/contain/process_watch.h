// One descriptor for a serving loop to wait on beside its requests: it
// becomes readable when a call process this process keeps (a user's kept
// call process, the spare one, one ended after its call) has ended, so that
// the loop reaps it at once
// (TendCallProcesses) instead of leaving it a zombie until its next call.
#pragma once

namespace refhost {

// The descriptor (an epoll set of the kept processes' pidfds), made on
// first use; -1 when it cannot be made.
int CallProcessWatchFd();

// Watches the process of pidFd (ignored when -1) until pidFd is closed.
void WatchCallProcess(int pidFd);

// In a freshly forked child: closes the descriptor.
void ForgetCallProcessWatch();

}  // namespace refhost
