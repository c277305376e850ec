// The host's file-listing service "VORNA.Vaultry.List" version 2, method
// "list": the entries of one folder inside a share, for the user named in
// the call.
//
// The call is made by root (callers open an identity scope around it) on
// behalf of a named user, and answers only what that user may see: the user
// needs at least the "list" level of the configuration on the folder's share
// (the home folder is the user's own, read-write), and the folder is opened,
// read and its entries stat'ed under that user's whole identity (user,
// group and supplementary groups), so the system checks every step as it
// would check the user. A process that cannot take on that identity lists
// nothing.
//
// Parameters:
//   "folder_path"     share path of the folder ("/photo/sub"), required.
//   "filetype"        "file" (regular files), "dir" (folders) or "all" (both;
//                     the default).
//   "pattern"         comma-separated shell patterns, matched against the
//                     name alone without case (fnmatch with FNM_CASEFOLD, C
//                     locale: ASCII letters fold). Empty items are ignored;
//                     no item at all (missing or "") matches every name.
//                     "*" also matches a leading dot.
//   "sort_by"         "name" (as people read names: case and accents aside,
//                     numbers by value, name_order.h), "size" or "mtime"
//                     (default "name"); equal sizes or times are ordered by
//                     the names' bytes.
//   "sort_direction"  "ASC" or "DESC", in any case (default "ASC"). DESC
//                     reverses the whole order, ties included.
//   "offset"          entries to skip after sorting, integer >= 0 (default 0).
//   "limit"           most entries to return, integer >= 0. Missing: no
//                     limit, every entry from "offset" on; 0 returns none,
//                     "total" still counts them all.
//   "additional"      array of "time" and/or "size" (default none).
//
// Reply data: {"files": [{"name", "path", "isdir", "additional": {"size",
// "time": {"mtime", "atime", "ctime"}}}], "offset", "total"}. "path" is the
// entry's share path; "additional" and its members are present only as
// asked; times are seconds since the epoch; "total" counts every entry that
// passed the filters, before "offset" and "limit".
//
// Error codes of this service (null payload except for 400):
//   100  the service cannot take on the named user's identity (logged)
//   400  a bad parameter; payload {"name": PARAMETER, "reason": "required"
//        or "invalid"}
//   401  no such folder: the path is refused, does not exist, is not a
//        directory or passes through a symbolic link
//   402  the folder exists but the user cannot read it
//   403  the user is unknown or has no list right on the folder's share
//
// Resolution cannot be raced out of the share: the folder is reached from
// the share's directory one component at a time, each opened relative to
// the last without following a symbolic link, and the folder is then read
// through that very descriptor. A link swapped in for any component at any
// moment makes the call fail; it is never followed.
//
// Entries: "." and ".." are left out, and so are symbolic links (never
// followed, never listed: what they point to may be anything), pipes,
// sockets and devices. Names that are not valid UTF-8 cannot be sent or
// addressed through JSON: they are left out, with one log line per listing
// that counts them. An entry that vanishes or changes kind while the folder
// is read is skipped.
//
// The work follows the answer: the folder is read with large getdents64
// calls, and entries are filtered by name (a picture extension is one
// lookup of the lower-cased extension, as a number) and by the kind the
// directory reports before any stat. Sorted by size or time, every
// remaining entry is stat'ed once; sorted by name, only the entries of the
// answered window are, when times or sizes are asked at all. Many stats,
// and the collation keys of many names, are shared out between a few
// threads of the calling process, started and ended inside the user's
// identity scope (shared_work.h); a small folder is stat'ed and keyed by the
// calling thread alone. The window is selected (nth_element,
// then a sort of the window alone) over small indices, not over whole
// entries.
#include "refhost/services/list_service.h"

#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"
#include "refhost/identity/identity.h"
#include "refhost/shares/open_without_links.h"
#include "refhost/services/name_order.h"
#include "refhost/services/shared_work.h"
#include "refhost/shares/share_paths.h"
#include "refhost/unique_fd.h"
#include "refhost/text/utf8.h"
#include "refhost/log_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace refhost {

