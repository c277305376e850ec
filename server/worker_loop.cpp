// The worker's event loop: one epoll set for the listening socket, the stop
// signals, the call processes' watch and, while requests are parked, the
// watch of freed call slots.
#include "server/worker_loop.h"

#include "server/fcgi_output.h"
#include "server/fcgi_request.h"
#include "server/master_loop.h"
#include "server/parked_requests.h"
#include "server/worker_identity.h"

#include "refhost/log_line.h"
#include "refhost/unique_fd.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace webapid {

namespace {

// The stop signals stay blocked and are read from a descriptor, so that
// they never interrupt a request: the worker sees them only between two.
refhost::UniqueFd BlockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_SETMASK, &stopSignals, nullptr);
    return refhost::UniqueFd(signalfd(-1, &stopSignals, SFD_CLOEXEC));
}

bool AddToWaitSet(int waitSet, int fd, unsigned events)
{
    epoll_event event {};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(waitSet, EPOLL_CTL_ADD, fd, &event) == 0;
}

// The shorter of two waits in milliseconds, -1 being none.
int ShorterWait(int a, int b)
{
    return a < 0 ? b : b < 0 ? a : std::min(a, b);
}

// What one wait of the loop brought.
struct Readiness {
    bool stopAsked = false;
    bool socketFailed = false;
    bool connection = false;
};

}  // namespace

int ServeRequests(int listenFd, const HttpInterface& http, long bodyLimit, int progressSeconds,
                  const CallProcessCare& care)
{
    const refhost::UniqueFd stopFd = BlockStopSignals();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    if (!stopFd || FCGX_Init() != 0) {
        LOG_LINE(LOG_ERR, "cannot set up the worker: %s", std::strerror(errno));
        return 1;
    }
    const WorkerIdentity identity;

    // Each worker waits in an epoll set of its own; the listening socket is
    // in it exclusively, so that the kernel wakes one waiting worker per
    // connection instead of all of them. The call processes' watch tells of
    // one that ended while idle, so that it is reaped at once.
    const refhost::UniqueFd waitSet(epoll_create1(EPOLL_CLOEXEC));
    if (!waitSet || !AddToWaitSet(waitSet.Get(), listenFd, EPOLLIN | EPOLLEXCLUSIVE) ||
        !AddToWaitSet(waitSet.Get(), stopFd.Get(), EPOLLIN) ||
        (care.watchFd >= 0 && !AddToWaitSet(waitSet.Get(), care.watchFd, EPOLLIN))) {
        LOG_LINE(LOG_ERR, "cannot wait for requests: %s", std::strerror(errno));
        return 1;
    }
    ParkedRequests parked(http.CallSlots(), waitSet.Get());
    auto fcgi = std::make_unique<FcgiRequest>(listenFd);
    int status = 0;
    const AnswerWriter answerAndCheck = [&](FCGX_Request& done, const HttpAnswer& answer) {
        WriteAnswer(answer, done);
        if (!identity.Unchanged()) {
            status = kExitIdentityChanged;
            return false;
        }
        return true;
    };
    while (parked.Serve(http, answerAndCheck)) {
        // Between requests, never during one: ended call processes are
        // reaped, idle ones ended, a spare one forked.
        const int tendMs = care.tend ? care.tend() : -1;
        epoll_event ready[4];
        const int count = epoll_wait(waitSet.Get(), ready, 4, ShorterWait(tendMs, parked.WaitMs()));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            status = 1;
            break;
        }
        Readiness readiness;
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            readiness.stopAsked = readiness.stopAsked || fd == stopFd.Get();
            readiness.socketFailed =
                readiness.socketFailed || (fd == listenFd && (ready[i].events & EPOLLERR) != 0);
            readiness.connection = readiness.connection || fd == listenFd;
            if (parked.IsWatch(fd)) {
                parked.Woken();
            }
        }
        if (readiness.stopAsked) {
            break;
        }
        if (readiness.socketFailed) {
            status = 1;
            break;
        }
        // The socket does not block: a worker that came back from a request
        // may have taken the connection first, and then there is simply
        // nothing to accept.
        if (!readiness.connection || FCGX_Accept_r(&fcgi->request) < 0) {
            continue;
        }
        const timeval progress = {progressSeconds, 0};
        setsockopt(fcgi->request.ipcFd, SOL_SOCKET, SO_SNDTIMEO, &progress, sizeof progress);
        HttpRequest request = ReadRequest(fcgi->request, bodyLimit);
        const HttpAnswer answer = http.Handle(request);
        if (answer.overUserCap && parked.Park(fcgi, request)) {
            fcgi = std::make_unique<FcgiRequest>(listenFd);
            continue;
        }
        if (!answerAndCheck(fcgi->request, answer)) {
            break;
        }
    }
    // A stop answers the parked requests before the worker ends: served
    // when a slot is free by now, else refused as busy.
    parked.AnswerAll(http, status == 0);
    return status;
}

}  // namespace webapid
