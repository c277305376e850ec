// A module for the server's tests: API "VORNA.Test.Server" version 1 with
// methods whose behaviour a test scripts.
//   file    (path: absolute file, name: file name to show) answers with the
//           file's bytes through PassFileToCaller
//   sleep   (seconds: 1 to 5) answers after that long
//   crash   dies by SIGSEGV
//   hang    never answers
//   whoami  the call process's pid, parent pid and ids
#include "call_process.h"
#include "unique_fd.h"

#include "host/api_table.h"
#include "host/webapi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

void File(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const std::string path = request->GetParam("path", "").asString();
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

void Sleep(VORNA::APIRequest* request, VORNA::APIResponse* response)
{
    const int seconds = std::stoi(request->GetParam("seconds", "1").asString());
    std::this_thread::sleep_for(std::chrono::seconds(seconds < 1 || seconds > 5 ? 1 : seconds));
    response->SetSuccess(Json::Value("slept"));
}

void Crash(VORNA::APIRequest*, VORNA::APIResponse*)
{
    raise(SIGSEGV);
}

void Hang(VORNA::APIRequest*, VORNA::APIResponse*)
{
    for (;;) {
        pause();
    }
}

void WhoAmI(VORNA::APIRequest*, VORNA::APIResponse* response)
{
    Json::Value data(Json::objectValue);
    data["pid"] = static_cast<int>(getpid());
    data["ppid"] = static_cast<int>(getppid());
    data["euid"] = static_cast<Json::UInt>(geteuid());
    response->SetSuccess(data);
}

bool Accept(VORNA::APIRequest*, VORNA::APIResponse*)
{
    return true;
}

const char kApi[] = "VORNA.Test.Server";

const ApiMethodEntry gTable[] = {
    {kApi, 1, "file", File},
    {kApi, 1, "sleep", Sleep},
    {kApi, 1, "crash", Crash},
    {kApi, 1, "hang", Hang},
    {kApi, 1, "whoami", WhoAmI},
    {nullptr, 0, nullptr, nullptr},
};

const ApiCheckEntry gCheckTable[] = {
    {kApi, 1, "file", Accept, 0, 0},
    {kApi, 1, "sleep", Accept, 0, 0},
    {kApi, 1, "crash", Accept, 0, 0},
    {kApi, 1, "hang", Accept, 0, 0},
    {kApi, 1, "whoami", Accept, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const ApiMethodEntry* GetAPITable()
{
    return gTable;
}
__attribute__((visibility("default"))) const ApiCheckEntry* GetAPICheckTable()
{
    return gCheckTable;
}
}
