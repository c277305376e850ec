/*
 * Turns share paths into unique entry names and streams the files under them as a ZIP. The
 * constructor settles the names once, so that names_[i] belongs to paths_[i]. WriteTo then opens,
 * checks and copies one file after another through libarchive, whose output comes back through
 * Deliver to the sink. A WriteState shared by WriteTo and Deliver carries failure between them:
 * once it is set, nothing more reaches the sink.
 */
#include "refhost/services/archive_stream.h"

#include "refhost/log_line.h"
#include "refhost/text/utf8.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <utility>

namespace refhost {

namespace {

// Empty pieces are dropped, so "/photo//a.jpg" gives "photo" and "a.jpg", and "/" gives an empty
// list.
std::vector<std::string> Segments(const std::string& path)
{
    std::vector<std::string> segments;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        const std::string::size_type slash = path.find('/', start);
        const std::string::size_type end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            segments.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return segments;
}

// One segment as it may stand in an entry's name: bytes that are not valid
// UTF-8, control characters and backslashes (a separator to some readers)
// become "_"; "." and ".." become "_" too.
std::string SafeSegment(const std::string& segment)
{
    if (segment == "." || segment == "..") {
        return "_";
    }
    std::string safe;
    std::size_t at = 0;
    while (at < segment.size()) {
        const Utf8Step step = NextUtf8(reinterpret_cast<const unsigned char*>(segment.data()) + at,
                                       segment.size() - at);
        const unsigned char first = static_cast<unsigned char>(segment[at]);
        const bool control = step.length == 1 && (first < 0x20 || first == 0x7f || first == '\\');
        // U+0080 to U+009F, the second set of control characters.
        const bool control2 = step.length == 2 && first == 0xc2 &&
                              static_cast<unsigned char>(segment[at + 1]) < 0xa0;
        if (!step.valid || control || control2) {
            safe += '_';
        } else {
            safe.append(segment, at, step.length);
        }
        // Relies on NextUtf8 giving a length of at least 1 for invalid bytes too, or the loop
        // would not end.
        at += step.length;
    }
    return safe;
}

// "a.jpg" numbered n: "a (n).jpg".
std::string Numbered(const std::string& name, int n)
{
    const std::string::size_type slash = name.rfind('/');
    const std::string::size_type dot = name.rfind('.');
    // A dot counts only inside the last segment and not as its first character: "v1.2/readme"
    // becomes "v1.2/readme (2)", and ".x" becomes ".x (2)".
    const bool hasExtension = dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
    const std::string::size_type cut = hasExtension ? dot : name.size();
    return name.substr(0, cut) + " (" + std::to_string(n) + ")" + name.substr(cut);
}

struct WriteState {
    const ArchiveSink* sink = nullptr;
    bool failed = false;
};

// libarchive's output: every piece goes to the sink at once. After a failure
// nothing more is delivered, so that the close libarchive may still make
// writes no central directory after an entry cut short.
la_ssize_t Deliver(struct archive* /*archive*/, void* context, const void* data, size_t size)
{
    WriteState& state = *static_cast<WriteState*>(context);
    // The order matters: after a failure the sink is not called again.
    if (state.failed || !(*state.sink)(static_cast<const char*>(data), size)) {
        state.failed = true;
        return -1;
    }
    return static_cast<la_ssize_t>(size);
}

using ArchiveWriter = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using ArchiveEntry = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

const std::size_t kReadSize = 256 * 1024;

}  // namespace

std::vector<std::string> ArchiveEntryNames(const std::vector<std::string>& sharePaths)
{
    std::vector<std::vector<std::string>> split;
    split.reserve(sharePaths.size());
    for (const std::string& path : sharePaths) {
        split.push_back(Segments(path));
    }
    // The folders every path lies in, so that a selection of one folder
    // unpacks as its pictures, not as the share's whole path.
    std::size_t common = split.empty() ? 0 : split.front().size();
    for (const std::vector<std::string>& segments : split) {
        // The last segment is kept out of the common part, so a file always keeps its own name.
        // For "/photo/trip/a.jpg" and "/photo/b.jpg" common goes from 3 to 2 to 1, which leaves
        // "trip/a.jpg" and "b.jpg".
        common = std::min(common, segments.empty() ? 0 : segments.size() - 1);
        for (std::size_t i = 0; i < common; ++i) {
            if (segments[i] != split.front()[i]) {
                common = i;
                break;
            }
        }
    }
    std::vector<std::string> names;
    names.reserve(split.size());
    std::set<std::string> taken;
    for (const std::vector<std::string>& segments : split) {
        std::string name;
        for (std::size_t i = common; i < segments.size(); ++i) {
            name += (name.empty() ? "" : "/") + SafeSegment(segments[i]);
        }
        // Reached by a path without segments, such as "/".
        if (name.empty()) {
            name = "_";
        }
        std::string unique = name;
        // The insert both tests a name and reserves it. Numbers are added to the first form, not
        // to the last try, and a numbered name may itself be taken: "a.jpg", "a.jpg", "a (2).jpg"
        // become "a.jpg", "a (2).jpg", "a (2) (2).jpg".
        for (int n = 2; !taken.insert(unique).second; ++n) {
            unique = Numbered(name, n);
        }
        names.push_back(unique);
    }
    return names;
}

// names_ is computed from paths_, so paths_ must stay declared before it: members are initialised
// in declaration order, whatever order is written here.
ArchiveStream::ArchiveStream(std::vector<std::string> sharePaths, ArchiveFileOpener open,
                             double readSeconds)
    : paths_(std::move(sharePaths)), names_(ArchiveEntryNames(paths_)), open_(std::move(open)),
      readSeconds_(readSeconds)
{
}

bool ArchiveStream::WriteTo(const ArchiveSink& sink) const
{
    // Declared before the writer so that it outlives it: freeing an unclosed writer closes it,
    // which can still call Deliver with this state. That is why failed is set before each early
    // return.
    WriteState state;
    state.sink = &sink;
    ArchiveWriter writer(archive_write_new(), archive_write_free);
    // With a block size of 0 libarchive passes its output on without gathering it into blocks.
    if (!writer || archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_options(writer.get(), "zip:compression=store") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(writer.get(), 0) != ARCHIVE_OK ||
        archive_write_open2(writer.get(), &state, nullptr, Deliver, nullptr, nullptr) != ARCHIVE_OK) {
        LOG_LINE(LOG_ERR, "cannot start an archive: %s",
                 writer ? archive_error_string(writer.get()) : "no memory");
        state.failed = true;
        return false;
    }
    std::vector<char> buffer(kReadSize);
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        const std::string& path = paths_[i];
        const UniqueFd file = open_(path);
        struct stat st {};
        // The size and type come from the open descriptor, so they describe the very file that is
        // read below.
        if (!file || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            LOG_LINE(LOG_ERR, "an archive ended before %s: it can no longer be opened", path.c_str());
            state.failed = true;
            return false;
        }
        ArchiveEntry entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname_utf8(entry.get(), names_[i].c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), st.st_size);
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            // When Deliver has failed, the sink is the cause and not this file, so nothing is
            // logged.
            if (!state.failed) {
                LOG_LINE(LOG_ERR, "an archive ended at %s: %s", path.c_str(),
                         archive_error_string(writer.get()));
            }
            state.failed = true;
            return false;
        }
        // Read at offsets of its own and never beyond the size the entry
        // states, as a file answer is.
        long long left = static_cast<long long>(st.st_size);
        off_t at = 0;
        while (left > 0) {
            const auto start = std::chrono::steady_clock::now();
            const ssize_t got = pread(file.Get(), buffer.data(),
                                      static_cast<std::size_t>(std::min<long long>(left, kReadSize)), at);
            // The time is taken once pread has returned, so this judges a finished read and does
            // not interrupt one; the bytes of a read that was too slow are not written.
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
                readSeconds_) {
                LOG_LINE(LOG_ERR, "an archive ended in %s: a read took longer than %f s",
                         path.c_str(), readSeconds_);
                state.failed = true;
                return false;
            }
            // Neither at nor left has moved, so the same range is read again.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // Shorter than it was: the entry would be cut, so the
                // archive ends here.
                LOG_LINE(LOG_ERR, "an archive ended in %s: the file ended %lld bytes early",
                         path.c_str(), left);
                state.failed = true;
                return false;
            }
            // A short count is a failure too, since the entry would then hold fewer bytes than its
            // header states.
            if (archive_write_data(writer.get(), buffer.data(), static_cast<std::size_t>(got)) != got) {
                state.failed = true;
                return false;
            }
            at += got;
            left -= got;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK || state.failed) {
            state.failed = true;
            return false;
        }
    }
    // Closing writes the central directory through the sink, so success is known only after it;
    // leaving it to the writer's release would lose the result.
    return archive_write_close(writer.get()) == ARCHIVE_OK && !state.failed;
}

}  // namespace refhost
