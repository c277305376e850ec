/*
 * Starts a program directly, without a shell, and waits for it; elapsed time comes from the steady
 * clock, which clock adjustments do not move.
 */
#include "program_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace benchsupport {

bool RunProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = -1;
    // waitpid runs only after a successful start, and a program ended by a signal counts as
    // failed.
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double MillisecondsSince(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace benchsupport