namespace {

const char* const kApi = "VORNA.Vaultry.List";
const int kVersion = 2;
const char* const kMethod = "list";

enum ListError {
    kListBadParameter = 400,
    kListNoSuchFolder = 401,
    kListNotReadable = 402,
    kListNoRight = 403,
};

enum class FileType { File, Dir, All };
enum class SortKey { Name, Size, Mtime };

// One item of "pattern" that is not a plain extension. Items of the form
// "*" + literal (no wildcard, ASCII only) are tested as a suffix; the rest go
// through fnmatch.
struct NamePattern {
    std::string text;
    bool suffixOnly = false;
    std::string suffix;  // lower case
};

// Extensions as ExtensionKey numbers, in an open-addressed table at most
// half full: a name's extension is found, or found missing, in a probe or
// two, with no branch on the order of keys.
class ExtensionSet {
public:
    bool Empty() const { return count_ == 0; }

    void Insert(std::uint64_t key)
    {
        if (Contains(key)) {
            return;
        }
        if (2 * (count_ + 1) > slots_.size()) {
            std::vector<std::uint64_t> old(slots_.size() < 32 ? 64 : 2 * slots_.size(), 0);
            old.swap(slots_);
            for (const std::uint64_t kept : old) {
                if (kept != 0) {
                    Place(kept);
                }
            }
        }
        Place(key);
        ++count_;
    }

    bool Contains(std::uint64_t key) const
    {
        if (slots_.empty()) {
            return false;
        }
        for (std::size_t slot = Slot(key);; slot = (slot + 1) & (slots_.size() - 1)) {
            if (slots_[slot] == key) {
                return true;
            }
            if (slots_[slot] == 0) {
                return false;
            }
        }
    }

private:
    // Multiplicative hashing: bits from the 32nd up of the product, as many
    // as the table's size (a power of two) needs.
    std::size_t Slot(std::uint64_t key) const
    {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }

    void Place(std::uint64_t key)
    {
        std::size_t slot = Slot(key);
        while (slots_[slot] != 0) {
            slot = (slot + 1) & (slots_.size() - 1);
        }
        slots_[slot] = key;
    }

    std::vector<std::uint64_t> slots_;  // 0: empty (a key holds its length)
    std::size_t count_ = 0;
};

struct ListOptions {
    std::string folderPath;
    FileType fileType = FileType::All;
    // Items "*.EXT" (EXT of at most kLongestExtension bytes, without
    // wildcard, dot or non-ASCII byte): a name matches when its own last
    // extension is one.
    ExtensionSet extensions;
    std::vector<NamePattern> patterns;  // every other item
    bool matchAll = true;               // no item at all
    SortKey sortKey = SortKey::Name;
    bool descending = false;
    std::uint64_t offset = 0;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    bool wantTime = false;
    bool wantSize = false;
};

// A parameter that cannot be used; carries what 400's payload names. Thrown
// while the parameters are read and turned into the code 400 where they are
// (ServeList); a caller's error, so it is one of std::invalid_argument.
struct BadParameter : std::invalid_argument {
    BadParameter(const char* name, const char* reason)
        : std::invalid_argument(std::string(name) + ": " + reason), name(name), reason(reason)
    {
    }
    const char* name;
    const char* reason;
};

// What a stat says about an entry, kept only for the entries that need it.
struct Facts {
    std::uint64_t size = 0;
    struct timespec mtime {};
    std::int64_t atime = 0;
    std::int64_t ctime = 0;
};

const std::uint32_t kNoFacts = std::numeric_limits<std::uint32_t>::max();

// An entry that passed the filters: its name lives in Listing::names.
struct Candidate {
    std::uint32_t nameOffset = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t facts = kNoFacts;  // index into Listing::facts
    bool isDir = false;
    bool gone = false;  // vanished or changed kind when it was stat'ed
};

struct Listing {
    std::string names;  // every candidate's name, each ended by a NUL
    std::vector<Candidate> candidates;
    std::vector<Facts> facts;
    std::vector<std::uint32_t> window;  // candidates answered, in answer order
    std::size_t notUtf8 = 0;            // matching names left out

    std::string_view Name(const Candidate& c) const
    {
        return std::string_view(names.data() + c.nameOffset, c.nameLength);
    }
    const char* CName(const Candidate& c) const { return names.data() + c.nameOffset; }
};

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(const std::string& text, const char* word)
{
    std::size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i) {
        if (AsciiLower(text[i]) != AsciiLower(word[i])) {
            return false;
        }
    }
    return i == text.size() && word[i] == '\0';
}

// The longest extension looked up as a number; a longer one is matched as
// a suffix, which for an extension without a dot is the same test.
const std::size_t kLongestExtension = 7;

