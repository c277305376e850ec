#include "server/fcgi_output.h"

#include "server/fcgi_request.h"

#include "refhost/log_line.h"

#include <fastcgi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace webapid {

namespace {

using Clock = std::chrono::steady_clock;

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

// The records of one answer's output gathered into as few writes as the
// connection takes: the answer's bytes as standard output records of the
// longest length that keeps the next one aligned to eight bytes, as the
// protocol recommends, then the end of the standard output and the end of
// the request, all with one writev as long as they fit a batch.
class RecordBatch {
public:
    explicit RecordBatch(const FCGX_Request& fcgi) : fcgi_(fcgi) {}
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;

    // Adds size bytes of standard output; false when a full batch could
    // not be written.
    bool Output(const char* data, std::size_t size)
    {
        const std::size_t kRecord = FCGI_MAX_LENGTH & ~std::size_t(7);
        while (size > 0) {
            if (headerCount_ == kHeaders || partCount_ + 2 > kParts) {
                if (!Flush()) {
                    return false;
                }
            }
            const std::size_t length = std::min(kRecord, size);
            AddHeader(FCGI_STDOUT, length);
            parts_[partCount_++] = {const_cast<char*>(data), length};
            data += length;
            size -= length;
        }
        return true;
    }

    // Adds the end of the standard output and of the request (complete,
    // exit status 0) and writes whatever is gathered.
    bool EndAndFlush()
    {
        if (headerCount_ + 2 > kHeaders || partCount_ + 3 > kParts) {
            if (!Flush()) {
                return false;
            }
        }
        AddHeader(FCGI_STDOUT, 0);
        FCGI_EndRequestBody& end = ends_;
        end = FCGI_EndRequestBody{};
        end.protocolStatus = FCGI_REQUEST_COMPLETE;
        AddHeader(FCGI_END_REQUEST, sizeof end);
        parts_[partCount_++] = {&end, sizeof end};
        return Flush();
    }

    // Writes whatever is gathered.
    bool Flush()
    {
        const bool written = WriteAll(fcgi_.ipcFd, parts_, partCount_);
        partCount_ = 0;
        headerCount_ = 0;
        return written;
    }

private:
    static constexpr int kHeaders = 16;
    static constexpr int kParts = 2 * kHeaders;

    void AddHeader(unsigned char type, std::size_t length)
    {
        FCGI_Header& header = headers_[headerCount_++];
        header.version = FCGI_VERSION_1;
        header.type = type;
        header.requestIdB1 = static_cast<unsigned char>((fcgi_.requestId >> 8) & 0xff);
        header.requestIdB0 = static_cast<unsigned char>(fcgi_.requestId & 0xff);
        header.contentLengthB1 = static_cast<unsigned char>((length >> 8) & 0xff);
        header.contentLengthB0 = static_cast<unsigned char>(length & 0xff);
        header.paddingLength = 0;
        header.reserved = 0;
        parts_[partCount_++] = {&header, FCGI_HEADER_LEN};
    }

    const FCGX_Request& fcgi_;
    FCGI_Header headers_[kHeaders];
    FCGI_EndRequestBody ends_{};
    iovec parts_[kParts];
    int headerCount_ = 0;
    int partCount_ = 0;
};

// Closes the request's connection once its end is written and frees what
// libfcgi holds of it, so that finishing it writes nothing more. Everything
// the web server sent was read when the request's standard input came to
// its end, and a plain close then loses nothing; otherwise (a body left
// unread) the sending side is shut first and what still comes is read and
// dropped for up to two seconds, as libfcgi does, so that the web server
// is not cut off while it still sends and takes the answer whole.
void CloseRequest(FCGX_Request& fcgi)
{
    const int fd = fcgi.ipcFd;
    if (fcgi.in != nullptr && FCGX_HasSeenEOF(fcgi.in) != EOF && shutdown(fd, SHUT_WR) == 0) {
        const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
        char dropped[1024];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd readable{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
                read(fd, dropped, sizeof dropped) <= 0) {
                break;
            }
        }
    }
    ::close(fd);
    fcgi.ipcFd = -1;
    FCGX_Free(&fcgi, 0);
}

}  // namespace

bool PutBytes(FCGX_Request& fcgi, const char* data, std::size_t size)
{
    const std::size_t kDirect = 16 * 1024;
    if (size < kDirect) {
        return FCGX_PutStr(data, static_cast<int>(size), fcgi.out) == static_cast<int>(size);
    }
    if (FCGX_FFlush(fcgi.out) != 0) {
        return false;
    }
    RecordBatch batch(fcgi);
    return batch.Output(data, size) && batch.Flush();
}

namespace {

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

}  // namespace

void WriteAnswer(const HttpAnswer& answer, FCGX_Request& fcgi)
{
    std::string head = "Status: " + std::to_string(answer.status) + " " +
                       ReasonPhrase(answer.status) + "\r\n";
    for (const auto& header : answer.headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    head += "\r\n";
    RecordBatch batch(fcgi);
    if (answer.status != 304 && (answer.archive || answer.file)) {
        // Streamed through libfcgi's buffer for small pieces; what it still
        // holds goes out before the end.
        FCGX_PutStr(head.data(), static_cast<int>(head.size()), fcgi.out);
        if (answer.archive) {
            StreamArchive(answer, fcgi);
        } else {
            StreamFile(answer, fcgi);
        }
        if (FCGX_FFlush(fcgi.out) == 0) {
            (void)batch.EndAndFlush();
        }
    } else {
        // An answer held whole goes out with its end in one write.
        const bool whole = batch.Output(head.data(), head.size()) &&
                           (answer.status == 304 || batch.Output(answer.body.data(), answer.body.size()));
        if (whole) {
            (void)batch.EndAndFlush();
        }
    }
    CloseRequest(fcgi);
}

}  // namespace webapid
