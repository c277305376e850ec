// Resolution of share paths ("/" + share name [+ "/" + path inside it]) to
// real locations, for a given user. A path from a client is outside input:
// resolution refuses anything that does not begin with "/", holds a NUL
// byte or a "." or ".." segment, names an unknown share, or whose real
// location, symbolic links resolved, lies outside the share's directory.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/real_path.h"

#include <optional>
#include <string>

namespace refhost {

struct ResolvedPath {
    std::string shareName;  // "home" for the user's home folder
    std::string sharePath;  // "/" + share name [+ "/" + rest], as the client named it
    std::string shareRoot;  // real directory of the share (or of the home folder)
    std::string relative;   // the path below shareRoot as the client named it, "" for the root
    std::string realPath;   // real location, symbolic links resolved; it exists
    bool inHome = false;    // inside the user's home folder
    Access access = Access::None;  // the user's level there
};

// Whether real path real is root itself or lies below it.
bool IsInside(const std::string& real, const std::string& root);

// The share that path names and the path below its directory, checked on
// the text alone: realPath stays empty and nothing below the share's
// directory is looked at. For callers that walk the folder themselves, one
// component at a time from the share's directory. Nothing when the path is
// refused or the user unknown.
std::optional<ResolvedPath> LocateSharePath(const std::string& path, const std::string& user);

// The resolved location, or nothing when the path is refused or does not
// exist. An unknown user is refused.
std::optional<ResolvedPath> ResolveSharePath(const std::string& path, const std::string& user);

}  // namespace refhost
