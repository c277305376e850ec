#include "server/worker_loop.h"

#include "server/master_loop.h"

#include "refhost/identity/identity.h"
#include "refhost/log_line.h"
#include "refhost/unique_fd.h"

#include <fastcgi.h>
#include <fcgiapp.h>
#include <grp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace webapid {

namespace {

const std::size_t kChunk = 64 * 1024;

// The one buffer a worker reads bodies and files through: made once, not
// cleared anew for every request.
char* ChunkBuffer()
{
    static std::vector<char> buffer(kChunk);
    return buffer.data();
}

using Clock = std::chrono::steady_clock;

// A request waiting for a call slot of its user: at most this many per
// worker, each at most this long (then it is answered busy), looked at again
// this often.
const std::size_t kMostParked = 32;
const auto kLongestPark = std::chrono::seconds(5);
const int kParkedPollMs = 10;

// One FastCGI request of libfcgi's, bound to the listening socket; freed
// (its connection closed) with it.
struct FcgiRequest {
    explicit FcgiRequest(int listenFd) { FCGX_InitRequest(&request, listenFd, FCGI_FAIL_ACCEPT_ON_INTR); }
    ~FcgiRequest() { FCGX_Free(&request, 1); }
    FcgiRequest(const FcgiRequest&) = delete;
    FcgiRequest& operator=(const FcgiRequest&) = delete;

    FCGX_Request request;
};

struct Parked {
    std::unique_ptr<FcgiRequest> fcgi;
    HttpRequest request;
    Clock::time_point since;
};

const char* ReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::string Param(const FCGX_Request& request, const char* name)
{
    const char* value = FCGX_GetParam(name, request.envp);
    return value != nullptr ? value : "";
}

// The request's fields, and its body when that is within the limit.
HttpRequest ReadRequest(const FCGX_Request& fcgi, long bodyLimit)
{
    HttpRequest request;
    request.method = Param(fcgi, "REQUEST_METHOD");
    const std::string uri = Param(fcgi, "REQUEST_URI");
    request.path = uri.substr(0, uri.find('?'));
    request.query = Param(fcgi, "QUERY_STRING");
    // The query as the client sent it: the web server mends broken escapes
    // in QUERY_STRING, which must be refused, not guessed at.
    if (uri.find('?') != std::string::npos) {
        request.query = uri.substr(uri.find('?') + 1);
    }
    request.contentType = Param(fcgi, "CONTENT_TYPE");
    request.cookie = Param(fcgi, "HTTP_COOKIE");
    request.origin = Param(fcgi, "HTTP_ORIGIN");
    request.host = Param(fcgi, "HTTP_HOST");
    request.https = Param(fcgi, "HTTPS") == "on" || Param(fcgi, "REQUEST_SCHEME") == "https";
    request.remoteAddress = Param(fcgi, "REMOTE_ADDR");
    request.ifNoneMatch = Param(fcgi, "HTTP_IF_NONE_MATCH");
    request.range = Param(fcgi, "HTTP_RANGE");
    request.ifRange = Param(fcgi, "HTTP_IF_RANGE");
    request.serverAddress = Param(fcgi, "SERVER_ADDR");

    const std::string length = Param(fcgi, "CONTENT_LENGTH");
    if (length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos ||
        (!length.empty() && std::stoll(length) > bodyLimit)) {
        request.bodyOverLimit = true;
        return request;
    }
    char* buffer = ChunkBuffer();
    for (;;) {
        const int got = FCGX_GetStr(buffer, static_cast<int>(kChunk), fcgi.in);
        if (got <= 0) {
            break;
        }
        request.body.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<long>(request.body.size()) > bodyLimit) {
            request.body.clear();
            request.bodyOverLimit = true;
            break;
        }
    }
    return request;
}

