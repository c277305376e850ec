// A module of scripted methods that misbehave on purpose or report where
// they run, for the tests of contained calls and of the web server (loaded
// there as a second module): API "VORNA.Test.Scripted" version 1.
//
//   crash        writes into the unmapped first page (SIGSEGV)
//   spin         burns CPU time forever
//   sleep        waits forever without using CPU time; with "seconds" (1 to
//                5) answers "slept" after that long
//   silent_exit  ends its process with _exit(0) and no answer
//   exit_121     ends its process with _exit(121), a status module code may
//                use as freely as any other
//   hog          allocates memory until none is left
//   identity     answers with the process's ids, groups, limits and whether
//                root can be regained (trying it), after the module's own
//                SetEUGID for the login user
//   become       sets all its user and group ids to "uid" and "gid" (for a
//                call process that runs as root)
//   pass_file    opens "path" (a regular file, not through a link) read-only,
//                hands the descriptor back and answers with the file's type,
//                "name" (default picture.jpg), size, tag and time
//   echo         answers with its parameters
//   whoami       answers with the call process's pid, parent pid and euid
//   answer_then  answers with its pid, then does "then": "crash" (SIGSEGV),
//                "hang" (waits forever) or "exit" (_exit(3))
//   descriptors  answers with the descriptors open above standard error
//   mark_memory  fills 32 MiB of blocks with "mark" and frees them, or
//                answers how often "find" is in as many fresh blocks, with
//                its pid
#include "refhost/contain/call_process.h"
#include "refhost/unique_fd.h"

#include "host/api_table.h"
#include "host/privilege.h"
#include "host/webapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kApi[] = "VORNA.Test.Scripted";

void Crash(VORNA::APIRequest*, VORNA::APIResponse*)
{
    // An address the compiler cannot see through, in the unmapped first page.
    volatile std::uintptr_t nowhere = 8;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
}

void Spin(VORNA::APIRequest*, VORNA::APIResponse*)
{
    volatile unsigned long turns = 0;
    for (;;) {
        turns = turns + 1;
    }
}

void Sleep(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const Json::Value seconds = request->GetParam("seconds", Json::Value());
    if (seconds.isNull()) {
        for (;;) {
            pause();
        }
    }
    const int wanted = std::stoi(seconds.asString());
    std::this_thread::sleep_for(std::chrono::seconds(wanted < 1 || wanted > 5 ? 1 : wanted));
    response->SetSuccess(Json::Value("slept"));
}

void SilentExit(VORNA::APIRequest*, VORNA::APIResponse*)
{
    _exit(0);
}

void Exit121(VORNA::APIRequest*, VORNA::APIResponse*)
{
    _exit(121);
}

void Hog(VORNA::APIRequest*, VORNA::APIResponse* response)
{
    std::vector<std::unique_ptr<char[]>> held;
    for (int i = 0; i < 1 << 20; ++i) {
        held.push_back(std::make_unique<char[]>(1 << 20));
    }
    response->SetSuccess(Json::Value("never reached"));
}

Json::Value Limit(int resource)
{
    rlimit limit {};
    getrlimit(resource, &limit);
    return limit.rlim_cur == RLIM_INFINITY ? Json::Value("unlimited")
                                           : Json::Value(static_cast<Json::UInt64>(limit.rlim_cur));
}

void Identity(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    Json::Value data;
    const uid_t euidBefore = geteuid();
    try {
        VORNAPrivilege::PrivilegeUtil::SetEUGID(request->GetLoginUserName(), true);
        data["set_eugid"] = "ok";
    } catch (const std::exception& e) {
        data["set_eugid"] = e.what();
    }
    data["euid_changed_by_set_eugid"] = geteuid() != euidBefore;

    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    for (const auto& id : {std::make_pair("ruid", ruid), std::make_pair("euid", euid),
                           std::make_pair("suid", suid), std::make_pair("rgid", rgid),
                           std::make_pair("egid", egid), std::make_pair("sgid", sgid)}) {
        data[id.first] = static_cast<Json::UInt>(id.second);
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    data["groups"] = Json::Value(Json::arrayValue);
    for (gid_t group : groups) {
        data["groups"].append(static_cast<Json::UInt>(group));
    }
    data["no_new_privs"] = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    data["pid"] = static_cast<Json::Int>(getpid());
    data["cpu_seconds"] = Limit(RLIMIT_CPU);
    data["address_space_bytes"] = Limit(RLIMIT_AS);
    data["core_bytes"] = Limit(RLIMIT_CORE);
    // Last: the call process is thrown away whatever this does to it.
    data["regained_root"] = setresuid(0, 0, 0) == 0;
    response->SetSuccess(data);
}

void Become(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const gid_t gid = request->GetParam("gid", Json::Value(0)).asUInt();
    const uid_t uid = request->GetParam("uid", Json::Value(0)).asUInt();
    response->SetSuccess(Json::Value(setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0));
}

void PassFile(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const std::string path = request->GetParam("path", Json::Value("")).asString();
    refhost::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!fd || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        response->SetError(404, Json::Value());
        return;
    }
    refhost::PassFileToCaller(fd.Get());
    Json::Value data(Json::objectValue);
    data["content_type"] = "image/jpeg";
    data["file_name"] = request->GetParam("name", "picture.jpg").asString();
    data["size"] = static_cast<Json::Int64>(info.st_size);
    data["etag"] = std::to_string(info.st_ino) + "-" + std::to_string(info.st_mtime);
    data["mtime"] = static_cast<Json::Int64>(info.st_mtime);
    response->SetSuccess(data);
}