// An extension of 1 to kLongestExtension bytes as one number, its length
// in the top byte and its bytes lower-cased below: a name's extension is
// looked up without building a string.
std::optional<std::uint64_t> ExtensionKey(const char* text, std::size_t size)
{
    if (size == 0 || size > kLongestExtension) {
        return std::nullopt;
    }
    std::uint64_t key = static_cast<std::uint64_t>(size) << 56;
    for (std::size_t i = 0; i < size; ++i) {
        key |= static_cast<std::uint64_t>(static_cast<unsigned char>(AsciiLower(text[i])))
               << (8 * i);
    }
    return key;
}

bool IsLiteral(const std::string& text, std::size_t from)
{
    for (std::size_t i = from; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '*' || c == '?' || c == '[' || c == '\\' || c >= 0x80) {
            return false;
        }
    }
    return true;
}

void AddPattern(ListOptions& options, const std::string& text)
{
    options.matchAll = false;
    if (text.size() > 2 && text[0] == '*' && text[1] == '.' && IsLiteral(text, 2) &&
        text.find('.', 2) == std::string::npos) {
        if (const std::optional<std::uint64_t> key = ExtensionKey(text.data() + 2, text.size() - 2)) {
            options.extensions.Insert(*key);
            return;
        }
    }
    NamePattern pattern;
    pattern.text = text;
    if (!text.empty() && text[0] == '*' && IsLiteral(text, 1)) {
        pattern.suffixOnly = true;
        for (std::size_t i = 1; i < text.size(); ++i) {
            pattern.suffix += AsciiLower(text[i]);
        }
    }
    options.patterns.push_back(std::move(pattern));
}

bool Matches(const NamePattern& pattern, const char* name, std::size_t length)
{
    if (!pattern.suffixOnly) {
        return fnmatch(pattern.text.c_str(), name, FNM_CASEFOLD) == 0;
    }
    const std::string& suffix = pattern.suffix;
    if (length < suffix.size()) {
        return false;
    }
    const char* tail = name + (length - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (AsciiLower(tail[i]) != suffix[i]) {
            return false;
        }
    }
    return true;
}

bool NameWanted(const ListOptions& options, const char* name, std::size_t length)
{
    if (options.matchAll) {
        return true;
    }
    if (!options.extensions.Empty()) {
        const void* dot = memrchr(name, '.', length);
        if (dot != nullptr) {
            const char* extension = static_cast<const char*>(dot) + 1;
            const std::optional<std::uint64_t> key =
                ExtensionKey(extension, static_cast<std::size_t>(name + length - extension));
            if (key && options.extensions.Contains(*key)) {
                return true;
            }
        }
    }
    for (const NamePattern& pattern : options.patterns) {
        if (Matches(pattern, name, length)) {
            return true;
        }
    }
    return false;
}

bool IsUtf8Name(const char* name, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(name[i]) >= 0x80) {
            return IsValidUtf8(name, length);
        }
    }
    return true;
}

// Whether an entry of this mode is listed for type: regular files and
// folders only, never links, pipes, sockets or devices.
bool KindListed(FileType type, mode_t mode)
{
    if (S_ISREG(mode)) {
        return type != FileType::Dir;
    }
    if (S_ISDIR(mode)) {
        return type != FileType::File;
    }
    return false;
}

std::string TextParam(const Json::Value& params, const char* name, const char* defaultText)
{
    const Json::Value& value = params[name];
    if (value.isNull()) {
        return defaultText;
    }
    if (!value.isString()) {
        throw BadParameter{name, "invalid"};
    }
    return value.asString();
}

std::uint64_t CountParam(const Json::Value& params, const char* name, std::uint64_t defaultCount)
{
    const Json::Value& value = params[name];
    if (value.isNull()) {
        return defaultCount;
    }
    if (!value.isUInt64()) {  // also refuses negatives and fractions
        throw BadParameter{name, "invalid"};
    }
    return value.asUInt64();
}

