// The worker's identity as it began to serve. A worker runs as root and
// never changes its own ids (every call runs in a call process below it):
// ids that differ after a request mean a call reached the worker itself, and
// the worker stops, so that the master starts a clean one.
#pragma once

#include "refhost/identity/identity.h"

namespace webapid {

class WorkerIdentity {
public:
    // Reads the ids now.
    WorkerIdentity();

    // True while every id and group is exactly as it began; otherwise logs
    // the change and answers false.
    bool Unchanged() const;

private:
    refhost::ProcessCredentials start_;
};

}  // namespace webapid
