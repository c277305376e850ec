// Test support: a temporary folder, the reference host started in this
// process with a given configuration and the real module loaded into it,
// and a runner for the command-line host.
#pragma once

#include "host/webapi.h"

#include <json/value.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace refhost {
class CallPool;
class LoadedModule;
}

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
// Its path is real (symbolic links resolved), so it can be a share's path.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path() + "/" + relative.
    std::string operator/(const std::string& relative) const;
    // Creates relative (and its parents) as a directory; returns its path.
    std::string MakeDir(const std::string& relative) const;
    // Writes bytes to relative, creating parent directories; returns its path.
    std::string WriteFile(const std::string& relative, const std::string& bytes) const;

private:
    std::string path_;
};

// Hex text of bytes, as clients send "path" and "share".
std::string Hex(const std::string& bytes);

// A configuration user entry that runs as this process's own real user and
// group, so that switching to it works with or without root.
// access: {"share": "rw" | "ro" | "list", ...}.
Json::Value SelfUser(const std::string& name, const Json::Value& access);

// A configuration user entry that runs with the given ids (only root can
// switch to ids that are not its own).
Json::Value UserWithIds(const std::string& name, uid_t uid, gid_t gid, const Json::Value& access);

// A configuration share entry.
Json::Value Share(const std::string& name, const std::string& path, bool indexed = false);

// The reference host with config installed and the module at
// ZUVAV_MODULE_PATH loaded; the module is unloaded when this goes away.
// The effective ids found on construction are put back on destruction,
// since every call switches the process to its user.
class ModuleHost {
public:
    explicit ModuleHost(const Json::Value& config);
    ~ModuleHost();
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    // One call of "VORNA.Core.ZuvavAzoduz" version 1, through check and
    // handler as the host dispatches it.
    VORNA::APIResponse Call(const std::string& method, const Json::Value& params,
                            const std::string& user, const std::string& session = "test-session");

    const refhost::LoadedModule& Module() const { return *module_; }

private:
    uid_t euid_;
    gid_t egid_;
    std::vector<gid_t> groups_;
    std::unique_ptr<refhost::LoadedModule> module_;
};

// The pool of this test program's call processes, as a serving loop owns
// one: made on first use, its processes ended when the program ends.
refhost::CallPool& TestCallPool();

struct ProgramResult {
    int exitStatus = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs program with args (argv[0] is program), standard input from
// /dev/null, environment as given (NAME=value; empty: this process's).
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});

// The command-line host at ZUVAV_WEBAPI_PATH.
ProgramResult RunWebapi(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {});

// Parses JSON text; a parse failure fails the calling test's assertion via
// the returned flag.
bool ParseJson(const std::string& text, Json::Value& out);

}  // namespace testsupport
