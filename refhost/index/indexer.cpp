/*
 * Keeps the database in step with the shares from one loop that holds all the timing, while each
 * ShareIndexer does the walking. The constructor makes one of them for each indexed share, on the
 * same database and readers. A share's place in shares_ is its number everywhere else: in the
 * change watch and in Serve's lists of due times, lost shares and changed folders. Serve sets the
 * stop test and the watch before the first walk, then goes round between walking what is due,
 * sleeping in poll and taking in the changes that came.
 */
#include "refhost/index/indexer.h"

#include "refhost/log_line.h"

#include <poll.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace refhost {
namespace index {

namespace {

using Clock = std::chrono::steady_clock;

// A folder is walked again once no change has come for this long, and at
// the latest this long after its first change.
const auto kQuiet = std::chrono::milliseconds(200);
// Serve keeps the two times for a share, not for each folder. With a change every 100 ms the quiet
// time never comes, and the share's changed folders are walked 1000 ms after the first change.
const auto kLongestWait = std::chrono::milliseconds(1000);

long long NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Indexer::Indexer(const HostConfig& config) : Indexer(config, PlanReaders(config)) {}

Indexer::Indexer(const HostConfig& config, const ReaderPlan& plan)
    : options_(config.index), database_(config.index.database), readers_(plan)
{
    std::vector<std::string> indexed;
    for (const ShareConfig& share : config.shares) {
        if (share.indexed) {
            indexed.push_back(share.name);
            shares_.push_back(std::make_unique<ShareIndexer>(database_, readers_, share.name, share.path));
        }
    }
    database_.KeepOnlyShares(indexed);
    database_.Commit();
}

// The time of the last full pass moves on only when the pass says it finished; one broken off
// leaves the earlier time standing.
void Indexer::FullPass(std::size_t share)
{
    ShareIndexer& indexer = *shares_[share];
    if (indexer.FullPass().finished) {
        database_.SetLastFullPass(indexer.Id(), NowNs());
        database_.Commit();
    }
}

void Indexer::IndexOnce(const std::function<void(const std::string&, const PassCounts&)>& progress)
{
    for (const std::unique_ptr<ShareIndexer>& share : shares_) {
        const std::string name = share->Name();
        share->FullPass([&](const PassCounts& counts) {
            if (progress) {
                progress(name, counts);
            }
        });
        database_.SetLastFullPass(share->Id(), NowNs());
        database_.Commit();
    }
}

bool Indexer::Serve(int stopFd)
{
    const auto stopAsked = [stopFd] {
        pollfd fd = {stopFd, POLLIN, 0};
        return poll(&fd, 1, 0) > 0;
    };
    for (const std::unique_ptr<ShareIndexer>& share : shares_) {
        share->stopAsked = stopAsked;
    }
    if (options_.followEvents) {
        watch_ = std::make_unique<ChangeWatch>();
    }
    for (std::size_t i = 0; i < shares_.size(); ++i) {
        bool follows = false;
        if (watch_) {
            const bool byFileSystem = watch_->FollowShare(i, shares_[i]->Root());
            if (!byFileSystem) {
                ChangeWatch& watch = *watch_;
                // Where FollowShare returns false, each folder has to be watched by itself, as the
                // walk hands over its path and descriptor. So this is set before the first full
                // pass.
                shares_[i]->onFolder = [&watch, i](const std::string& path, int fd) {
                    watch.WatchFolder(i, path, fd);
                };
            }
            follows = byFileSystem || !watch_->Fds().empty();
        }
        database_.SetFollowsEvents(shares_[i]->Id(), follows);
    }
    database_.Commit();

    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::ratio<3600>>(options_.fullPassHours));
    // Every share is due at once, so the first round walks each of them whole.
    std::vector<Clock::time_point> nextFullPass(shares_.size(), Clock::now());
    std::vector<bool> lost(shares_.size(), false);
    // Changed folders of each share, with the times of their first and
    // latest change.
    std::vector<std::set<std::string>> dirty(shares_.size());
    std::vector<Clock::time_point> firstChange(shares_.size()), lastChange(shares_.size());
    for (;;) {
        Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < shares_.size() && !stopAsked(); ++i) {
            if (lost[i] || now >= nextFullPass[i]) {
                lost[i] = false;
                // Emptied before the walk, which covers these folders anyway; changes drained
                // after it start a new set.
                dirty[i].clear();
                FullPass(i);
                nextFullPass[i] = Clock::now() + period;
            } else if (!dirty[i].empty() &&
                       (now - lastChange[i] >= kQuiet || now - firstChange[i] >= kLongestWait)) {
                std::set<std::string> folders;
                folders.swap(dirty[i]);
                shares_[i]->Rescan(folders);
            }
        }
        now = Clock::now();
        // Awake now and then to see whether the database is still there, and
        // whether a full disk has room again.
        Clock::time_point wake = now + std::chrono::seconds(5);
        for (std::size_t i = 0; i < shares_.size(); ++i) {
            wake = std::min(wake, nextFullPass[i]);
            if (!dirty[i].empty()) {
                wake = std::min({wake, lastChange[i] + kQuiet, firstChange[i] + kLongestWait});
            }
        }
        // stopFd must stay the first entry, as fds[0] is what is asked after the poll.
        std::vector<pollfd> fds{{stopFd, POLLIN, 0}};
        if (watch_) {
            for (const int fd : watch_->Fds()) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        // The cast cuts off part of a millisecond, so one is added: 199.6 ms left gives 200, not
        // 199, which would wake the loop just too early. The clamp keeps a time already past from
        // becoming negative, which poll takes as waiting without end.
        poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(timeout + 1, 0, 5000)));
        if (fds[0].revents != 0 || stopAsked()) {
            return true;
        }
        if (database_.RoomAgain()) {
            // What a full disk kept out may be anywhere in the shares.
            std::fill(lost.begin(), lost.end(), true);
        }
        if (database_.Replaced()) {
            LOG_LINE(LOG_WARNING, "index: the database %s was deleted or replaced: starting again",
                     options_.database.c_str());
            return false;
        }
        if (watch_) {
            now = Clock::now();
            watch_->Drain(
                [&](std::size_t share, const std::string& path) {
                    // Only the change that begins an empty set sets the first time, else
                    // kLongestWait would be put off by every later change.
                    if (dirty[share].empty()) {
                        firstChange[share] = now;
                    }
                    dirty[share].insert(path);
                    lastChange[share] = now;
                },
                [&](std::size_t share) {
                    LOG_LINE(LOG_INFO, "index: changes of share \"%s\" were lost: walking it whole",
                             shares_[share]->Name().c_str());
                    lost[share] = true;
                });
        }
    }
}

}  // namespace index
}  // namespace refhost
