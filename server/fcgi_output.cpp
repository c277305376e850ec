#include "server/fcgi_output.h"

#include "server/fcgi_request.h"

#include "refhost/log_line.h"

#include <fastcgi.h>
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


}  // namespace webapid