// Writes all of parts (count of them) to fd; false when the connection
// fails or takes nothing for its send timeout.
bool WriteAll(int fd, iovec* parts, int count)
{
    while (count > 0) {
        const ssize_t n = writev(fd, parts, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        std::size_t written = static_cast<std::size_t>(n);
        while (count > 0 && written >= parts->iov_len) {
            written -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + written;
            parts->iov_len -= written;
        }
    }
    return true;
}

// Puts bytes on the answer's standard output. libfcgi's stream writes a
// record for every few kilobytes of its buffer, a system call each; a larger
// piece goes straight onto the connection, after what the stream holds, in
// records as long as a record may be, several to a system call.
bool PutBytes(FCGX_Request& fcgi, const char* data, std::size_t size)
{
    const std::size_t kDirect = 16 * 1024;
    if (size < kDirect) {
        return FCGX_PutStr(data, static_cast<int>(size), fcgi.out) == static_cast<int>(size);
    }
    if (FCGX_FFlush(fcgi.out) != 0) {
        return false;
    }
    // The longest content a record holds that keeps the next one aligned to
    // eight bytes, as the protocol recommends.
    const std::size_t kRecord = FCGI_MAX_LENGTH & ~std::size_t(7);
    constexpr int kRecordsPerWrite = 16;
    unsigned char headers[kRecordsPerWrite][FCGI_HEADER_LEN];
    iovec parts[2 * kRecordsPerWrite];
    while (size > 0) {
        int count = 0;
        std::size_t batch = 0;
        for (int r = 0; r < kRecordsPerWrite && batch < size; ++r) {
            const std::size_t length = std::min(kRecord, size - batch);
            unsigned char* header = headers[r];
            header[0] = FCGI_VERSION_1;
            header[1] = FCGI_STDOUT;
            header[2] = static_cast<unsigned char>((fcgi.requestId >> 8) & 0xff);
            header[3] = static_cast<unsigned char>(fcgi.requestId & 0xff);
            header[4] = static_cast<unsigned char>(length >> 8);
            header[5] = static_cast<unsigned char>(length & 0xff);
            header[6] = 0;  // no padding
            header[7] = 0;
            parts[count++] = {header, FCGI_HEADER_LEN};
            parts[count++] = {const_cast<char*>(data + batch), length};
            batch += length;
        }
        if (!WriteAll(fcgi.ipcFd, parts, count)) {
            return false;
        }
        data += batch;
        size -= batch;
    }
    return true;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Streams the answer's file, never holding more than one chunk of it. The
// call checked it is a file with an end (refhost/contain/handed_file.h); it
// is read at offsets of its own, with pread, never beyond its size at the
// start when the answer states no length, and a read that takes longer
// than the call's deadline ends the transfer.
void StreamFile(const HttpAnswer& answer, FCGX_Request& fcgi)
{
    const int fd = answer.file.Get();
    long long left = answer.fileLength;
    struct stat st {};
    if (left < 0) {
        if (fstat(fd, &st) != 0) {
            LOG_LINE(LOG_ERR, "a file answer cannot be looked at: %s", std::strerror(errno));
            return;
        }
        left = static_cast<long long>(st.st_size);
    }
    char* buffer = ChunkBuffer();
    // A range starts at its own offset.
    off_t at = static_cast<off_t>(answer.fileOffset);
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<long long>(left, kChunk));
        const Clock::time_point start = Clock::now();
        const ssize_t got = pread(fd, buffer, want, at);
        if (SecondsSince(start) > answer.fileReadSeconds) {
            LOG_LINE(LOG_ERR, "a read of a file answer took longer than %f s; the answer ends",
                     answer.fileReadSeconds);
            return;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            LOG_LINE(LOG_ERR, "a file answer ended %lld bytes early", left);
            return;
        }
        // Fails when the client went away (the web server closes its end)
        // or took nothing for the progress timeout (the socket's send
        // timeout): either ends the transfer and frees the worker.
        if (!PutBytes(fcgi, buffer, static_cast<std::size_t>(got))) {
            return;
        }
        at += got;
        left -= got;
    }
}

// Streams an archive answer as it is written: each piece goes out at once,
// under the same send timeout as a file's bytes, so a client that takes
// nothing ends it after the progress timeout and one that goes away at once.
// The files in it are those the download service opened for the user and
// its call handed back (a file with an end), read as a file answer's are:
// with pread, up to the size each had, each read within the call's deadline.
void StreamArchive(const HttpAnswer& answer, FCGX_Request& fcgi)
{
    (void)answer.archive->WriteTo(
        [&fcgi](const char* data, std::size_t size) { return PutBytes(fcgi, data, size); });
}

void WriteAnswer(const HttpAnswer& answer, FCGX_Request& fcgi)
{
    std::string head = "Status: " + std::to_string(answer.status) + " " +
                       ReasonPhrase(answer.status) + "\r\n";
    for (const auto& header : answer.headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    head += "\r\n";
    FCGX_PutStr(head.data(), static_cast<int>(head.size()), fcgi.out);
    if (answer.status == 304) {
        return;
    }
    if (answer.archive) {
        StreamArchive(answer, fcgi);
    } else if (answer.file) {
        StreamFile(answer, fcgi);
    } else {
        (void)PutBytes(fcgi, answer.body.data(), answer.body.size());
    }
}

}  // namespace