ListOptions ReadOptions(const Json::Value& params)
{
    if (!params.isObject()) {
        throw BadParameter{"folder_path", "required"};
    }
    ListOptions options;
    const Json::Value& folder = params["folder_path"];
    if (folder.isNull()) {
        throw BadParameter{"folder_path", "required"};
    }
    if (!folder.isString() || folder.asString().empty()) {
        throw BadParameter{"folder_path", "invalid"};
    }
    options.folderPath = folder.asString();

    const std::string fileType = TextParam(params, "filetype", "all");
    if (fileType == "file") {
        options.fileType = FileType::File;
    } else if (fileType == "dir") {
        options.fileType = FileType::Dir;
    } else if (fileType != "all") {
        throw BadParameter{"filetype", "invalid"};
    }

    const std::string patterns = TextParam(params, "pattern", "");
    std::string::size_type start = 0;
    while (start <= patterns.size()) {
        std::string::size_type comma = patterns.find(',', start);
        if (comma == std::string::npos) {
            comma = patterns.size();
        }
        if (comma > start) {
            AddPattern(options, patterns.substr(start, comma - start));
        }
        start = comma + 1;
    }

    const std::string sortBy = TextParam(params, "sort_by", "name");
    if (sortBy == "size") {
        options.sortKey = SortKey::Size;
    } else if (sortBy == "mtime") {
        options.sortKey = SortKey::Mtime;
    } else if (sortBy != "name") {
        throw BadParameter{"sort_by", "invalid"};
    }

    const std::string direction = TextParam(params, "sort_direction", "ASC");
    if (EqualsIgnoringCase(direction, "desc")) {
        options.descending = true;
    } else if (!EqualsIgnoringCase(direction, "asc")) {
        throw BadParameter{"sort_direction", "invalid"};
    }

    options.offset = CountParam(params, "offset", 0);
    options.limit = CountParam(params, "limit", std::numeric_limits<std::uint64_t>::max());

    const Json::Value& additional = params["additional"];
    if (!additional.isNull()) {
        if (!additional.isArray()) {
            throw BadParameter{"additional", "invalid"};
        }
        for (const Json::Value& item : additional) {
            if (item.isString() && item.asString() == "time") {
                options.wantTime = true;
            } else if (item.isString() && item.asString() == "size") {
                options.wantSize = true;
            } else {
                throw BadParameter{"additional", "invalid"};
            }
        }
    }
    return options;
}

// The share name a share path names: its first segment.
std::string ShareNameOf(const std::string& sharePath)
{
    if (sharePath.empty() || sharePath[0] != '/') {
        return "";
    }
    const std::string::size_type slash = sharePath.find('/', 1);
    return sharePath.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
}

// Whether user has any right on the share path names, from the
// configuration alone; tells a missing right from a missing folder when
// resolution fails.
bool HasAnyRight(const std::string& sharePath, const UserConfig& account)
{
    const HostConfig& config = CurrentHostConfig();
    const std::string share = ShareNameOf(sharePath);
    if (share == "home" && !config.homes.empty()) {
        return true;
    }
    const auto level = account.access.find(share);
    return level != account.access.end() && level->second != Access::None;
}

int OpenError(int error)
{
    return (error == ENOENT || error == ENOTDIR || error == ELOOP) ? kListNoSuchFolder
                                                                   : kListNotReadable;
}

// Opens the folder for reading, below the share's directory, never through
// a symbolic link. Returns 0 or the service's error.
int OpenFolder(const ResolvedPath& location, UniqueFd& folder)
{
    UniqueFd at(open(location.shareRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) {
        return OpenError(errno);
    }
    folder.Reset(OpenWithoutLinks(at.Get(), location.relative, O_RDONLY | O_DIRECTORY));
    return folder ? 0 : OpenError(errno);
}

// Stats name in the folder without following a link. False when it is gone
// or no longer of a kind that is listed.
bool StatEntry(int dirFd, const char* name, FileType type, Facts& facts, bool& isDir)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !KindListed(type, st.st_mode)) {
        return false;
    }
    isDir = S_ISDIR(st.st_mode);
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.mtime = st.st_mtim;
    facts.atime = st.st_atim.tv_sec;
    facts.ctime = st.st_ctim.tv_sec;
    return true;
}

// Stats of a folder's entries are shared out between threads once there
// are this many per thread: the kernel's lookup and reading of each entry
// is most of a listing's cost, and entries of one folder are looked up in
// parallel well. A small folder is stat'ed by the calling thread alone.
const std::size_t kStatsPerThread = 1000;
const unsigned kStatThreads = 8;

