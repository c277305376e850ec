// The call process kept for a user, in the process itself: with the user's
// identity for good, it serves one call after another, each reply sent once
// its method has returned (ReplyTiming::AfterReturn), until its parent
// closes the channel.
#pragma once

#include "refhost/config/host_config.h"

#include <sys/types.h>

namespace refhost {

// Serves user's calls on socket until the parent closes it, then ends.
// parent is the process it answers.
[[noreturn]] void ServeKeptCalls(const UserConfig& user, int socket, pid_t parent);

}  // namespace refhost
