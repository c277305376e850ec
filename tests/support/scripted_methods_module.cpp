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
//   hand_back    hands back a descriptor of "kind": "pipe" (its read end),
//                "socket" (one end of a pair), "fifo" (the FIFO at "path",
//                opened for reading and writing), "memory" (a memory file
//                holding "text", unsealed) or "sealed" (the same, sealed),
//                keeping whatever would let it write more until its process
//                ends, and answers as pass_file does, without a size
//   new_process  tries what "how" says: "fork", "vfork", "clone" (a clone
//                without CLONE_THREAD), "setsid", "escape" (a fork whose child
//                calls setsid and forks again, the grandchild waiting forever)
//                or "thread" (starts a thread and waits for it); a process it
//                makes takes the name "mark" and, but for the grandchild, ends
//                at once. Answers whether it was refused, with the errno
//                text, and the call process's pid
//   echo         answers with its parameters
//   whoami       answers with the call process's pid, parent pid and euid
//   descriptors  answers with the process's open descriptors: for each, its
//                number, what it is ("socket:[N]", a path) and, for a
//                socket, whether it is listening
//   memory_holds answers, for each comma-separated text of "reversed" (each written back to
//                front, so that the request itself never holds it), whether
//                the process's own writable memory (heap, stack, anonymous
//                mappings) holds it
//   answer_then  answers with its pid, then does "then": "crash" (SIGSEGV),
//                "hang" (waits forever) or "exit" (_exit(3))
//   mark_memory  fills 32 MiB of heap blocks with "reversed" written back to
//                front, answers with its pid and frees them
#include "refhost/contain/dispatch.h"
#include "refhost/unique_fd.h"

#include "host/api_table.h"
#include "host/privilege.h"
#include "host/webapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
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

// The ends a call keeps open, for as long as its process lives.
std::vector<refhost::UniqueFd>& KeptEnds()
{
    static std::vector<refhost::UniqueFd> ends;
    return ends;
}

refhost::UniqueFd MemoryFile(const std::string& text, bool sealed)
{
    refhost::UniqueFd fd(memfd_create("handed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd.Get(), 0, SEEK_SET) != 0 ||
        (sealed && fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)) {
        return refhost::UniqueFd();
    }
    return fd;
}

void HandBack(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const std::string kind = request->GetParam("kind", Json::Value("")).asString();
    refhost::UniqueFd handed;
    int pair[2] = {-1, -1};
    if (kind == "pipe" && pipe2(pair, O_CLOEXEC) == 0) {
        handed.Reset(pair[0]);
        KeptEnds().emplace_back(pair[1]);
    } else if (kind == "socket" && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        handed.Reset(pair[0]);
        KeptEnds().emplace_back(pair[1]);
    } else if (kind == "fifo") {
        // Opened without waiting for a writer, then made to wait again.
        const std::string path = request->GetParam("path", Json::Value("")).asString();
        handed.Reset(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (handed && fcntl(handed.Get(), F_SETFL, O_RDWR) != 0) {
            handed.Reset();
        }
    } else if (kind == "memory" || kind == "sealed") {
        handed = MemoryFile(request->GetParam("text", Json::Value("")).asString(), kind == "sealed");
        if (kind == "memory" && handed) {
            KeptEnds().emplace_back(dup(handed.Get()));
        }
    }
    if (!handed) {
        response->SetError(404, Json::Value());
        return;
    }
    refhost::PassFileToCaller(handed.Get());
    Json::Value data(Json::objectValue);
    data["content_type"] = "text/plain";
    data["file_name"] = "handed.txt";
    response->SetSuccess(data);
}

// The error of a process started by how (-1 waiting for the child
// failed), for NewProcess.
int StartProcess(const std::string& how, const std::string& mark)
{
    auto named = [&] { (void)prctl(PR_SET_NAME, mark.c_str(), 0, 0, 0); };
    pid_t child = -1;
    if (how == "thread") {
        int error = 0;
        try {
            std::thread([] {}).join();
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
        return error;
    }
    if (how == "setsid") {
        return setsid() < 0 ? errno : 0;
    }
    if (how == "fork" || how == "escape") {
        child = fork();
    } else if (how == "vfork") {
        child = vfork();
        if (child == 0) {
            _exit(0);
        }
    } else if (how == "clone") {
        child = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    } else {
        return EINVAL;
    }
    if (child < 0) {
        return errno;
    }
    if (child == 0) {
        named();
        if (how == "escape" && setsid() >= 0 && fork() == 0) {
            named();
            for (;;) {
                pause();
            }
        }
        _exit(0);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child ? 0 : -1;
}

void NewProcess(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const std::string how = request->GetParam("how", Json::Value("")).asString();
    const std::string mark = request->GetParam("mark", Json::Value("started")).asString();
    const int error = StartProcess(how, mark);
    Json::Value data(Json::objectValue);
    data["refused"] = error != 0;
    data["error"] = error > 0 ? std::strerror(error) : "";
    data["pid"] = static_cast<Json::Int>(getpid());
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

// A private anonymous mapping, so that the scan can leave it out: it holds
// the texts searched for.
class ScanPage {
public:
    explicit ScanPage(std::size_t size)
        : size_(size), data_(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
    }
    ~ScanPage()
    {
        if (data_ != MAP_FAILED) {
            munmap(data_, size_);
        }
    }
    ScanPage(const ScanPage&) = delete;
    ScanPage& operator=(const ScanPage&) = delete;
    char* data() const { return data_ == MAP_FAILED ? nullptr : static_cast<char*>(data_); }
    bool Contains(std::uintptr_t address) const
    {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data_);
        return data_ != MAP_FAILED && address >= start && address < start + size_;
    }

private:
    std::size_t size_;
    void* data_;
};

void MemoryHolds(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const Json::Value& reversed = request->Params()["reversed"];
    const std::size_t kChunk = 1 << 20;
    const std::size_t kRoom = 1 << 16;
    ScanPage needles(kRoom);
    ScanPage chunk(kChunk);
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!reversed.getString(&begin, &end) || static_cast<std::size_t>(end - begin) > kRoom ||
        needles.data() == nullptr || chunk.data() == nullptr) {
        response->SetError(120, Json::Value());
        return;
    }
    // Each text turned front to back into the page, byte by byte.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
    std::size_t used = 0;
    for (const char* line = begin; line < end;) {
        const char* stop = std::find(line, end, ',');
        const std::size_t length = static_cast<std::size_t>(stop - line);
        for (std::size_t i = 0; i < length; ++i) {
            needles.data()[used + i] = stop[-1 - static_cast<std::ptrdiff_t>(i)];
        }
        if (length > 0) {
            spans.emplace_back(used, length);
        }
        used += length;
        line = stop + 1;
    }
    std::vector<bool> found(spans.size(), false);
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        response->SetError(100, Json::Value());
        return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[8] = {};
        unsigned long offset = 0;
        char device[16] = {};
        unsigned long inode = 0;
        char path[256] = {};
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %255s", &start, &end, perms, &offset,
                        device, &inode, path) < 6) {
            continue;
        }
        const std::string name = path;
        const bool anonymous = inode == 0 && (name.empty() || name == "[heap]" || name == "[stack]");
        // A mapping of gigabytes is reserved, not used (a sanitizer's).
        if (perms[0] != 'r' || perms[1] != 'w' || !anonymous || end - start > (1ul << 30) ||
            needles.Contains(start) || chunk.Contains(start)) {
            continue;
        }
        // Read through the kernel, so that a page that cannot be read is
        // an error and not a crash; chunks overlap by the longest needle.
        for (unsigned long at = start; at < end;) {
            const std::size_t want = std::min<std::size_t>(kChunk, end - at);
            iovec local{chunk.data(), want};
            iovec remote{reinterpret_cast<void*>(at), want};
            const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            if (got <= 0) {
                break;
            }
            for (std::size_t i = 0; i < spans.size(); ++i) {
                if (memmem(chunk.data(), static_cast<std::size_t>(got),
                           needles.data() + spans[i].first, spans[i].second) != nullptr) {
                    found[i] = true;
                }
            }
            const unsigned long step = static_cast<unsigned long>(got);
            at += step < kChunk || at + step >= end ? step : step - 256;
        }
    }
    std::fclose(maps);
    Json::Value data(Json::objectValue);
    Json::Value& list = data["found"];
    list = Json::Value(Json::arrayValue);
    for (const bool one : found) {
        list.append(one);
    }
    response->SetSuccess(data);
}

