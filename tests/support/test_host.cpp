/*
 * Gives tests temporary folders, configuration entries and a host running in their own process,
 * and runs other programs with their output captured. The entries are plain JSON, which ModuleHost
 * passes through the host's own parser before it loads the module; Call then dispatches by API
 * name, version and method. A call can leave the process with other effective ids, so ModuleHost
 * notes ids and groups when it is built and restores them at the end. RunProgram shares none of
 * that state and works through fork, exec and pipes.
 */
#include "support/test_host.h"

#include "refhost/text/hex_digit.h"

#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"
#include "refhost/startup/host_startup.h"
#include "refhost/text/json_input.h"
#include "refhost/api/module_loader.h"
#include "refhost/contain/call_pool.h"

#include <json/writer.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        throw std::runtime_error("realpath failed for " + path);
    }
    return resolved;
}

}  // namespace

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both mean /tmp; with "/var/tmp" the pattern is
    // "/var/tmp/zuvav-test-XXXXXX".
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/zuvav-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = RealPath(pattern);
    // Readable by the other users a test may switch to.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& relative) const
{
    return path_ + "/" + relative;
}

std::string TempDir::MakeDir(const std::string& relative) const
{
    const std::string dir = *this / relative;
    std::filesystem::create_directories(dir);
    return dir;
}

std::string TempDir::WriteFile(const std::string& relative, const std::string& bytes) const
{
    const std::string file = *this / relative;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + file);
    }
    return file;
}

std::string Hex(const std::string& bytes)
{
    return refhost::HexText(bytes);
}

Json::Value SelfUser(const std::string& name, const Json::Value& access)
{
    return UserWithIds(name, getuid(), getgid(), access);
}

Json::Value UserWithIds(const std::string& name, uid_t uid, gid_t gid, const Json::Value& access)
{
    Json::Value user;
    user["name"] = name;
    user["uid"] = static_cast<Json::UInt>(uid);
    user["gid"] = static_cast<Json::UInt>(gid);
    // A null access becomes an empty object, so the entry has an "access" object even when no
    // share is named.
    user["access"] = access.isNull() ? Json::Value(Json::objectValue) : access;
    return user;
}

Json::Value Share(const std::string& name, const std::string& path, bool indexed)
{
    Json::Value share;
    share["name"] = name;
    share["path"] = path;
    share["indexed"] = indexed;
    return share;
}

ModuleHost::ModuleHost(const Json::Value& config) : euid_(geteuid()), egid_(getegid())
{
    // With size 0, getgroups only returns the number of groups, which sizes the list for the
    // second call.
    const int count = getgroups(0, nullptr);
    groups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups_.data()) < 0) {
        groups_.clear();
    }
    Json::StreamWriterBuilder builder;
    // The configuration is written out and parsed again, so that a test's entries meet the same
    // parser as configuration text. The host is started before the module is loaded.
    refhost::StartHost(refhost::ParseHostConfig(Json::writeString(builder, config), "test"));
    module_ = std::make_unique<refhost::LoadedModule>(ZUVAV_MODULE_PATH);
}

refhost::CallPool& TestCallPool()
{
    static refhost::CallPool pool;
    return pool;
}

ModuleHost::~ModuleHost()
{
    module_.reset();
    // Back to the ids the test started with: root first (where the saved id
    // allows), then groups, then the user.
    if (geteuid() != euid_ || getegid() != egid_) {
        // For setresuid and setresgid, -1 leaves that id as it is, so only the effective id
        // changes here and the saved one stays available.
        const uid_t keepUid = static_cast<uid_t>(-1);
        // Every step is tried: a destructor can do no more about a failure.
        bool restored = setresuid(keepUid, 0, keepUid) == 0;
        // Setting groups needs root's privilege, so this and the group id come before the step
        // back to the old user. The call stands left of && so that it runs even after an earlier
        // failure.
        restored = setgroups(groups_.size(), groups_.data()) == 0 && restored;
        restored = setresgid(static_cast<gid_t>(-1), egid_, static_cast<gid_t>(-1)) == 0 && restored;
        restored = setresuid(keepUid, euid_, keepUid) == 0 && restored;
        (void)restored;
    }
}

VORNA::APIResponse ModuleHost::Call(const std::string& method, const Json::Value& params,
                                    const std::string& user, const std::string& session)
{
    VORNA::APIRequest request(params, user, session);
    VORNA::APIResponse response;
    refhost::DispatchApi("VORNA.Core.ZuvavAzoduz", 1, method, request, response);
    return response;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env)
{
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copies that dup2
    // makes on 1 and 2 do not inherit the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argStore = args;
    // Inserted before the pointers are taken, since growing the vector may move the strings that
    // argv points into.
    argStore.insert(argStore.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    std::vector<char*> envp;
    for (std::string& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (env.empty()) {
            execv(program.c_str(), argv.data());
        } else {
            execve(program.c_str(), argv.data(), envp.data());
        }
        // Reached only when exec failed, so a program that cannot be started yields exit status
        // 127. _exit skips the exit handlers and the stdio buffers copied from the parent.
        _exit(127);
    }
    // While the parent held a write end open, read would never report the end of the output and
    // the loop below would not finish.
    close(outPipe[1]);
    close(errPipe[1]);

    ProgramResult result;
    // Both pipes are watched together: reading one to its end first could block for good once the
    // program had filled the other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with bytes still in the pipe, so it leads to a read as well;
            // only a read that returns 0 or fails closes the pipe.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[65536];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the other pipe can still be waited for.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProgramResult RunWebapi(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    return RunProgram(ZUVAV_WEBAPI_PATH, args, env);
}

bool ParseJson(const std::string& text, Json::Value& out)
{
    std::string errors;
    return refhost::ParseStrictJson(text, out, errors);
}

}  // namespace testsupport
