#include "support/child_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

void Nap(long milliseconds)
{
    timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

// The watcher's life after fork: only calls that are safe there. The
// anchor, its child, keeps the group in being while no program runs.
[[noreturn]] void Watch(int fromOwner, pid_t anchor)
{
    // The owner never writes: the read ends when its last copy of the pipe
    // closes.
    char byte;
    for (;;) {
        const ssize_t got = read(fromOwner, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
    }
    kill(-anchor, SIGTERM);
    waitpid(anchor, nullptr, 0);
    // The group is gone once kill finds nobody in it.
    for (int i = 0; i < 100 && kill(-anchor, 0) == 0; ++i) {
        Nap(50);
    }
    kill(-anchor, SIGKILL);
    _exit(0);
}

// Keeps standard input and output on /dev/null and only the two descriptors
// given: a watcher holding another group's pipe, or the test's output,
// would keep that open after the test is gone.
void KeepOnly(int first, int second)
{
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(null, fd);
    }
    const int low = std::min(first, second);
    const int high = std::max(first, second);
    if (low > 3) {
        close_range(3, static_cast<unsigned>(low - 1), 0);
    }
    if (high > low + 1) {
        close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    }
    close_range(static_cast<unsigned>(high + 1), ~0U, 0);
}

}  // namespace

ChildGroup::ChildGroup()
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int anchorReady[2];
    if (pipe2(anchorReady, O_CLOEXEC) != 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw std::runtime_error("pipe failed");
    }
    const pid_t watcher = fork();
    if (watcher == 0) {
        KeepOnly(pipeFds[0], anchorReady[1]);
        // A group of its own, so that a Ctrl-C to the test's group does not
        // end the watcher before it has swept.
        setpgid(0, 0);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
            ::signal(signal, SIG_IGN);
        }
        const pid_t anchor = fork();
        if (anchor == 0) {
            close(pipeFds[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            ::signal(SIGTERM, SIG_DFL);
            setpgid(0, 0);
            close(anchorReady[1]);
            for (;;) {
                pause();
            }
        }
        if (anchor > 0) {
            setpgid(anchor, anchor);
            const pid_t ready = anchor;
            (void)!write(anchorReady[1], &ready, sizeof ready);
        }
        close(anchorReady[1]);
        if (anchor < 0) {
            _exit(1);
        }
        Watch(pipeFds[0], anchor);
    }
    close(pipeFds[0]);
    close(anchorReady[1]);
    if (watcher < 0) {
        close(pipeFds[1]);
        close(anchorReady[0]);
        throw std::runtime_error("fork failed");
    }
    watcher_ = watcher;
    toWatcher_ = pipeFds[1];
    pid_t anchor = -1;
    const ssize_t got = read(anchorReady[0], &anchor, sizeof anchor);
    close(anchorReady[0]);
    if (got != sizeof anchor) {
        close(toWatcher_);
        waitpid(watcher_, nullptr, 0);
        throw std::runtime_error("the process group's watcher did not start");
    }
    group_ = anchor;
}

ChildGroup::~ChildGroup()
{
    for (const pid_t pid : std::set<pid_t>(running_)) {
        kill(pid, SIGTERM);
    }
    for (const pid_t pid : std::set<pid_t>(running_)) {
        Stop(pid, stopSeconds);
    }
    close(toWatcher_);
    waitpid(watcher_, nullptr, 0);
}

pid_t ChildGroup::Start(const std::vector<std::string>& args, const std::string& log)
{
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (std::string& arg : store) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setpgid(0, group_) != 0) {
            _exit(126);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // Both sides set the group, so it is set before either goes on.
    setpgid(pid, group_);
    running_.insert(pid);
    return pid;
}

bool ChildGroup::Ended(pid_t pid)
{
    if (running_.count(pid) == 0) {
        return true;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
        running_.erase(pid);
        return true;
    }
    return false;
}

int ChildGroup::Stop(pid_t pid, int waitSeconds)
{
    if (running_.count(pid) == 0) {
        return -1;
    }
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            running_.erase(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    running_.erase(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<pid_t> ProcessesMentioning(const std::string& text)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    for (dirent* entry; (entry = readdir(proc)) != nullptr;) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid()) {
            continue;
        }
        const std::string cmdline = ReadProcessFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        if (cmdline.find(text) != std::string::npos) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return found;
}

std::string ReadProcessFile(const std::string& path)
{
    // A process that ends while its file is read makes the read fail
    // (ESRCH), which the stream reports by throwing.
    std::ifstream in(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return std::string();
    }
}

}  // namespace testsupport
