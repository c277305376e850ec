// Share-path resolution. The checks run on the text first (shape, NUL, dot
// segments, known share), then on the real location: realpath resolves every
// symbolic link and the result must still lie in the share's directory, so a
// link inside a share cannot lead a client anywhere else.
#include "refhost/shares/share_paths.h"

#include <vector>

namespace refhost {

namespace {

const char kHomeShare[] = "home";

// The segments of "/a/b/c"; nothing when the path does not begin with "/",
// holds a NUL, or has an empty, "." or ".." segment ("//" and a trailing "/"
// included: a share path has exactly one spelling).
std::optional<std::vector<std::string>> Segments(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> segments;
    std::string::size_type start = 1;
    while (true) {
        const std::string::size_type slash = path.find('/', start);
        const std::string segment =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return std::nullopt;
        }
        segments.push_back(segment);
        if (slash == std::string::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

}  // namespace

bool IsInside(const std::string& real, const std::string& root)
{
    if (real == root) {
        return true;
    }
    if (root == "/") {
        return !real.empty() && real[0] == '/';
    }
    return real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
           real[root.size()] == '/';
}

std::optional<ResolvedPath> LocateSharePath(const std::string& path, const std::string& user)
{
    const HostConfig& config = CurrentHostConfig();
    const UserConfig* account = config.FindUser(user);
    if (account == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::vector<std::string>> segments = Segments(path);
    if (!segments) {
        return std::nullopt;
    }

    ResolvedPath resolved;
    resolved.shareName = segments->front();
    resolved.sharePath = path;

    if (!config.homes.empty() && resolved.shareName == kHomeShare) {
        // A home folder may be a link: its real directory is looked up on
        // every call.
        const std::optional<std::string> home = RealPath(config.homes + "/" + account->name);
        if (!home) {
            return std::nullopt;
        }
        resolved.shareRoot = *home;
        resolved.inHome = true;
        resolved.access = Access::ReadWrite;
    } else {
        // A share's directory was resolved when the configuration was read.
        const ShareConfig* share = config.FindShare(resolved.shareName);
        if (share == nullptr) {
            return std::nullopt;
        }
        resolved.shareRoot = share->path;
        const auto level = account->access.find(share->name);
        resolved.access = level == account->access.end() ? Access::None : level->second;
    }
    for (std::size_t i = 1; i < segments->size(); ++i) {
        if (i > 1) {
            resolved.relative += '/';
        }
        resolved.relative += (*segments)[i];
    }
    return resolved;
}

std::optional<ResolvedPath> ResolveSharePath(const std::string& path, const std::string& user)
{
    std::optional<ResolvedPath> resolved = LocateSharePath(path, user);
    if (!resolved) {
        return std::nullopt;
    }
    const std::string& root = resolved->shareRoot;
    const std::optional<std::string> real =
        RealPath(resolved->relative.empty() ? root : root + "/" + resolved->relative);
    if (!real || !IsInside(*real, root)) {
        return std::nullopt;
    }
    resolved->realPath = *real;
    return resolved;
}

}  // namespace refhost