// Stats the candidates of indices, each giving it its facts and its kind,
// or marking it gone when it vanished or is no longer of a kind listed.
// Whether any was gone.
bool StatCandidates(int dirFd, FileType type, Listing& listing,
                    const std::vector<std::uint32_t>& indices)
{
    const std::size_t first = listing.facts.size();
    listing.facts.resize(first + indices.size());
    // Each item writes only its own candidate and its own facts.
    RunSharedWork(indices.size(), kStatsPerThread, kStatThreads,
                  [&](std::size_t begin, std::size_t end) {
                      for (std::size_t i = begin; i < end; ++i) {
                          Candidate& candidate = listing.candidates[indices[i]];
                          if (StatEntry(dirFd, listing.CName(candidate), type,
                                        listing.facts[first + i], candidate.isDir)) {
                              candidate.facts = static_cast<std::uint32_t>(first + i);
                          } else {
                              candidate.gone = true;
                          }
                      }
                  });
    return std::any_of(indices.begin(), indices.end(), [&](std::uint32_t index) {
        return listing.candidates[index].gone;
    });
}

// Takes the candidates marked gone out of the listing.
void DropGone(Listing& listing)
{
    listing.candidates.erase(std::remove_if(listing.candidates.begin(), listing.candidates.end(),
                                            [](const Candidate& c) { return c.gone; }),
                             listing.candidates.end());
}

// Bytes of directory entries read at a time: a folder of thousands of
// entries takes a few calls.
const std::size_t kReadBuffer = 128 * 1024;

// Reads the folder into listing: every entry that passes the filters by
// the kind the directory reports and by name. Entries of a kind it does not
// report, and every entry when the order needs facts, are stat'ed once the
// folder is read; an entry gone by then, or of a kind not listed, is left
// out. Returns 0 or the service's error code.
int ReadFolder(int dirFd, const ListOptions& options, Listing& listing)
{
    // Sorted by size or time, every entry needs its stat for the order.
    const bool statAll = options.sortKey != SortKey::Name;
    std::vector<std::uint32_t> unstated;
    const std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadBuffer);
    for (;;) {
        const ssize_t got = getdents64(dirFd, buffer.get(), kReadBuffer);
        if (got < 0) {
            return kListNotReadable;
        }
        if (got == 0) {
            break;
        }
        // The kernel hands whole records only, each naming its own length.
        for (ssize_t at = 0; at < got;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
            at += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            const unsigned char kind = d->d_type;
            if (kind != DT_UNKNOWN && !KindListed(options.fileType, DTTOIF(kind))) {
                continue;
            }
            const std::size_t length = std::strlen(name);
            if (!NameWanted(options, name, length)) {
                continue;
            }
            if (!IsUtf8Name(name, length)) {
                ++listing.notUtf8;
                continue;
            }
            if (listing.names.size() + length + 1 > std::numeric_limits<std::uint32_t>::max()) {
                return kListNotReadable;
            }
            Candidate candidate;
            candidate.isDir = kind == DT_DIR;
            candidate.nameOffset = static_cast<std::uint32_t>(listing.names.size());
            candidate.nameLength = static_cast<std::uint32_t>(length);
            if (kind == DT_UNKNOWN || statAll) {
                unstated.push_back(static_cast<std::uint32_t>(listing.candidates.size()));
            }
            listing.names.append(name, length + 1);
            listing.candidates.push_back(candidate);
        }
    }
    if (!unstated.empty() && StatCandidates(dirFd, options.fileType, listing, unstated)) {
        DropGone(listing);
    }
    return 0;
}

// Collation keys are made on several threads once there are this many per
// thread: a key costs about as much as a stat, and the keys of every
// candidate are most of a sort by name of a large folder.
const std::size_t kKeysPerThread = 1000;
const unsigned kKeyThreads = 8;

// The collation keys of the candidates' names (name_order.h), for the
// order by name: made once per listing, so that a sort compares bytes.
// Each candidate's key is its own string, made by whichever thread takes
// it; a key a helper could not make as the collation's (no collator of its
// own, or no memory for it) is made again by the calling thread, so that
// every key is made the same way.
class NameKeys {
public:
    explicit NameKeys(const Listing& listing) : keys_(listing.candidates.size())
    {
        std::vector<char> again(keys_.size(), 0);  // char: items written at once
        RunSharedWork(keys_.size(), kKeysPerThread, kKeyThreads,
                      [&](std::size_t begin, std::size_t end) {
                          for (std::size_t i = begin; i < end; ++i) {
                              try {
                                  again[i] = !AppendNameKey(
                                      listing.Name(listing.candidates[i]), keys_[i]);
                              } catch (const std::bad_alloc&) {
                                  again[i] = 1;
                              }
                          }
                      });
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (again[i] != 0) {
                keys_[i].clear();
                AppendNameKey(listing.Name(listing.candidates[i]), keys_[i]);
            }
        }
    }

    std::string_view Of(std::uint32_t index) const { return keys_[index]; }

