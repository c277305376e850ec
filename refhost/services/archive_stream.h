// The ZIP of the archive service, written by the asking process as it is
// sent: every entry stored as it is (pictures do not compress), ZIP64 where
// sizes or offsets pass 4 GiB, one file open at a time and no more of it in
// memory than one read. The files come from an opener that the asking
// process gives (the web server: a contained download call of the user's),
// so nothing is read here that the user could not download.
#pragma once

#include "refhost/unique_fd.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace refhost {

// Opens one file of the archive by its share path ("/photo/a.jpg"); an
// invalid descriptor when the user may not have it (any more).
using ArchiveFileOpener = std::function<UniqueFd(const std::string& sharePath)>;

// Takes the next bytes of the archive; false when they cannot be delivered
// (the client went away or stopped reading), which ends the archive.
using ArchiveSink = std::function<bool(const char* data, std::size_t size)>;

// The names of the entries for these share paths: each path below the
// deepest folder they all lie in, every segment made safe (no empty, "." or
// ".." segment, no control character or backslash, valid UTF-8), a name
// that occurs twice numbered ("a (2).jpg").
std::vector<std::string> ArchiveEntryNames(const std::vector<std::string>& sharePaths);

class ArchiveStream {
public:
    // readSeconds: the longest one read of a file may take; a slower one
    // ends the archive, as it ends a file answer.
    ArchiveStream(std::vector<std::string> sharePaths, ArchiveFileOpener open, double readSeconds);

    // Writes the whole archive into sink. False when a file could not be
    // opened or read whole, or the sink failed: the archive then ends where
    // it was, without its central directory, so that no reader takes it for
    // whole (logged, naming the file).
    bool WriteTo(const ArchiveSink& sink) const;

private:
    std::vector<std::string> paths_;
    std::vector<std::string> names_;
    ArchiveFileOpener open_;
    double readSeconds_;
};

}  // namespace refhost
