// The server's indexer process: the one writer of the metadata index
// (refhost/index/indexer.h), started and supervised by the master beside
// the workers, and the one-off build of the index without serving
// (vorna-webapid --index-once).
#pragma once

#include "refhost/config/host_config.h"

namespace webapid {

// Runs in the indexer process, below the serving work's priority, until
// SIGTERM or SIGINT; its result is the process's exit status.
int RunIndexProcess(const refhost::HostConfig& host);

// Builds the index once, a full pass over every indexed share, showing its
// progress when standard error is a terminal; the program's exit status.
int IndexOnce(const refhost::HostConfig& host);

}  // namespace webapid
