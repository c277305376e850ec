// The privilege questions of the module, answered from share-path
// resolution. Privilege values: 0 none, 1 list only, 2 read-write,
// 4 read-only (host/privilege.h). The home folder is read-write for its user.
#include "host/privilege.h"

#include "refhost/config/host_config.h"
#include "refhost/identity/identity.h"
#include "refhost/shares/share_paths.h"
#include "refhost/shares/share_reach.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace {

WEBFM_SHARE_PRIVILEGE ToPrivilege(refhost::Access access)
{
    switch (access) {
    case refhost::Access::List:
        return SHARE_PRIV_LIST;
    case refhost::Access::ReadOnly:
        return SHARE_PRIV_RO;
    case refhost::Access::ReadWrite:
        return SHARE_PRIV_RW;
    case refhost::Access::None:
        break;
    }
    return SHARE_PRIV_NONE;
}

// Resolution for someone who has some access there; a share the user may not
// even list is refused like an unknown one.
std::optional<refhost::ResolvedPath> ResolveAccessible(const std::string& path, const std::string& user)
{
    std::optional<refhost::ResolvedPath> resolved = refhost::ResolveSharePath(path, user);
    if (resolved && resolved->access == refhost::Access::None) {
        return std::nullopt;
    }
    return resolved;
}

// Whether the user may read file (real, inside the share's real directory
// root) under POSIX rights: search on every folder from root down to the
// file's, read on the file. Answered from the user's ids, whoever the
// process is at the moment.
bool MayRead(const refhost::UserConfig& user, const std::string& root, const std::string& file)
{
    if (user.uid == 0) {
        return true;
    }
    const std::vector<gid_t> groups = refhost::UserGroups(user);
    struct stat info {};
    const std::string::size_type slash = file.rfind('/');
    if (file.size() > root.size() && slash != std::string::npos && slash >= root.size() &&
        !refhost::MaySearchDown(user.uid, groups, root, slash == 0 ? "/" : file.substr(0, slash), info)) {
        return false;
    }
    return refhost::StatWithoutLinks(file, info) && refhost::Permits(info, user.uid, groups, 4);
}

}  // namespace

DadizeFileShare::DadizeFileShare() = default;
DadizeFileShare::~DadizeFileShare() = default;

int DadizeFileShare::WfmFullPathGet(const char* path, std::string& sharePath, std::string& location,
                                    std::string& shareName, std::string& shareRoot, std::string user)
{
    if (path == nullptr) {
        return 0;
    }
    const std::optional<refhost::ResolvedPath> resolved = ResolveAccessible(path, user);
    if (!resolved) {
        return 0;
    }
    sharePath = resolved->sharePath;
    location = resolved->realPath;
    shareName = resolved->shareName;
    shareRoot = resolved->shareRoot;
    return 1;
}

int DadizeFileShare::IsDirUserHome(const std::string& location, const char* userName)
{
    const refhost::HostConfig& config = refhost::CurrentHostConfig();
    const std::string name = userName != nullptr ? userName : refhost::CurrentSwitchedUser();
    if (config.homes.empty() || config.FindUser(name) == nullptr || location.empty()) {
        return 0;
    }
    const std::optional<std::string> home = refhost::RealPath(config.homes + "/" + name);
    const std::optional<std::string> real = refhost::RealPath(location);
    return home && real && *home == *real ? 1 : 0;
}

int DadizeFileShare::WfmLibGetPrivilege(const char* path, const char* user, const char* /*sessionId*/,
                                        WEBFM_SHARE_PRIVILEGE* privilege, int* isHome)
{
    if (path == nullptr || user == nullptr || privilege == nullptr || isHome == nullptr) {
        return -1;
    }
    const std::optional<refhost::ResolvedPath> resolved = refhost::ResolveSharePath(path, user);
    if (!resolved) {
        return -1;
    }
    *privilege = ToPrivilege(resolved->access);
    *isHome = resolved->inHome ? 1 : 0;
    return 0;
}

namespace VORNAPrivilege {

FileAccessor::FileAccessor() = default;
FileAccessor::~FileAccessor() = default;

std::string FileAccessor::GetFullPath(const std::string& path, const std::string& user)
{
    const std::optional<refhost::ResolvedPath> resolved = ResolveAccessible(path, user);
    return resolved ? resolved->realPath : std::string();
}

bool FileAccessor::HasShareDownloadPrivilege(const std::string& path, const std::string& user,
                                             const std::string& /*sessionId*/)
{
    const std::optional<refhost::ResolvedPath> resolved = refhost::ResolveSharePath(path, user);
    if (!resolved || (resolved->access != refhost::Access::ReadOnly &&
                      resolved->access != refhost::Access::ReadWrite)) {
        return false;
    }
    // The share's level is not enough: the file must be the user's to read.
    const refhost::UserConfig* account = refhost::CurrentHostConfig().FindUser(user);
    return account != nullptr && MayRead(*account, resolved->shareRoot, resolved->realPath);
}

int FileAccessor::HasShareListPrivilege(const std::string& path, const std::string& user,
                                        const std::string& /*sessionId*/)
{
    return ResolveAccessible(path, user) ? 1 : 0;
}

}  // namespace VORNAPrivilege
