// A call process for one call, in the process itself: it waits for exactly
// one call on its channel, serves it and ends, its reply sent as soon as a
// success is written (ReplyTiming::AtSuccess). Made ahead of its call, it
// keeps the caller's identity (a method that may regain root); made at its
// call, it takes the call's user's identity. The call comes on the channel,
// as every call does: a call process is never started with a call in its
// memory.
#pragma once

#include "refhost/contain/made_ahead_memory.h"

#include <sys/types.h>

#include <cstddef>

namespace refhost {

// Made ahead, with the caller's identity: maps in the code and makes
// readyBytes of memory ready while it waits for its one call on socket
// (made_ahead_memory.h), serves it and ends. parent is the process it
// answers.
[[noreturn]] void ServeCallMadeAhead(int socket, pid_t parent, const AddressRanges& code,
                                     std::size_t readyBytes);

// Made at its call: waits for the call on socket, serves it with the user's
// identity and ends.
[[noreturn]] void ServeOneCallAsUser(int socket, pid_t parent);

}  // namespace refhost
