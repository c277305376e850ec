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
    // Supplementary groups, looked up once when the configuration is read:
    // the system's list when the user is in its account database, else the
    // primary group alone.
    std::vector<gid_t> groups;
    std::map<std::string, Access> access;  // share name -> level; absent: None
    // crypt(3) hash of the user's password ("$y$...", "$2b$...", "$6$..."),
    // or "" when the user cannot log in over the web.
    std::string passwordHash;
};

struct HostConfig {
    std::string source;  // the file it was read from, or "built-in demo"
    int codepage = 42;
    std::string homes;   // real directory of the home folders, or ""
    std::vector<ShareConfig> shares;
    std::vector<UserConfig> users;

    const ShareConfig* FindShare(const std::string& name) const;
    const UserConfig* FindUser(const std::string& name) const;
};

// A configuration that cannot be used; what() names the file and the fault.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

HostConfig LoadHostConfig(const std::string& file);
HostConfig ParseHostConfig(const std::string& text, const std::string& source);

// The built-in demo: share "photo" (indexed) over the demo pictures' folder,
// read-write for the account the program runs as.
HostConfig DemoHostConfig();

// The configuration every service of this process answers from.
void InstallHostConfig(HostConfig config);
// Throws std::runtime_error when none is installed.
const HostConfig& CurrentHostConfig();

}  // namespace refhost
