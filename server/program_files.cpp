/*
 * Detects that a file this process has mapped is no longer the one at its path, and can execute
 * the program anew. ReplacedRunningFile gathers the paths that count (program, host library
 * folder, modules), then walks the kernel's list of mappings and compares each with the disk.
 * RunProgramAgain relies on ProgramPath giving the plain path, so that whatever file now lies
 * there is started.
 */
#include "server/program_files.h"

#include "refhost/startup/host_startup.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace webapid {

namespace {

const char kDeleted[] = " (deleted)";

// Cuts the kernel's marker off: "/opt/x (deleted)" becomes "/opt/x". A path that is nothing but
// the marker stays as it is.
std::string WithoutDeleted(std::string path)
{
    const std::string suffix = kDeleted;
    if (path.size() > suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        path.erase(path.size() - suffix.size());
    }
    return path;
}

std::string FolderOf(const std::string& path)
{
    // "/opt/lib/x.so" gives "/opt/lib"; a file directly under the root and a name without a slash
    // both give "".
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The folder of the host library this process has loaded.
std::string HostLibraryFolder()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&refhost::StartHost), &info) == 0 ||
        info.dli_fname == nullptr) {
        return "";
    }
    char resolved[4096];
    // Links are resolved because the mappings list real paths; an unresolved folder would match
    // none of them.
    if (realpath(info.dli_fname, resolved) == nullptr) {
        return FolderOf(info.dli_fname);
    }
    return FolderOf(resolved);
}

}  // namespace

std::string ProgramPath()
{
    char path[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? WithoutDeleted(std::string(path, static_cast<std::size_t>(length)))
                      : "vorna-webapid";
}

std::string ReplacedRunningFile(const std::vector<std::string>& modules)
{
    const std::string program = ProgramPath();
    const std::string libraries = HostLibraryFolder();
    std::vector<std::string> ours;
    for (const std::string& module : modules) {
        char resolved[4096];
        // A module whose path no longer resolves, for instance because it was removed, is still
        // looked for under the path as given.
        ours.push_back(realpath(module.c_str(), resolved) != nullptr ? resolved : module);
    }
    // Each mapping: "address perms offset dev inode path"; a file that was
    // replaced or removed is marked " (deleted)", and one replaced in place
    // has another inode at its path.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string address, perms, offset, device, path;
        unsigned long long inode = 0;
        // Inode 0 means no file is behind the mapping, as with the heap or the stack.
        if (!(fields >> address >> perms >> offset >> device >> inode) || inode == 0) {
            continue;
        }
        // Read to the end of the line, since a path may contain spaces; ws skips the padding
        // before it.
        std::getline(fields >> std::ws, path);
        const std::string file = WithoutDeleted(path);
        // The test for an empty folder matters: FolderOf gives "" for files directly under the
        // root too, and they would all count as host libraries.
        const bool isOurs = file == program || (!libraries.empty() && FolderOf(file) == libraries) ||
                            std::find(ours.begin(), ours.end(), file) != ours.end();
        if (!isOurs) {
            continue;
        }
        struct stat now {};
        // The order counts: a stripped marker settles it without a stat, and the inode is read
        // only after stat has filled it. A mapping with inode 812 whose path now has inode 977 is
        // reported.
        if (file != path || stat(file.c_str(), &now) != 0 ||
            static_cast<unsigned long long>(now.st_ino) != inode) {
            return file;
        }
    }
    return "";
}

void RunProgramAgain(char** argv)
{
    const std::string program = ProgramPath();
    // On success the process id stays the same and nothing after this call runs. argv must end
    // with a null pointer.
    execv(program.c_str(), argv);
}

}  // namespace webapid
