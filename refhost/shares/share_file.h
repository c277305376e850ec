// Opening one file inside a share for a call that answers with its bytes
// (the download and preview services). Everything here runs under the login
// user's identity: the user's own POSIX rights decide, besides the share's
// access level.
#pragma once

#include "refhost/unique_fd.h"

#include "host/webapi.h"

#include <json/value.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace refhost {

// Error codes shared by the services that answer with a file.
enum ShareFileError {
    kShareFileUnreadable = 100,  // the file could not be read
    kShareFileNoRight = 105,     // no download right, or the path cannot be resolved
    kShareFileBadPath = 120,     // "path" missing, not a text, or empty
    kShareFileBadParameter = 400,  // another parameter of the service is not one it takes
    kShareFileNotRegular = 410,  // not a regular file, or not a picture the service reads
};

struct ShareFile {
    int error = 0;        // 0, or one of ShareFileError
    UniqueFd fd;          // open read-only, a regular file
    struct stat st {};    // of fd
    std::string name;     // last segment of the share path
    std::string realPath; // the resolved location (for log lines)
};

// Reads the call's hex "path", switches to the login user, checks the
// download right and opens the resolved file without following any symbolic
// link (the resolved path has none, so one swapped in since resolution makes
// the open fail), without blocking, and only when it is a regular file.
ShareFile OpenShareFile(const VORNA::APIRequest& request);

// The same for a share path already decoded, on behalf of user: the one
// download right that the services answering with a file and the search
// (for every picture it answers) judge by.
ShareFile OpenSharePath(const std::string& path, const std::string& user,
                        const std::string& sessionId);

// The download right on many files of one folder, for a search that
// answers them: what OpenSharePath judges of the folder (the share's level,
// no link on the way, search on every folder from the share's directory
// down to it) is judged once, as the user, when this is made; each file is
// then judged by what is left (opened in the folder as the user without
// following a link, a regular file the user may read). Passes may say no
// where OpenSharePath says yes (a name that is a link kept inside the
// share), never the other way round: a caller asks OpenSharePath then.
class ShareFolderFiles {
public:
    // folderPath is a share path ("/photo/a"). Throws as OpenSharePath does
    // when the user's identity cannot be taken.
    ShareFolderFiles(const std::string& folderPath, const std::string& user);

    bool Passes(const std::string& name) const;

private:
    UniqueFd folder_;  // open when the folder passed
    uid_t uid_ = 0;
    std::vector<gid_t> groups_;
};

// Answers kShareFileBadParameter with the payload that names the parameter.
void SetBadParameter(VORNA::APIResponse& response, const char* name);

// The MIME type of the file's bytes, read from fd at offset 0 (the name is
// never looked at): the picture formats a browser shows by their own type,
// TIFF and the TIFF-based RAW formats as image/tiff, other RAW formats and
// everything else as application/octet-stream.
std::string ContentTypeOf(int fd);

// A file name without its extension, for the name of what is made of it
// ("a.nef" -> "a"; a name that starts with its only dot is kept whole).
std::string StemOf(const std::string& name);

// A validator that changes whenever the file is replaced or modified: it
// holds the change time, which a user cannot set back as the modification
// time can be.
std::string EntityTag(const struct stat& st, const std::string& variant = "");

// The reply data of a file answer: the server streams the descriptor the call
// passed and takes its headers from these members.
Json::Value FileAnswer(const std::string& contentType, const std::string& fileName,
                       long long size, const std::string& etag, long long mtime);

}  // namespace refhost
