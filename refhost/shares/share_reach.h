// Whether users can reach files under POSIX rights, judged from their ids
// and groups rather than from the process's own.
#pragma once

#include "refhost/config/host_config.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace refhost {

// Whether POSIX rights grant the user the permission bit (4 read, 1 search)
// on what info describes: the owner's bits for the owner, the group's for a
// member of groups (sorted), the others' for everyone else.
bool Permits(const struct stat& info, uid_t uid, const std::vector<gid_t>& groups, unsigned bit);

// What path names, looked at without following a link: a link anywhere on
// the way fails it.
bool StatWithoutLinks(const std::string& path, struct stat& info);

// Whether POSIX rights let the user search every folder from root down to
// folder, both included (real paths, folder at or below root), each looked
// at without following a link; info is then folder's own.
bool MaySearchDown(uid_t uid, const std::vector<gid_t>& groups, const std::string& root,
                   const std::string& folder, struct stat& info);

// One line for every configured share and user with access to it whom
// POSIX rights stop on the way to the share's folder: the share, the user
// and the first folder they may not search (or that is missing). Root is
// never stopped.
std::vector<std::string> UnreachableShares(const HostConfig& config);

}  // namespace refhost
