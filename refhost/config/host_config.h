// The reference host's configuration: code page, home folders, shares and
// users with their access levels, read from one JSON file.
#pragma once

#include <sys/types.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

// A user's access to a share. "list" may list only; "ro" may also
// download; "rw" may also write.
enum class Access { None, List, ReadOnly, ReadWrite };

struct ShareConfig {
    std::string name;
    std::string path;  // the share's real directory: absolute, symbolic links resolved
    bool indexed = false;
};

struct UserConfig {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    // Supplementary groups as the configuration lists them; empty: the
    // groups of the account that has this uid (UserGroups).
    std::vector<gid_t> groups;
    std::map<std::string, Access> access;  // share name -> level; absent: None
    // crypt(3) hash of the user's password ("$y$...", "$2b$...", "$6$..."),
    // or "" when the user cannot log in over the web.
    std::string passwordHash;
};

// The limits of one contained call process.
struct CallLimits {
    unsigned cpuSeconds = 2;                   // CPU time, then SIGXCPU (and SIGKILL a second later)
    unsigned long long addressSpaceMiB = 1024;  // address space of the call process
    bool coreDumps = false;                    // whether a crashing call may dump core
    double wallSeconds = 5;                    // wall-clock time, then the call is killed
};

// The thumbnail service's cache: a folder only the host's account may enter
// (made when missing), the most bytes its entries may hold, and the free
// space of its file system that it never writes into.
struct ThumbnailCacheConfig {
    std::string folder;                          // absolute; "": nothing is cached
    unsigned long long maxBytes = 256ull << 20;  // 0: nothing is cached
    // The free bytes left alone; -1: the larger of 5 % of the file system
    // and 512 MiB.
    long long reserveBytes = -1;
};

// A method that runs with the means to regain root; every other method
// runs with all of its ids dropped to the login user's.
struct MethodName {
    std::string api;
    int version = 0;
    std::string method;
};

// The metadata index of the indexed shares: where its database lives, and
// how the indexer reads and follows the shares.
struct IndexConfig {
    std::string database;         // absolute path of the database; "": no index
    uid_t readerUid = 65534;      // the identity the pictures are read under
    gid_t readerGid = 65534;
    unsigned readers = 0;         // reading processes side by side; 0: one per core
    double fullPassHours = 24;    // a stat pass over every share this often
    bool followEvents = true;     // whether file-system events are followed
};

struct HostConfig {
    std::string source;  // the file it was read from, or "built-in demo"
    int codepage = 42;
    std::string homes;   // real directory of the home folders, or ""
    std::vector<ShareConfig> shares;
    std::vector<UserConfig> users;
    CallLimits callLimits;
    // Whether the calls of methods that need no root are served by the
    // user's kept call process rather than by one process per call.
    bool keepCallProcesses = true;
    // How long a kept call process may wait for its user's next call before
    // it is ended (and made anew on that call).
    double callProcessIdleSeconds = 600;
    std::vector<MethodName> rootMethods{{"VORNA.Core.ZuvavAzoduz", 1, "list"}};
    // The most memory the spare call process of those methods makes ready
    // (faults in) while it waits, sized by what the calls before it used;
    // 0: none.
    unsigned long long spareCallMemoryMiB = 64;
    ThumbnailCacheConfig thumbnailCache;
    IndexConfig index;

    const ShareConfig* FindShare(const std::string& name) const;
    const UserConfig* FindUser(const std::string& name) const;
    // Whether rootMethods names the method (contain/call_policy.h says
    // which calls may regain root).
    bool MayRegainRoot(const std::string& api, int version, const std::string& method) const;
};

// The user's supplementary groups, sorted: the configured list with the
// primary group, or else the groups of the account database's account with
// the user's uid (never an account that merely shares the name), or else the
// primary group alone. Looked up when first needed and kept until another
// configuration is installed.
std::vector<gid_t> UserGroups(const UserConfig& user);

// A configuration that cannot be used; what() names the file and the fault.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

HostConfig LoadHostConfig(const std::string& file);
HostConfig ParseHostConfig(const std::string& text, const std::string& source);

// The built-in demo: share "photo" (indexed) over folder/photo, the demo
// pictures' folder, read-write for the account the program runs as.
HostConfig DemoHostConfig(const std::string& folder);

// The configuration every service of this process answers from.
void InstallHostConfig(HostConfig config);
// Counts the configurations installed so far.
unsigned long long HostConfigGeneration();
// Throws std::runtime_error when none is installed.
const HostConfig& CurrentHostConfig();

}  // namespace refhost
