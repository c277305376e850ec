// The host's archive service "VORNA.Vaultry.Archive" version 1, method
// "get": many files of the shares as one ZIP. Its contained call checks
// every file before anything is sent; the asking process then writes the
// archive (archive_stream.h), opening each file again through the download
// service, so that every byte goes out under the very rights of a download.
#pragma once

#include "refhost/contain/dispatch.h"

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace refhost {

extern const char kArchiveApi[];

// The most files one archive holds.
constexpr std::size_t kMostArchivePaths = 10000;

// The share paths ("/photo/a.jpg") a call's "paths" names: a JSON array of
// 1 to kMostArchivePaths non-empty hex texts, or a text holding one (as a
// form sends it). nullopt, with reason set, when it is none of these.
std::optional<std::vector<std::string>> ArchivePaths(const Json::Value& paths, std::string& reason);

// The download call that opens one file of an archive again, for the same
// user and session as the archive's own call: the file comes with exactly
// a download's rights.
CallRequest ArchiveFileCall(const std::string& sharePath, const std::string& user,
                            const std::string& sessionId);

void RegisterArchiveService();

}  // namespace refhost
