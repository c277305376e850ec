// The master: after the privileged set-up (configuration, modules, socket)
// it only supervises. It starts the workers and the indexer, starts a new
// one for each that dies, replaces them all on SIGHUP when the configuration was read again,
// and on SIGTERM or SIGINT stops them all within a bound. It never serves a
// request itself.
#pragma once

#include <functional>

namespace webapid {

// The exit status of a worker that stopped because its identity changed.
const int kExitIdentityChanged = 3;

// What SuperviseWorkers returns when it stopped every worker because
// programReplaced said so: the caller runs the program again.
const int kStoppedForNewProgram = 2;

struct Supervision {
    int workers = 1;
    int stopSeconds = 10;  // after this, workers still busy are killed
    // Runs in each new worker process; its result is the worker's exit status.
    std::function<int()> runWorker;
    // Runs in the indexer process, which the master keeps running beside
    // the workers: started again when it dies, stopped with them, and
    // replaced after a reload; its result is the process's exit status.
    // Unset: no indexer.
    std::function<int()> runIndexer;
    // Runs in the master about once a minute (removing expired sessions).
    std::function<void()> housekeeping;
    // Runs in the master on SIGHUP: reads the configuration again; true when
    // it did, and the workers are then replaced to serve it (each finishes
    // the request in hand first).
    std::function<bool()> reload;
    // Asked before each worker starts: true when the program's files are no
    // longer those this process runs, and a worker started from it would mix
    // the two. The master then stops every worker as on SIGTERM.
    std::function<bool()> programReplaced;
};

// Returns when the server has stopped: 0 after a clean stop, 1 when workers
// had to be killed, kStoppedForNewProgram after a stop for programReplaced.
int SuperviseWorkers(const Supervision& plan);

}  // namespace webapid
