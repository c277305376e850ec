// The channel between a caller and its call process: one end each of a
// stream socket pair, carrying frames of eight bytes of length (most
// significant first) followed by that much text: JSON, but for the index's
// picture readers, which answer a compact record. A frame may carry one
// open descriptor along with its first bytes.
#pragma once

#include "refhost/unique_fd.h"

#include <cstddef>
#include <string>

namespace refhost {

// More than any honest reply; a call process cannot make the parent hold
// more.
constexpr std::size_t kMaxFrameBytes = 64u << 20;

// text in a frame.
std::string Frame(const std::string& text);

// Writes into the first eight bytes of frame the length of what follows
// them: a frame whose text was appended after eight bytes kept for it.
void SealFrame(std::string& frame);

// The length a frame's first eight bytes announce.
unsigned long long FrameLength(const std::string& frame);

// Whether frame holds its eight bytes of length and exactly that much text.
bool IsWholeFrame(const std::string& frame);

// Sends frame, with descriptor fd (when valid) on its first part; false
// when the socket fails.
bool SendFrame(int socket, const std::string& frame, int fd);

// Waits for one whole frame and gives its text; false at the end of the
// stream or when the frame announces more than kMaxFrameBytes.
bool ReceiveFrame(int socket, std::string& text);

// What has arrived of one frame, read without waiting.
struct ReceivedFrame {
    std::string frame;   // its bytes so far, length included
    UniqueFd file;       // the first descriptor that came with it
    bool tooLarge = false;  // it announces or holds more than kMaxFrameBytes
};

// Reads what is there into received, without waiting; false at the end of
// the stream, on an error, or once the frame is too large. Of the
// descriptors that arrive, the first is kept and any other closed.
bool ReadSome(int socket, ReceivedFrame& received);

}  // namespace refhost