void Descriptors(VORNA::APIRequest*, VORNA::APIResponse* response)
{
    Json::Value list(Json::arrayValue);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    const int own = dir ? dirfd(dir.get()) : -1;
    for (const dirent* entry; dir && (entry = readdir(dir.get())) != nullptr;) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd == own) {
            continue;
        }
        char target[256] = {};
        const ssize_t length = readlinkat(own, entry->d_name, target, sizeof target - 1);
        Json::Value one(Json::objectValue);
        one["fd"] = fd;
        one["what"] = std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        int listening = 0;
        socklen_t size = sizeof listening;
        one["listening"] =
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
        list.append(one);
    }
    Json::Value data(Json::objectValue);
    data["descriptors"] = list;
    response->SetSuccess(data);
}

void MarkMemory(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const std::string reversed = request->GetParam("reversed", Json::Value("")).asString();
    const std::string mark(reversed.rbegin(), reversed.rend());
    const std::size_t kBlock = 8u << 20;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 4 && !mark.empty(); ++i) {
        blocks.emplace_back(new char[kBlock]);
        for (std::size_t at = 0; at + mark.size() <= kBlock; at += mark.size()) {
            std::memcpy(blocks.back().get() + at, mark.data(), mark.size());
        }
    }
    Json::Value data;
    data["pid"] = static_cast<Json::Int>(getpid());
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
    {kApi, 1, "hand_back",   HandBack},
    {kApi, 1, "new_process", NewProcess},
    {kApi, 1, "echo",        Echo},
    {kApi, 1, "whoami",      WhoAmI},
    {kApi, 1, "memory_holds", MemoryHolds},
    {kApi, 1, "descriptors", Descriptors},
    {kApi, 1, "answer_then", AnswerThen},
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
    {kApi, 1, "hand_back",   Always, 0, 0},
    {kApi, 1, "new_process", Always, 0, 0},
    {kApi, 1, "echo",        Always, 0, 0},
    {kApi, 1, "whoami",      Always, 0, 0},
    {kApi, 1, "memory_holds", Always, 0, 0},
    {kApi, 1, "descriptors", Always, 0, 0},
    {kApi, 1, "answer_then", Always, 0, 0},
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
