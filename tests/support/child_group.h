// Programs a test starts, kept in one process group that a watcher process
// ends whenever the test lets go of it: on the normal way out, when a set-up
// throws, and when the test program itself dies (the watcher sees its pipe
// from the test close and ends the group). The programs' own children stay
// in the group unless they leave it, so they are ended too.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace testsupport {

class ChildGroup {
public:
    ChildGroup();
    // Ends every program still running (SIGTERM, then SIGKILL after
    // stopSeconds), then lets the watcher sweep what is left of the group.
    ~ChildGroup();
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    // Starts args[0] (a path) with args in the group, standard input from
    // /dev/null, output and errors appended to log.
    pid_t Start(const std::vector<std::string>& args, const std::string& log);
    // Whether pid (started here) has ended; reaps it when it has.
    bool Ended(pid_t pid);
    // SIGTERM to pid, SIGKILL after waitSeconds; its exit status, or -1 when
    // it did not exit by itself.
    int Stop(pid_t pid, int waitSeconds);
    pid_t Group() const { return group_; }

    int stopSeconds = 15;

private:
    pid_t watcher_ = -1;
    pid_t group_ = -1;
    int toWatcher_ = -1;
    std::set<pid_t> running_;
};

// The processes whose command line mentions text, this one left out.
std::vector<pid_t> ProcessesMentioning(const std::string& text);

// The text of a file of /proc/PID (cmdline, comm, children): "" when the
// process is gone, or ends while it is read.
std::string ReadProcessFile(const std::string& path);

}  // namespace testsupport
