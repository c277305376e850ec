#include "server/index_process.h"

#include "refhost/index/indexer.h"
#include "refhost/log_line.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace webapid {

namespace {

// The indexer's own work (walks, the database) comes after the serving
// work; its readers go lower still (refhost/index/picture_readers.h).
const int kIndexerNice = 10;

// As many descriptors as the system lets this process have: the readers
// are handed many pictures at once.
void RaiseDescriptorLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int RunIndexProcess(const refhost::HostConfig& host)
{
    // Told apart from the workers in process listings.
    (void)prctl(PR_SET_NAME, "vorna-indexer", 0, 0, 0);
    (void)setpriority(PRIO_PROCESS, 0, kIndexerNice);
    RaiseDescriptorLimit();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const refhost::UniqueFd signals(signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals) {
        LOG_LINE(LOG_ERR, "index: signalfd: %s", std::strerror(errno));
        return 1;
    }
    try {
        refhost::index::Indexer indexer(host);
        if (!indexer.Serve(signals.Get())) {
            return 1;
        }
    } catch (const std::exception& e) {
        LOG_LINE(LOG_ERR, "index: %s", e.what());
        return 1;
    }
    return 0;
}

int IndexOnce(const refhost::HostConfig& host)
{
    RaiseDescriptorLimit();
    const bool terminal = isatty(STDERR_FILENO) != 0;
    try {
        refhost::index::Indexer indexer(host);
        indexer.IndexOnce([&](const std::string& share, const refhost::index::PassCounts& counts) {
            if (terminal) {
                std::fprintf(stderr, "\rshare \"%s\": %llu folders, %llu pictures, %llu read, %llu unreadable ",
                             share.c_str(), counts.folders, counts.pictures, counts.read, counts.unreadable);
            }
        });
        if (terminal) {
            std::fprintf(stderr, "\n");
        }
    } catch (const std::exception& e) {
        std::cerr << "vorna-webapid: " << e.what() << "\n";
        return 1;
    }
    std::cout << "index built: " << host.index.database << "\n";
    return 0;
}

}  // namespace webapid