private:
    std::vector<std::string> keys_;
};

// The order of the answer over candidate indices: by the key, ties by
// name, the whole order reversed for DESC. By name it is the order people
// read names in (name_order.h); ties of sizes or times go by the names'
// bytes.
class AnswerOrder {
public:
    AnswerOrder(const Listing& listing, const ListOptions& options, const NameKeys* names)
        : listing_(listing), key_(options.sortKey), descending_(options.descending), names_(names)
    {
    }

    bool operator()(std::uint32_t a, std::uint32_t b) const
    {
        return descending_ ? Before(b, a) : Before(a, b);
    }

private:
    bool Before(std::uint32_t a, std::uint32_t b) const
    {
        const Candidate& x = listing_.candidates[a];
        const Candidate& y = listing_.candidates[b];
        if (key_ == SortKey::Name && names_ != nullptr) {
            return names_->Of(a) < names_->Of(b);
        }
        if (key_ == SortKey::Size) {
            const std::uint64_t sx = listing_.facts[x.facts].size;
            const std::uint64_t sy = listing_.facts[y.facts].size;
            if (sx != sy) {
                return sx < sy;
            }
        } else if (key_ == SortKey::Mtime) {
            const struct timespec& tx = listing_.facts[x.facts].mtime;
            const struct timespec& ty = listing_.facts[y.facts].mtime;
            if (tx.tv_sec != ty.tv_sec) {
                return tx.tv_sec < ty.tv_sec;
            }
            if (tx.tv_nsec != ty.tv_nsec) {
                return tx.tv_nsec < ty.tv_nsec;
            }
        }
        return listing_.Name(x) < listing_.Name(y);
    }

    const Listing& listing_;
    SortKey key_;
    bool descending_;
    const NameKeys* names_;
};

// Puts the candidates from "offset" to "offset" + "limit" of the sorted
// order into listing.window, sorting no more than that window. The window's
// entries are stat'ed when the answer needs their facts; one that vanished
// or changed kind leaves the listing and the window is chosen again.
void SelectWindow(int dirFd, const ListOptions& options, Listing& listing)
{
    const bool wantFacts = options.wantTime || options.wantSize;
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> unstated;
    for (;;) {
        const std::uint64_t total = listing.candidates.size();
        const std::size_t first = static_cast<std::size_t>(std::min(options.offset, total));
        const std::size_t end =
            first + static_cast<std::size_t>(std::min(options.limit, total - first));
        order.resize(listing.candidates.size());
        std::iota(order.begin(), order.end(), 0u);
        std::optional<NameKeys> names;
        if (options.sortKey == SortKey::Name) {
            names.emplace(listing);
        }
        const AnswerOrder before(listing, options, names ? &*names : nullptr);
        if (end < order.size()) {
            std::nth_element(order.begin(), order.begin() + end, order.end(), before);
        }
        if (first > 0 && first < end) {
            std::nth_element(order.begin(), order.begin() + first, order.begin() + end, before);
        }
        std::sort(order.begin() + first, order.begin() + end, before);
        listing.window.assign(order.begin() + first, order.begin() + end);

        unstated.clear();
        if (wantFacts) {
            for (const std::uint32_t index : listing.window) {
                if (listing.candidates[index].facts == kNoFacts) {
                    unstated.push_back(index);
                }
            }
        }
        if (unstated.empty() || !StatCandidates(dirFd, options.fileType, listing, unstated)) {
            return;
        }
        DropGone(listing);
    }
}

// Opens, reads and windows the folder, all under the named user's identity.
// Returns 0 or the service's error code.
int ListFolderAsUser(const ResolvedPath& location, const UserConfig& account,
                     const ListOptions& options, Listing& listing)
{
    ActingUser actingUser(account);
    if (!actingUser.Active()) {
        LOG_LINE(LOG_ERR, "cannot take on the identity of %s to list %s", account.name.c_str(),
                 options.folderPath.c_str());
        return kHostErrorUnknown;
    }
    UniqueFd folderFd;
    const int failure = OpenFolder(location, folderFd);
    if (failure != 0) {
        return failure;
    }
    const int readFailure = ReadFolder(folderFd.Get(), options, listing);
    if (readFailure != 0) {
        return readFailure;
    }
    SelectWindow(folderFd.Get(), options, listing);
    return 0;
}

