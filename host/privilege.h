// The host's privilege and file-share services: switching the process to a
// user, privilege questions on shared folders and path resolution.
//
// A share path is "/" + share name, optionally followed by "/" and a path
// inside the share. Every service refuses a path that does not begin with
// "/", holds a NUL byte or a "." or ".." segment, names an unknown share, or
// whose real location lies outside the share's directory.
#pragma once

#include <string>

// Privilege levels of a user on a share.
enum WEBFM_SHARE_PRIVILEGE {
    SHARE_PRIV_NONE = 0,       // no access
    SHARE_PRIV_LIST = 1,       // may list, not download
    SHARE_PRIV_RW = 2,         // may list, download and write
    SHARE_PRIV_RO = 4,         // may list and download
};

class DadizeFileShare {
public:
    DadizeFileShare();
    ~DadizeFileShare();
    DadizeFileShare(const DadizeFileShare&) = delete;
    DadizeFileShare& operator=(const DadizeFileShare&) = delete;

    // Resolves a share path for user. On success (non-zero) sharePath is "/"
    // and the share name, followed by "/" and the rest of the path when there
    // is one; location is the real directory or file the path names;
    // shareName is the share's name and shareRoot its real directory.
    int WfmFullPathGet(const char* path, std::string& sharePath, std::string& location,
                       std::string& shareName, std::string& shareRoot, std::string user);

    // Non-zero when location is the home folder of the logged-in user (the
    // process's effective user), or of userName when it is not null.
    int IsDirUserHome(const std::string& location, const char* userName);

    // 0 on success with *privilege set to the user's level on the share that
    // holds path; *isHome is set to 1 when path lies in the user's home.
    int WfmLibGetPrivilege(const char* path, const char* user, const char* sessionId,
                           WEBFM_SHARE_PRIVILEGE* privilege, int* isHome);
};

namespace VORNAPrivilege {

class PrivilegeUtil {
public:
    // Switches the process's effective group, supplementary groups and
    // effective user to userName's. withGroups false leaves the
    // supplementary groups alone. Throws std::runtime_error when the switch
    // cannot be made: a request must never go on under the wrong identity.
    static void SetEUGID(const std::string& userName, bool withGroups);
};

class FileAccessor {
public:
    FileAccessor();
    virtual ~FileAccessor();
    FileAccessor(const FileAccessor&) = delete;
    FileAccessor& operator=(const FileAccessor&) = delete;

    // The file-system path that share path `path` names for user, or "".
    std::string GetFullPath(const std::string& path, const std::string& user);

    bool HasShareDownloadPrivilege(const std::string& path, const std::string& user,
                                   const std::string& sessionId);
    int HasShareListPrivilege(const std::string& path, const std::string& user,
                              const std::string& sessionId);

private:
    DadizeFileShare share_;
};

}  // namespace VORNAPrivilege