int ServeRequests(int listenFd, const HttpInterface& http, long bodyLimit, int progressSeconds,
                  const CallProcessCare& care)
{
    // The stop signals stay blocked and are read from a descriptor, so that
    // they never interrupt a request: the worker sees them only between two.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_SETMASK, &stop, nullptr);
    const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    if (stopFd < 0 || FCGX_Init() != 0) {
        LOG_LINE(LOG_ERR, "cannot set up the worker: %s", std::strerror(errno));
        return 1;
    }
    const refhost::ProcessCredentials start = refhost::CurrentCredentials();

    // Requests whose user had every call slot taken wait here, parked,
    // while the worker goes on accepting: another user's request is not
    // held up behind them.
    std::vector<Parked> parked;
    auto fcgi = std::make_unique<FcgiRequest>(listenFd);
    // Each worker waits in an epoll set of its own; the listening socket is
    // in it exclusively, so that the kernel wakes one waiting worker per
    // connection instead of all of them. The call processes' watch tells of
    // one that ended while idle, so that it is reaped at once.
    const refhost::UniqueFd waiting(epoll_create1(EPOLL_CLOEXEC));
    epoll_event listening {};
    listening.events = EPOLLIN | EPOLLEXCLUSIVE;
    listening.data.fd = listenFd;
    epoll_event stopping {};
    stopping.events = EPOLLIN;
    stopping.data.fd = stopFd;
    epoll_event ended {};
    ended.events = EPOLLIN;
    ended.data.fd = care.watchFd;
    if (!waiting || epoll_ctl(waiting.Get(), EPOLL_CTL_ADD, listenFd, &listening) != 0 ||
        epoll_ctl(waiting.Get(), EPOLL_CTL_ADD, stopFd, &stopping) != 0 ||
        (care.watchFd >= 0 && epoll_ctl(waiting.Get(), EPOLL_CTL_ADD, care.watchFd, &ended) != 0)) {
        LOG_LINE(LOG_ERR, "cannot wait for requests: %s", std::strerror(errno));
        close(stopFd);
        return 1;
    }
    int status = 0;
    auto answerAndCheck = [&](FCGX_Request& done, const HttpAnswer& answer) {
        WriteAnswer(answer, done);
        FCGX_Finish_r(&done);
        if (refhost::CurrentCredentials() != start) {
            LOG_LINE(LOG_AUTH | LOG_CRIT, "worker %d: identity changed during a call; stopping",
                     static_cast<int>(getpid()));
            status = kExitIdentityChanged;
            return false;
        }
        return true;
    };
    for (bool serving = true; serving;) {
        for (auto waiting = parked.begin(); serving && waiting != parked.end();) {
            const HttpAnswer answer = http.Handle(waiting->request);
            if (answer.overUserCap && Clock::now() - waiting->since < kLongestPark) {
                ++waiting;
                continue;
            }
            serving = answerAndCheck(waiting->fcgi->request, answer);
            waiting = parked.erase(waiting);
        }
        if (!serving) {
            break;
        }
        // Between requests, never during one: ended call processes are
        // reaped, idle ones ended, a spare one forked.
        const int tendMs = care.tend ? care.tend() : -1;
        const int parkedMs = parked.empty() ? -1 : kParkedPollMs;
        const int timeout = tendMs < 0 ? parkedMs : parkedMs < 0 ? tendMs : std::min(tendMs, parkedMs);
        epoll_event ready[3];
        const int count = epoll_wait(waiting.Get(), ready, 3, timeout);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            status = 1;
            break;
        }
        bool stop = false;
        bool failed = false;
        bool connection = false;
        for (int i = 0; i < count; ++i) {
            stop = stop || ready[i].data.fd == stopFd;
            failed = failed || (ready[i].data.fd == listenFd && (ready[i].events & EPOLLERR) != 0);
            connection = connection || ready[i].data.fd == listenFd;
        }
        if (stop) {
            break;
        }
        if (failed) {
            status = 1;
            break;
        }
        // The socket does not block: a worker that came back from a request
        // may have taken the connection first, and then there is simply
        // nothing to accept.
        if (!connection || FCGX_Accept_r(&fcgi->request) < 0) {
            continue;
        }
        const timeval progress = {progressSeconds, 0};
        setsockopt(fcgi->request.ipcFd, SOL_SOCKET, SO_SNDTIMEO, &progress, sizeof progress);
        HttpRequest request = ReadRequest(fcgi->request, bodyLimit);
        const HttpAnswer answer = http.Handle(request);
        if (answer.overUserCap && parked.size() < kMostParked) {
            parked.push_back({std::move(fcgi), std::move(request), Clock::now()});
            fcgi = std::make_unique<FcgiRequest>(listenFd);
            continue;
        }
        serving = answerAndCheck(fcgi->request, answer);
    }
    // A stop answers the parked requests before the worker ends: served
    // when a slot is free by now, else refused as busy.
    for (Parked& waiting : parked) {
        if (status == 0) {
            WriteAnswer(http.Handle(waiting.request), waiting.fcgi->request);
        }
        FCGX_Finish_r(&waiting.fcgi->request);
    }
    close(stopFd);
    return status;
}

}  // namespace webapid