// Member names are static strings: JsonCpp then keeps a pointer instead of
// a copy of each key, in this document and in every copy the framework makes
// of it, which on a large folder is most of the reply's cost.
const Json::StaticString kFiles("files");
const Json::StaticString kName("name");
const Json::StaticString kPath("path");
const Json::StaticString kIsDir("isdir");
const Json::StaticString kAdditional("additional");
const Json::StaticString kSize("size");
const Json::StaticString kTime("time");
const Json::StaticString kMtime("mtime");
const Json::StaticString kAtime("atime");
const Json::StaticString kCtime("ctime");
const Json::StaticString kOffset("offset");
const Json::StaticString kTotal("total");

// An entry with every member the answer holds, their values still blank.
// Each entry of the answer starts as a copy of it: copying an object copies
// its members in order, without looking a single key up, which is about
// half the cost of setting the same members one by one.
Json::Value EntryPrototype(const ListOptions& options)
{
    Json::Value file(Json::objectValue);
    file[kName] = Json::Value();  // null, not "": a copy of it allocates nothing
    file[kPath] = Json::Value();
    file[kIsDir] = false;
    if (options.wantTime || options.wantSize) {
        Json::Value& additional = file[kAdditional];
        additional = Json::Value(Json::objectValue);
        if (options.wantSize) {
            additional[kSize] = Json::Value(Json::UInt64(0));
        }
        if (options.wantTime) {
            Json::Value& time = additional[kTime];
            time = Json::Value(Json::objectValue);
            time[kMtime] = Json::Value(Json::Int64(0));
            time[kAtime] = Json::Value(Json::Int64(0));
            time[kCtime] = Json::Value(Json::Int64(0));
        }
    }
    return file;
}

// Which of keys the member's key is, as that key's own text; null for
// none. A copy keeps a static key's very pointer, so comparing pointers
// mostly decides; the texts are compared only when no pointer matches.
template <std::size_t N>
const char* KeyAmong(const Json::Value::iterator& member, const Json::StaticString* const (&keys)[N])
{
    const char* end = nullptr;
    const char* name = member.memberName(&end);
    for (const Json::StaticString* key : keys) {
        if (name == key->c_str()) {
            return key->c_str();
        }
    }
    const std::string_view text(name, static_cast<std::size_t>(end - name));
    for (const Json::StaticString* key : keys) {
        if (text == key->c_str()) {
            return key->c_str();
        }
    }
    return nullptr;
}

const Json::StaticString* const kEntryKeys[] = {&kName, &kPath, &kIsDir, &kAdditional};
const Json::StaticString* const kAdditionalKeys[] = {&kSize, &kTime};
const Json::StaticString* const kTimeKeys[] = {&kMtime, &kAtime, &kCtime};

// Fills a copy of EntryPrototype by walking its members.
void FillEntry(Json::Value& file, const Listing& listing, const Candidate& candidate,
               const std::string& folderPrefix, std::string& path)
{
    const std::string_view name = listing.Name(candidate);
    const Facts* facts = candidate.facts != kNoFacts ? &listing.facts[candidate.facts] : nullptr;
    for (Json::Value::iterator member = file.begin(), end = file.end(); member != end; ++member) {
        const char* key = KeyAmong(member, kEntryKeys);
        if (key == kName.c_str()) {
            *member = Json::Value(name.data(), name.data() + name.size());
        } else if (key == kPath.c_str()) {
            path.assign(folderPrefix);
            path.append(name.data(), name.size());
            *member = Json::Value(path.data(), path.data() + path.size());
        } else if (key == kIsDir.c_str()) {
            *member = candidate.isDir;
        } else if (key == kAdditional.c_str() && facts != nullptr) {
            for (Json::Value::iterator fact = member->begin(), factsEnd = member->end();
                 fact != factsEnd; ++fact) {
                const char* factKey = KeyAmong(fact, kAdditionalKeys);
                if (factKey == kSize.c_str()) {
                    *fact = Json::Value(static_cast<Json::UInt64>(facts->size));
                    continue;
                }
                if (factKey != kTime.c_str()) {
                    continue;
                }
                for (Json::Value::iterator time = fact->begin(), timesEnd = fact->end();
                     time != timesEnd; ++time) {
                    const char* timeKey = KeyAmong(time, kTimeKeys);
                    const std::int64_t seconds = timeKey == kMtime.c_str()   ? facts->mtime.tv_sec
                                                 : timeKey == kAtime.c_str() ? facts->atime
                                                                             : facts->ctime;
                    *time = Json::Value(static_cast<Json::Int64>(seconds));
                }
            }
        }
    }
}

