/*
 * Judges from owner, group and mode bits which folders a given uid could pass, without switching
 * identity. Permits decides for one stat result. MaySearchDown applies it folder by folder below a
 * share's root and refuses links, while FirstStop starts at / and uses plain stat, so it follows
 * them. UnreachableShares turns what FirstStop finds into report lines.
 */
#include "refhost/shares/share_reach.h"

#include "refhost/shares/open_without_links.h"
#include "refhost/unique_fd.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace refhost {

namespace {

// The first folder from / down to and including dir that the user may not
// search, and why; "" when there is none.
std::string FirstStop(const UserConfig& user, const std::vector<gid_t>& groups,
                      const std::string& dir)
{
    // For "/srv/photo", end goes 0, 4, npos, which checks "/", "/srv" and then the whole path.
    std::string::size_type end = 0;
    for (;;) {
        const std::string folder = end == 0 ? "/" : dir.substr(0, end);
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0) {
            return folder + " (" + std::strerror(errno) + ")";
        }
        if (!Permits(info, user.uid, groups, 1)) {
            return folder + " (no search permission)";
        }
        if (end == std::string::npos || end >= dir.size()) {
            return "";
        }
        end = dir.find('/', end + 1);
    }
}

}  // namespace

bool Permits(const struct stat& info, uid_t uid, const std::vector<gid_t>& groups, unsigned bit)
{
    const unsigned mode = info.st_mode;
    // The first class that matches decides alone: with mode 0604 a member of the file's group is
    // refused read although others have it. Uid 0 gets no exemption here, so a caller wanting one
    // must test for it first.
    if (info.st_uid == uid) {
        return ((mode >> 6) & bit) != 0;
    }
    // Needs groups in ascending order; in an unsorted list a real membership can be missed.
    if (std::binary_search(groups.begin(), groups.end(), info.st_gid)) {
        return ((mode >> 3) & bit) != 0;
    }
    return (mode & bit) != 0;
}

bool StatWithoutLinks(const std::string& path, struct stat& info)
{
    // O_PATH needs no read permission on the target itself, yet still gives a descriptor that
    // fstat accepts.
    const UniqueFd fd(OpenWithoutLinks(AT_FDCWD, path, O_PATH));
    return fd && fstat(fd.Get(), &info) == 0;
}

bool MaySearchDown(uid_t uid, const std::vector<gid_t>& groups, const std::string& root,
                   const std::string& folder, struct stat& info)
{
    std::string::size_type end = root.size();
    for (;;) {
        if (!StatWithoutLinks(folder.substr(0, end == 0 ? 1 : end), info) ||
            !Permits(info, uid, groups, 1)) {
            return false;
        }
        if (end >= folder.size()) {
            return true;
        }
        // find gives npos after the last slash, and min turns that into the full length so that
        // folder itself is checked last. Root "/srv/photo" with folder "/srv/photo/a/b" runs
        // through 10, 12 and 14.
        end = std::min(folder.find('/', end + 1), folder.size());
    }
}

std::vector<std::string> UnreachableShares(const HostConfig& config)
{
    std::vector<std::string> lines;
    for (const ShareConfig& share : config.shares) {
        for (const UserConfig& user : config.users) {
            const auto level = user.access.find(share.name);
            if (user.uid == 0 || level == user.access.end() || level->second == Access::None) {
                continue;
            }
            const std::string stop = FirstStop(user, UserGroups(user), share.path);
            if (!stop.empty()) {
                lines.push_back("share \"" + share.name + "\" is out of reach of user " +
                                user.name + " (uid " + std::to_string(user.uid) +
                                "): on the way to " + share.path + " the folder " + stop +
                                " stops them");
            }
        }
    }
    return lines;
}

}  // namespace refhost
