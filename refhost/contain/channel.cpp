/*
 * Builds, sends and reads length-prefixed frames on a stream socket, where one send may arrive in
 * several pieces. Both readers therefore gather bytes until the length in the first eight is met:
 * ReceiveFrame blocks in its own loop, while ReadSome takes one helping per call and leaves the
 * state with its caller.
 */
#include "refhost/contain/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace refhost {

std::string Frame(const std::string& text)
{
    std::string frame(8, '\0');
    frame += text;
    SealFrame(frame);
    return frame;
}

void SealFrame(std::string& frame)
{
    // The frame must already hold its eight length bytes, or this subtraction wraps. A text of 300
    // bytes gives 1 in the seventh byte and 44 in the eighth (256 + 44).
    const unsigned long long length = frame.size() - 8;
    for (int i = 0; i < 8; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<char>((length >> (56 - 8 * i)) & 0xff);
    }
}

unsigned long long FrameLength(const std::string& frame)
{
    unsigned long long length = 0;
    for (int i = 0; i < 8; ++i) {
        // Without the unsigned cast, a byte of 128 or more could be sign-extended where char is
        // signed and fill the higher bits.
        length = (length << 8) | static_cast<unsigned char>(frame[static_cast<std::size_t>(i)]);
    }
    return length;
}

bool IsWholeFrame(const std::string& frame)
{
    return frame.size() >= 8 && frame.size() == 8 + FrameLength(frame);
}

bool SendFrame(int socket, const std::string& frame, int fd)
{
    std::size_t sent = 0;
    bool fdPending = fd >= 0;
    while (sent < frame.size()) {
        iovec part{const_cast<char*>(frame.data() + sent), frame.size() - sent};
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (fdPending) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        }
        // A closed peer shows up as a false return, as MSG_NOSIGNAL keeps SIGPIPE from ending the
        // process. The kernel passes on a duplicate, so fd stays the sender's to close.
        const ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Cleared only after a send succeeds: an interrupted one tries again with the descriptor,
        // and later parts go without it.
        fdPending = false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReceiveFrame(int socket, std::string& text)
{
    std::string frame;
    char buffer[65536];
    while (frame.size() < 8 || frame.size() < 8 + FrameLength(frame)) {
        if (frame.size() >= 8 && FrameLength(frame) > kMaxFrameBytes) {
            return false;
        }
        const ssize_t n = read(socket, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        frame.append(buffer, static_cast<std::size_t>(n));
    }
    // A text of 100,000 bytes needs at least two reads of 65,536. Everything after the length
    // becomes the text, so the sender must not start a second frame early.
    text = frame.substr(8);
    return true;
}

// True means only that reading may go on, even when nothing had arrived; IsWholeFrame tells
// whether the frame is complete.
bool ReadSome(int socket, ReceivedFrame& received)
{
    char buffer[65536];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    // Descriptors are taken before the end-of-stream and size checks, so each one received has an
    // owner or is closed on every return.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (!received.file) {
                received.file.Reset(fd);
            } else {
                ::close(fd);
            }
        }
    }
    if (n == 0) {
        return false;
    }
    received.frame.append(buffer, static_cast<std::size_t>(n));
    // The announced length is tested as soon as eight bytes are in, before the text has to be
    // gathered; tooLarge tells this false from an error or the end.
    if (received.frame.size() > 8 + kMaxFrameBytes ||
        (received.frame.size() >= 8 && FrameLength(received.frame) > kMaxFrameBytes)) {
        received.tooLarge = true;
        return false;
    }
    return true;
}

}  // namespace refhost