// The entries of the answer are built on several threads once there are
// this many per thread: an entry is a few small objects to copy and fill,
// and on a large folder building them is most of the service's own work.
const std::size_t kEntriesPerThread = 1000;
const unsigned kEntryThreads = 8;

// Fills files, an empty array, with an entry per candidate of the window,
// in the window's order. The array is given its size first, so that every
// entry has its place and each thread fills only entries of its own; one a
// helper had no memory for is filled again by the calling thread.
void FillFiles(Json::Value& files, const Listing& listing, const ListOptions& options,
               const std::string& folderPrefix)
{
    const std::size_t count = listing.window.size();
    if (count == 0) {
        return;
    }
    files.resize(static_cast<Json::ArrayIndex>(count));
    std::vector<Json::Value*> entries;
    entries.reserve(count);
    for (Json::Value& entry : files) {
        entries.push_back(&entry);
    }
    // Read by every thread at once: copying a value only reads it.
    const Json::Value prototype = EntryPrototype(options);
    const auto fill = [&](std::size_t i, std::string& path) {
        Json::Value& entry = *entries[i];
        entry = prototype;
        FillEntry(entry, listing, listing.candidates[listing.window[i]], folderPrefix, path);
    };
    std::vector<char> again(count, 0);  // char: items written at once
    RunSharedWork(count, kEntriesPerThread, kEntryThreads, [&](std::size_t begin, std::size_t end) {
        std::string path;
        for (std::size_t i = begin; i < end; ++i) {
            try {
                fill(i, path);
            } catch (const std::bad_alloc&) {
                again[i] = 1;
            }
        }
    });
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (again[i] != 0) {
            fill(i, path);
        }
    }
}

void ServeList(VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    ListOptions options;
    try {
        options = ReadOptions(request.Params());
    } catch (const BadParameter& bad) {
        Json::Value payload;
        payload["name"] = bad.name;
        payload["reason"] = bad.reason;
        response.SetError(kListBadParameter, payload);
        return;
    }

    const std::string user = request.GetLoginUserName();
    const UserConfig* account = CurrentHostConfig().FindUser(user);
    if (account == nullptr) {
        response.SetError(kListNoRight, Json::Value());
        return;
    }
    const std::optional<ResolvedPath> location = LocateSharePath(options.folderPath, user);
    if (!location) {
        response.SetError(HasAnyRight(options.folderPath, *account) ? kListNoSuchFolder
                                                                    : kListNoRight,
                          Json::Value());
        return;
    }
    if (location->access == Access::None) {
        response.SetError(kListNoRight, Json::Value());
        return;
    }

    Listing listing;
    const int failure = ListFolderAsUser(*location, *account, options, listing);
    if (listing.notUtf8 > 0) {
        LOG_LINE(LOG_WARNING, "left out %zu names that are not UTF-8 in %s", listing.notUtf8,
                 options.folderPath.c_str());
    }
    if (failure != 0) {
        response.SetError(failure, Json::Value());
        return;
    }

    Json::Value data(Json::objectValue);
    Json::Value& files = data[kFiles];
    files = Json::Value(Json::arrayValue);
    std::string folderPrefix = location->sharePath;
    if (folderPrefix.empty() || folderPrefix.back() != '/') {
        folderPrefix += '/';
    }
    FillFiles(files, listing, options, folderPrefix);
    data[kOffset] = Json::Value(static_cast<Json::UInt64>(options.offset));
    data[kTotal] = Json::Value(static_cast<Json::UInt64>(listing.candidates.size()));
    response.SetSuccess(std::move(data));
}

}  // namespace

void RegisterListService()
{
    RegisterApi(kApi, kVersion, kMethod, ServeList);
}

}  // namespace refhost
