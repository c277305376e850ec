#include "server/master_loop.h"
#include "refhost/contain/child_launch.h"
#include "refhost/log_line.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace webapid {

namespace {

using Clock = std::chrono::steady_clock;

// A worker that dies sooner than this after its start counts as failing at
// once; the master then waits a little before the next start, so that a
// worker that cannot start does not spin the machine.
const auto kShortLife = std::chrono::seconds(1);
const auto kRestartPause = std::chrono::milliseconds(500);
// An indexer that dies this soon after its start (a database it cannot
// use) is started again only after the longer pause.
const auto kIndexerShortLife = std::chrono::seconds(10);
const auto kIndexerRestartPause = std::chrono::seconds(5);

pid_t StartChild(const std::function<int()>& run, const char* what)
{
    const pid_t master = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A master that dies without stopping its workers (killed) still
        // stops them: they stop as on SIGTERM, between two requests. They
        // keep what the master holds (the listening socket) and set their
        // own signals.
        refhost::LaunchOptions options;
        options.closeOthers = false;
        options.defaultSignals = false;
        options.parentDeathSignal = SIGTERM;
        options.parent = master;
        (void)refhost::DetachInChild(options);
        int status = 1;
        try {
            status = run();
        } catch (const std::exception& e) {
            LOG_LINE(LOG_ERR, "%s: %s", what, e.what());
        }
        _exit(status);
    }
    if (pid < 0) {
        LOG_LINE(LOG_ERR, "cannot start the %s: %s", what, std::strerror(errno));
    }
    return pid;
}

std::string Describe(int status)
{
    if (WIFSIGNALED(status)) {
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status));
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int SuperviseWorkers(const Supervision& plan)
{
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGHUP);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        LOG_LINE(LOG_ERR, "signalfd: %s", std::strerror(errno));
        return 1;
    }

    std::set<pid_t> workers;
    // Workers told to stop after a reload, already replaced.
    std::set<pid_t> retiring;
    std::map<pid_t, Clock::time_point> started;
    // The indexer: its pid (0 while none runs) and when the next is due.
    pid_t indexer = 0;
    Clock::time_point indexerStarted;
    bool indexerOwed = static_cast<bool>(plan.runIndexer);
    Clock::time_point indexerDue = Clock::now();
    bool stopping = false;
    bool replaced = false;
    Clock::time_point deadline;
    auto stop = [&] {
        stopping = true;
        deadline = Clock::now() + std::chrono::seconds(plan.stopSeconds);
        LOG_LINE(LOG_INFO, "stopping: letting calls in flight finish");
        for (const pid_t pid : workers) {
            kill(pid, SIGTERM);
        }
        if (indexer > 0) {
            kill(indexer, SIGTERM);
        }
    };
    auto start = [&] {
        if (stopping) {
            return;
        }
        if (plan.programReplaced && plan.programReplaced()) {
            replaced = true;
            stop();
            return;
        }
        const pid_t pid = StartChild(plan.runWorker, "worker");
        if (pid > 0) {
            workers.insert(pid);
            started[pid] = Clock::now();
        }
    };
    for (int i = 0; i < plan.workers; ++i) {
        start();
    }
    if (!stopping) {
        LOG_LINE(LOG_INFO, "serving with %d workers", plan.workers);
    }
    Clock::time_point nextHousekeeping = Clock::now() + std::chrono::minutes(1);
    // Starts owed to workers that died, each due at its time.
    std::vector<Clock::time_point> owed;
    while (!(stopping && workers.empty() && retiring.empty() && indexer == 0)) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::seconds(1);
        if (stopping) {
            if (now >= deadline) {
                break;
            }
            wake = std::min(wake, deadline);
        } else {
            for (auto due = owed.begin(); due != owed.end();) {
                if (*due <= now) {
                    start();
                    due = owed.erase(due);
                } else {
                    wake = std::min(wake, *due);
                    ++due;
                }
            }
            if (indexerOwed && indexerDue <= now) {
                indexerOwed = false;
                indexer = StartChild(plan.runIndexer, "indexer");
                indexerStarted = now;
                if (indexer < 0) {
                    indexer = 0;
                    indexerOwed = true;
                    indexerDue = now + kIndexerRestartPause;
                }
            } else if (indexerOwed) {
                wake = std::min(wake, indexerDue);
            }
            // A start that failed (fork refused) is owed again.
            while (static_cast<int>(workers.size() + owed.size()) < plan.workers) {
                owed.push_back(now + kRestartPause);
            }
            if (now >= nextHousekeeping && plan.housekeeping) {
                plan.housekeeping();
                nextHousekeeping = now + std::chrono::minutes(1);
            }
        }
        pollfd fd = {signals, POLLIN, 0};
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now);
        poll(&fd, 1, static_cast<int>(std::max<long long>(timeout.count(), 0)));

        signalfd_siginfo info {};
        while (read(signals, &info, sizeof info) == sizeof info) {
            if ((info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) && !stopping) {
                stop();
            }
            if (info.ssi_signo == SIGHUP && !stopping && plan.reload && plan.reload()) {
                for (const pid_t pid : workers) {
                    kill(pid, SIGTERM);
                    retiring.insert(pid);
                    started.erase(pid);
                }
                workers.clear();
                // Owed at once: the loop starts the new workers next round.
                owed.assign(static_cast<std::size_t>(plan.workers), Clock::now());
                // The indexer follows the shares of the new configuration.
                if (indexer > 0) {
                    kill(indexer, SIGTERM);
                    retiring.insert(indexer);
                    indexer = 0;
                    indexerOwed = true;
                    indexerDue = Clock::now();
                }
            }
        }
        int status = 0;
        for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
            if (retiring.erase(pid) != 0) {
                continue;
            }
            if (pid == indexer) {
                indexer = 0;
                if (!stopping) {
                    LOG_LINE(LOG_ERR, "indexer %d %s; starting another", static_cast<int>(pid),
                             Describe(status).c_str());
                    const bool young = Clock::now() - indexerStarted < kIndexerShortLife;
                    indexerOwed = true;
                    indexerDue = Clock::now() + (young ? Clock::duration(kIndexerRestartPause)
                                                       : Clock::duration(kRestartPause));
                }
                continue;
            }
            if (workers.erase(pid) == 0) {
                continue;
            }
            // A worker that stops on purpose (its identity changed) is
            // replaced at once; one that failed soon after its start only
            // after a pause.
            const bool failedYoung = Clock::now() - started[pid] < kShortLife &&
                                     !(WIFEXITED(status) && WEXITSTATUS(status) == kExitIdentityChanged);
            started.erase(pid);
            if (stopping) {
                continue;
            }
            LOG_LINE(LOG_ERR, "worker %d %s; starting another", static_cast<int>(pid),
                     Describe(status).c_str());
            owed.push_back(failedYoung ? Clock::now() + kRestartPause : Clock::now());
        }
    }

    int result = 0;
    workers.insert(retiring.begin(), retiring.end());
    if (indexer > 0) {
        workers.insert(indexer);
    }
    if (!workers.empty()) {
        LOG_LINE(LOG_ERR, "%zu workers still busy after %d s; killing them", workers.size(),
                 plan.stopSeconds);
        for (const pid_t pid : workers) {
            kill(pid, SIGKILL);
        }
        for (const pid_t pid : workers) {
            waitpid(pid, nullptr, 0);
        }
        result = 1;
    }
    close(signals);
    LOG_LINE(LOG_INFO, "stopped");
    return replaced ? kStoppedForNewProgram : result;
}

}  // namespace webapid
