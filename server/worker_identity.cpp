/*
 * Compares the process's current credentials with a snapshot taken at construction, so that object
 * must exist before any call runs.
 */
#include "server/worker_identity.h"

#include "refhost/log_line.h"

#include <syslog.h>
#include <unistd.h>

namespace webapid {

WorkerIdentity::WorkerIdentity() : start_(refhost::CurrentCredentials()) {}

bool WorkerIdentity::Unchanged() const
{
    if (refhost::CurrentCredentials() == start_) {
        return true;
    }
    // Nothing stops here: the caller has to act on the false.
    LOG_LINE(LOG_AUTH | LOG_CRIT, "worker %d: identity changed during a call; stopping",
             static_cast<int>(getpid()));
    return false;
}

}  // namespace webapid