void Echo(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    response->SetSuccess(request->Params());
}

void WhoAmI(VORNA::APIRequest*, VORNA::APIResponse* response)
{
    Json::Value data(Json::objectValue);
    data["pid"] = static_cast<int>(getpid());
    data["ppid"] = static_cast<int>(getppid());
    data["euid"] = static_cast<Json::UInt>(geteuid());
    response->SetSuccess(data);
}

void AnswerThen(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    Json::Value data;
    data["pid"] = static_cast<Json::Int>(getpid());
    response->SetSuccess(data);
    const std::string then = request->GetParam("then", Json::Value("")).asString();
    if (then == "crash") {
        Crash(request, response);
    } else if (then == "hang") {
        for (;;) {
            pause();
        }
    } else if (then == "exit") {
        _exit(3);
    }
}

void Descriptors(VORNA::APIRequest*, VORNA::APIResponse* response)
{
    Json::Value open(Json::arrayValue);
    DIR* fds = opendir("/proc/self/fd");
    while (const dirent* entry = fds != nullptr ? readdir(fds) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        if (fd > STDERR_FILENO && fd != dirfd(fds)) {
            open.append(fd);
        }
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    response->SetSuccess(open);
}

void MarkMemory(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const std::string mark = request->GetParam("mark", Json::Value("")).asString();
    const std::string find = request->GetParam("find", Json::Value("")).asString();
    const std::string& text = mark.empty() ? find : mark;
    const std::size_t kBlock = 8u << 20;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    Json::UInt64 found = 0;
    for (int i = 0; i < 4 && !text.empty(); ++i) {
        // Not value-initialised: what the heap holds shows.
        blocks.emplace_back(new unsigned char[kBlock]);
        unsigned char* block = blocks.back().get();
        for (std::size_t at = 0; at + text.size() <= kBlock; at += text.size()) {
            if (!mark.empty()) {
                std::memcpy(block + at, text.data(), text.size());
            } else if (std::memcmp(block + at, text.data(), text.size()) == 0) {
                ++found;
            }
        }
    }
    Json::Value data;
    data["pid"] = static_cast<Json::Int>(getpid());
    data["found"] = found;
    response->SetSuccess(data);
}

bool Always(VORNA::APIRequest*, VORNA::APIResponse*)
{
    return true;
}

const ApiMethodEntry gScriptedTable[] = {
    {kApi, 1, "crash",       Crash},
    {kApi, 1, "spin",        Spin},
    {kApi, 1, "sleep",       Sleep},
    {kApi, 1, "silent_exit", SilentExit},
    {kApi, 1, "exit_121",    Exit121},
    {kApi, 1, "hog",         Hog},
    {kApi, 1, "identity",    Identity},
    {kApi, 1, "become",      Become},
    {kApi, 1, "pass_file",   PassFile},
    {kApi, 1, "echo",        Echo},
    {kApi, 1, "whoami",      WhoAmI},
    {kApi, 1, "answer_then", AnswerThen},
    {kApi, 1, "descriptors", Descriptors},
    {kApi, 1, "mark_memory", MarkMemory},
    {nullptr, 0, nullptr, nullptr},
};

const ApiCheckEntry gScriptedCheckTable[] = {
    {kApi, 1, "crash",       Always, 0, 0},
    {kApi, 1, "spin",        Always, 0, 0},
    {kApi, 1, "sleep",       Always, 0, 0},
    {kApi, 1, "silent_exit", Always, 0, 0},
    {kApi, 1, "exit_121",    Always, 0, 0},
    {kApi, 1, "hog",         Always, 0, 0},
    {kApi, 1, "identity",    Always, 0, 0},
    {kApi, 1, "become",      Always, 0, 0},
    {kApi, 1, "pass_file",   Always, 0, 0},
    {kApi, 1, "echo",        Always, 0, 0},
    {kApi, 1, "whoami",      Always, 0, 0},
    {kApi, 1, "answer_then", Always, 0, 0},
    {kApi, 1, "descriptors", Always, 0, 0},
    {kApi, 1, "mark_memory", Always, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const ApiMethodEntry* GetAPITable()
{
    return gScriptedTable;
}

__attribute__((visibility("default"))) const ApiCheckEntry* GetAPICheckTable()
{
    return gScriptedCheckTable;
}

}  // extern "C"
