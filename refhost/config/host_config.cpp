// Reading and checking the host configuration. Everything a service later
// relies on is settled here: share and home directories are absolute, exist
// and have their symbolic links resolved; every user has a uid and a gid;
// every access entry names a configured share.
#include "refhost/config/host_config.h"

#include "refhost/real_path.h"
#include "refhost/text/json_input.h"

#include "host/codepage.h"

#include <json/value.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace refhost {

namespace {

// The groups of the account database's account with uid, with gid added;
// gid alone when no account has that uid.
std::vector<gid_t> AccountGroups(uid_t uid, gid_t gid)
{
    // Holds the strings that entry points to, pw_name among them, so it must stay alive and
    // unresized until getgrouplist has run.
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* account = nullptr;
    // ERANGE means the buffer was too small for the account's strings. It doubles from 16 KiB and
    // is tried a last time at 1 MiB; if that is still too small, account stays null and the
    // fallback below applies.
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &account) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // getpwuid_r reports an unknown uid by leaving account null rather than by an error code, so
    // the pointer is what decides here. A failed lookup ends in the same fallback.
    if (account == nullptr) {
        return {gid};
    }
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (getgrouplist(account->pw_name, gid, groups.data(), &count) < 0) {
        // count now holds the number needed.
        groups.resize(static_cast<std::size_t>(count) + 1);
        // The next try reads count as the room available, so it must match the vector again. With
        // 40 groups, the first try fails with count 40, the vector grows to 41, and the second try
        // succeeds and sets count back to 40.
        count = static_cast<int>(groups.size());
    }
    // On success count is the number of groups filled in; without this cut the unused zero entries
    // would remain and read as group 0, root's group.
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// Database lookups made so far, by (uid, gid); emptied when a configuration
// is installed.
std::mutex gGroupsMutex;
// Guarded by gGroupsMutex, as is the generation counter below. The key holds both ids because the
// result contains the gid: two users with one uid but different primary groups need separate
// entries.
std::map<std::pair<uid_t, gid_t>, std::vector<gid_t>> gLookedUpGroups;
// Starts at 0, and the first installed configuration makes it 1.
unsigned long long gConfigGeneration = 0;

// Reserved as a share name only when the configuration sets "homes"; otherwise an ordinary share
// may use it.
const char kHomeShare[] = "home";

// Code pages the conversion service knows; 42 is UTF-8.
const int kKnownCodePages[] = {42, 874, 932, 936, 949, 950, 1250, 1251, 1252,
                               1253, 1254, 1255, 1256, 1257, 1258};

// The one slot for the process's configuration, null until InstallHostConfig fills it. As a static
// inside a function it is constructed on first use, so code running during static initialization
// can call this too.
std::unique_ptr<const HostConfig>& InstalledConfig()
{
    static std::unique_ptr<const HostConfig> config;
    return config;
}

// Ends parsing by exception, so a caller never receives a half-checked configuration. [[noreturn]]
// lets functions such as ParseAccess end with a call to it instead of a return.
[[noreturn]] void Fail(const std::string& source, const std::string& fault)
{
    throw ConfigError(source + ": " + fault);
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// A name that is one path segment: not empty, no "/" or NUL, not "." or "..".
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The real form of directory path; nothing when it is missing or no directory.
std::optional<std::string> RealDirectory(const std::string& path)
{
    std::optional<std::string> real = RealPath(path);
    struct stat info {};
    // The check runs on the resolved path, and that same path is returned, so what was tested is
    // what gets stored. The !real test must come first because the later ones dereference it.
    if (!real || stat(real->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return real;
}

// Returns the resolved directory, not the text as written. A missing member arrives as a JSON null
// and is refused as not being a text, which makes the share's "path" mandatory.
std::string DirectoryMember(const Json::Value& value, const std::string& what,
                            const std::string& source)
{
    if (!value.isString()) {
        Fail(source, what + " must be a text");
    }
    const std::string path = value.asString();
    // A relative path would depend on the working directory of the process. The empty test comes
    // first so that path[0] is a real character.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        Fail(source, what + " must be an absolute path, not " + Quoted(path));
    }
    const std::optional<std::string> real = RealDirectory(path);
    if (!real) {
        Fail(source, what + " " + Quoted(path) + " is not an existing directory");
    }
    return *real;
}

// Refuses misspelled members, which would otherwise be ignored and leave a default in force:
// "max_byte" in thumbnail_cache is an error, not a silent 256 MiB. The callers establish that the
// value is an object first, since getMemberNames throws on other non-null types.
void CheckMembers(const Json::Value& object, const std::set<std::string>& known,
                  const std::string& where, const std::string& source)
{
    for (const std::string& name : object.getMemberNames()) {
        if (known.count(name) == 0) {
            Fail(source, "unknown member " + Quoted(name) + " in " + where);
        }
    }
}

// A uid or gid given in the configuration.
unsigned IdMember(const Json::Value& value, const std::string& what, const std::string& source)
{
    // isUInt also holds for a whole number written as a real (1e3) and is
    // false for anything beyond 32 bits, so asUInt cannot throw; -1 is kept
    // out because it means "unchanged" to the system calls.
    if (!value.isUInt() || value.asUInt() == static_cast<uid_t>(-1)) {
        Fail(source, what + " must be a whole number from 0 to 4294967294");
    }
    return value.asUInt();
}

// A value that is not a text becomes an empty one and falls through to the error. There is no word
// for "no access": that is expressed by leaving the share out of the user's access object, and a
// level such as "none" is refused.
Access ParseAccess(const Json::Value& value, const std::string& where, const std::string& source)
{
    const std::string level = value.isString() ? value.asString() : std::string();
    if (level == "rw") {
        return Access::ReadWrite;
    }
    if (level == "ro") {
        return Access::ReadOnly;
    }
    if (level == "list") {
        return Access::List;
    }
    Fail(source, where + " must be \"rw\", \"ro\" or \"list\"");
}

ShareConfig ParseShare(const Json::Value& entry, std::size_t index, const std::string& source)
{
    const std::string where = "shares[" + std::to_string(index) + "]";
    if (!entry.isObject()) {
        Fail(source, where + " must be an object");
    }
    CheckMembers(entry, {"name", "path", "indexed"}, where, source);
    ShareConfig share;
    // On a const Json::Value, indexing a missing member yields a null value and adds nothing, so
    // the isString test also catches an absent name.
    const Json::Value& name = entry["name"];
    if (!name.isString() || !IsPlainName(name.asString())) {
        Fail(source, where + ".name must be a non-empty name without \"/\"");
    }
    share.name = name.asString();
    // Comes after the name is stored because the error text quotes it.
    share.path = DirectoryMember(entry["path"], "share " + Quoted(share.name) + " path", source);
    const Json::Value& indexed = entry["indexed"];
    if (!indexed.isNull() && !indexed.isBool()) {
        Fail(source, "share " + Quoted(share.name) + " indexed must be true or false");
    }
    // An absent or null "indexed" means false; other non-boolean values were refused above.
    share.indexed = indexed.isBool() && indexed.asBool();
    return share;
}

// Needs a config whose shares are already filled in, because access entries are checked against
// them. Account lookups happen here, at parse time, so later changes to the account's uid or gid
// show only after another parse.
UserConfig ParseUser(const Json::Value& entry, std::size_t index, const HostConfig& config,
                     const std::string& source)
{
    const std::string where = "users[" + std::to_string(index) + "]";
    if (!entry.isObject()) {
        Fail(source, where + " must be an object");
    }
    CheckMembers(entry, {"name", "uid", "gid", "groups", "access", "password"}, where, source);
    UserConfig user;
    const Json::Value& name = entry["name"];
    if (!name.isString() || !IsPlainName(name.asString())) {
        Fail(source, where + ".name must be a non-empty name without \"/\"");
    }
    user.name = name.asString();
    const std::string who = "user " + Quoted(user.name);

    // Presence is tested, not nullness: "uid": null counts as given and is then refused by
    // IdMember instead of falling back to the account.
    const bool hasUid = entry.isMember("uid");
    const bool hasGid = entry.isMember("gid");
    // One missing id is enough to require a system account of that name; the ids given in the
    // configuration then replace the account's. With "uid": 1500 alone and an account holding 1000
    // and 100, the user gets uid 1500 and gid 100. With both ids given, no account need exist.
    if (!hasUid || !hasGid) {
        const passwd* account = getpwnam(user.name.c_str());
        if (account == nullptr) {
            Fail(source, who + " has no uid/gid and is not in the system's account database");
        }
        user.uid = account->pw_uid;
        user.gid = account->pw_gid;
    }
    if (hasUid) {
        user.uid = IdMember(entry["uid"], who + " uid", source);
    }
    if (hasGid) {
        user.gid = IdMember(entry["gid"], who + " gid", source);
    }
    // Left out, null and [] have the same effect: the list stays empty, and UserGroups then asks
    // the account database. A non-empty list replaces that lookup.
    const Json::Value& groups = entry["groups"];
    if (!groups.isNull() && !groups.isArray()) {
        Fail(source, who + " groups must be an array of group ids");
    }
    // A null value has size 0, so an absent list needs no test of its own.
    for (Json::ArrayIndex i = 0; i < groups.size(); ++i) {
        user.groups.push_back(IdMember(groups[i], who + " groups[" + std::to_string(i) + "]", source));
    }

    // Null or absent leaves passwordHash empty, which means no login over the web.
    const Json::Value& password = entry["password"];
    if (!password.isNull()) {
        // A hash is "$id$..." in crypt's alphabet; anything else (a password
        // written in the clear above all) is refused rather than never matching.
        const std::string hash = password.isString() ? password.asString() : std::string();
        // Four characters are the least that can hold an id between two "$" and something after
        // it: "$y$" is refused for its length. This checks form only, not whether crypt supports
        // the method.
        if (hash.size() < 4 || hash[0] != '$' ||
            hash.find_first_not_of("$./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
            Fail(source, who + " password must be a crypt hash such as \"$y$...\"");
        }
        user.passwordHash = hash;
    }

    const Json::Value& access = entry["access"];
    if (!access.isNull() && !access.isObject()) {
        Fail(source, who + " access must be an object");
    }
    if (access.isObject()) {
        for (const std::string& share : access.getMemberNames()) {
            // Looks among the configured shares alone. When "homes" is set, no share can be called
            // "home", so an access entry for "home" is refused here as unknown.
            if (config.FindShare(share) == nullptr) {
                Fail(source, who + " access names unknown share " + Quoted(share));
            }
            user.access[share] = ParseAccess(access[share], who + " access to " + Quoted(share), source);
        }
    }
    return user;
}

// A whole number from low to high.
unsigned long long WholeMember(const Json::Value& value, unsigned long long low,
                               unsigned long long high, const std::string& what,
                               const std::string& source)
{
    // The order matters: asLargestUInt throws on a negative number, so -1 must be caught by the
    // signed test before it. isIntegral keeps out texts, fractions and numbers beyond 64 bits, yet
    // accepts a whole number written as a real, such as 5.0.
    if (!value.isIntegral() || (value.isInt64() && value.asInt64() < 0) ||
        value.asLargestUInt() < low || value.asLargestUInt() > high) {
        Fail(source, what + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return value.asLargestUInt();
}

// A null or absent call_limits keeps the defaults of CallLimits, and so does each member left out
// of a given object. A member that is present but null is refused, since isMember holds for it and
// the type check then fails.
CallLimits ParseCallLimits(const Json::Value& value, const std::string& source)
{
    CallLimits limits;
    if (value.isNull()) {
        return limits;
    }
    if (!value.isObject()) {
        Fail(source, "call_limits must be an object");
    }
    CheckMembers(value, {"cpu_seconds", "address_space_mib", "core_dumps", "wall_seconds"},
                 "call_limits", source);
    if (value.isMember("cpu_seconds")) {
        limits.cpuSeconds = static_cast<unsigned>(
            WholeMember(value["cpu_seconds"], 1, 86400, "call_limits.cpu_seconds", source));
    }
    if (value.isMember("address_space_mib")) {
        // The upper bound is 2^32 MiB, that is 2^52 bytes, so converting the limit to bytes still
        // fits in 64 bits.
        limits.addressSpaceMiB = WholeMember(value["address_space_mib"], 64, 1ull << 32,
                                             "call_limits.address_space_mib", source);
    }
    if (value.isMember("core_dumps")) {
        if (!value["core_dumps"].isBool()) {
            Fail(source, "call_limits.core_dumps must be true or false");
        }
        limits.coreDumps = value["core_dumps"].asBool();
    }
    if (value.isMember("wall_seconds")) {
        const Json::Value& wall = value["wall_seconds"];
        // isNumeric goes first because asDouble throws on a text or an object. The range is
        // written as a negated "inside" test so that a NaN, which fails every comparison, would be
        // refused as well.
        if (!wall.isNumeric() || !(wall.asDouble() >= 0.1 && wall.asDouble() <= 86400)) {
            Fail(source, "call_limits.wall_seconds must be a number from 0.1 to 86400");
        }
        limits.wallSeconds = wall.asDouble();
    }
    return limits;
}

// An absolute path the configuration names, not looked at on disk.
std::string AbsolutePathMember(const Json::Value& value, const std::string& what,
                               const std::string& source)
{
    // Unlike DirectoryMember, this accepts a path that does not exist yet and leaves symbolic
    // links unresolved, so its result may differ from the real location.
    if (!value.isString() || value.asString().empty() || value.asString()[0] != '/' ||
        value.asString().find('\0') != std::string::npos) {
        Fail(source, what + " must be an absolute path");
    }
    return value.asString();
}

ThumbnailCacheConfig ParseThumbnailCache(const Json::Value& value, const std::string& source)
{
    ThumbnailCacheConfig cache;
    if (value.isNull()) {
        return cache;
    }
    if (!value.isObject()) {
        Fail(source, "thumbnail_cache must be an object");
    }
    CheckMembers(value, {"folder", "max_bytes", "reserve_bytes"}, "thumbnail_cache", source);
    if (value.isMember("folder")) {
        cache.folder = AbsolutePathMember(value["folder"], "thumbnail_cache.folder", source);
    }
    if (value.isMember("max_bytes")) {
        cache.maxBytes = WholeMember(value["max_bytes"], 0, 1ull << 50, "thumbnail_cache.max_bytes", source);
    }
    if (value.isMember("reserve_bytes")) {
        // The cast is lossless because the bound 2^60 fits a signed 64-bit number. The default of
        // -1 cannot be written in the file; leaving the member out is the way to get it.
        cache.reserveBytes = static_cast<long long>(
            WholeMember(value["reserve_bytes"], 0, 1ull << 60, "thumbnail_cache.reserve_bytes", source));
    }
    return cache;
}

// "index": {"database": "/abs/path"}: where the metadata index lives.
std::string ParseIndexDatabase(const Json::Value& index, const std::string& source)
{
    // The caller has already made sure that index is an object or null.
    const Json::Value& database = index["database"];
    return database.isNull() ? std::string() : AbsolutePathMember(database, "index.database", source);
}

// The index's reading identity defaults to the "nobody" account's ids, or
// 65534 where the system has no such account.
IndexConfig ParseIndex(const Json::Value& value, const std::string& source)
{
    IndexConfig index;
    // The ids are copied at once because getpwnam returns static storage that a later lookup may
    // overwrite. They are set before the members are read, so that reader_uid and reader_gid can
    // override them singly.
    if (const passwd* nobody = getpwnam("nobody")) {
        index.readerUid = nobody->pw_uid;
        index.readerGid = nobody->pw_gid;
    }
    if (value.isNull()) {
        return index;
    }
    if (!value.isObject()) {
        Fail(source, "index must be an object");
    }
    CheckMembers(value,
                 {"database", "reader_uid", "reader_gid", "readers", "full_pass_hours", "follow_events"},
                 "index", source);
    index.database = ParseIndexDatabase(value, source);
    if (value.isMember("reader_uid")) {
        index.readerUid = IdMember(value["reader_uid"], "index.reader_uid", source);
    }
    if (value.isMember("reader_gid")) {
        index.readerGid = IdMember(value["reader_gid"], "index.reader_gid", source);
    }
    // Placed after the overrides so that it judges the final pair, wherever each id came from.
    // Either id being 0 is enough to refuse the configuration.
    if (index.readerUid == 0 || index.readerGid == 0) {
        Fail(source, "index.reader_uid and index.reader_gid must not be root's");
    }
    if (value.isMember("readers")) {
        index.readers = static_cast<unsigned>(WholeMember(value["readers"], 0, 256, "index.readers", source));
    }
    if (value.isMember("full_pass_hours")) {
        const Json::Value& hours = value["full_pass_hours"];
        if (!hours.isNumeric() || !(hours.asDouble() >= 0.01 && hours.asDouble() <= 8760)) {
            Fail(source, "index.full_pass_hours must be a number from 0.01 to 8760");
        }
        index.fullPassHours = hours.asDouble();
    }
    if (value.isMember("follow_events")) {
        if (!value["follow_events"].isBool()) {
            Fail(source, "index.follow_events must be true or false");
        }
        index.followEvents = value["follow_events"].asBool();
    }
    return index;
}

// Returns the complete list, which takes the place of the default one; nothing is merged.
std::vector<MethodName> ParseRootMethods(const Json::Value& value, const std::string& source)
{
    if (!value.isArray()) {
        Fail(source, "root_methods must be an array");
    }
    std::vector<MethodName> methods;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        const std::string where = "root_methods[" + std::to_string(i) + "]";
        const Json::Value& entry = value[i];
        if (!entry.isObject()) {
            Fail(source, where + " must be an object");
        }
        CheckMembers(entry, {"api", "version", "method"}, where, source);
        if (!entry["api"].isString() || !entry["method"].isString() ||
            !entry["version"].isIntegral()) {
            Fail(source, where + " needs \"api\" and \"method\" texts and a whole \"version\"");
        }
        // INT_MAX as the upper bound keeps the cast to int lossless, and WholeMember refuses the
        // negative versions that isIntegral lets through.
        methods.push_back({entry["api"].asString(),
                           static_cast<int>(WholeMember(entry["version"], 0, INT_MAX,
                                                        where + ".version", source)),
                           entry["method"].asString()});
    }
    return methods;
}

}  // namespace

// Exact, case-sensitive comparison. The pointer leads into the shares vector, so it must not be
// kept across a push_back; ParseHostConfig, which calls this while the vector grows, tests it for
// null and drops it.
const ShareConfig* HostConfig::FindShare(const std::string& name) const
{
    for (const ShareConfig& share : shares) {
        if (share.name == name) {
            return &share;
        }
    }
    return nullptr;
}

// The pointer leads into the users vector and is bound by the same rule as FindShare's.
const UserConfig* HostConfig::FindUser(const std::string& name) const
{
    for (const UserConfig& user : users) {
        if (user.name == name) {
            return &user;
        }
    }
    return nullptr;
}

// Name, version and method must all match one entry: listing version 1 of a method gives version 2
// nothing.
bool HostConfig::MayRegainRoot(const std::string& api, int version, const std::string& method) const
{
    for (const MethodName& name : rootMethods) {
        if (name.api == api && name.version == version && name.method == method) {
            return true;
        }
    }
    return false;
}

std::vector<gid_t> UserGroups(const UserConfig& user)
{
    std::vector<gid_t> groups;
    if (!user.groups.empty()) {
        groups = user.groups;
        // The configured list may lack the primary group, so it is added here; if it was listed
        // too, the duplicate goes below. Groups {100, 27} with gid 100 become {100, 27, 100} and
        // end as {27, 100}.
        groups.push_back(user.gid);
    } else {
        // Held through the account lookup, so threads asking for the same ids do not repeat it and
        // the map cannot be emptied while found is in use. The configured-list branch needs no
        // lock.
        std::lock_guard<std::mutex> lock(gGroupsMutex);
        const auto key = std::make_pair(user.uid, user.gid);
        auto found = gLookedUpGroups.find(key);
        if (found == gLookedUpGroups.end()) {
            // The fallback of gid alone is kept like any other result, so a change in the account
            // database is not seen until InstallHostConfig empties the map.
            found = gLookedUpGroups.emplace(key, AccountGroups(user.uid, user.gid)).first;
        }
        groups = found->second;
    }
    // Sorted as the kernel keeps them, so that a switch can tell when the
    // process already has them.
    std::sort(groups.begin(), groups.end());
    // std::unique removes only neighbouring duplicates, so it depends on the sort before it.
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

// The sections depend on their order: homes before shares, for the reserved name "home", and
// shares before users, whose access entries must name known ones. The first fault throws, and
// nothing is installed here; that is left to InstallHostConfig.
HostConfig ParseHostConfig(const std::string& text, const std::string& source)
{
    Json::Value root;
    std::string errors;
    if (!ParseStrictJson(text, root, errors)) {
        Fail(source, "invalid JSON: " + errors);
    }
    if (!root.isObject()) {
        Fail(source, "the configuration must be a JSON object");
    }
    // "server" belongs to the web server, which reads it on its own.
    CheckMembers(root, {"codepage", "homes", "shares", "users", "call_limits", "root_methods",
                        "keep_call_processes", "call_process_idle_seconds", "spare_call_memory_mib",
                        "thumbnail_cache", "index", "server"},
                 "the configuration", source);

    HostConfig config;
    config.source = source;

    // root is not const, so indexing a missing member adds it as null. CheckMembers therefore runs
    // before this, and a key whose presence is decided by isMember must be asked about before it
    // is indexed.
    const Json::Value& codepage = root["codepage"];
    if (!codepage.isNull()) {
        // isInt keeps asInt from throwing on numbers beyond 32 bits.
        bool known = false;
        if (codepage.isInt()) {
            for (int cp : kKnownCodePages) {
                known = known || codepage.asInt() == cp;
            }
        }
        if (!known) {
            Fail(source, "codepage must be 42 (UTF-8) or one of 874, 932, 936, 949, 950, 1250 to 1258");
        }
        config.codepage = codepage.asInt();
    }

    // Without "homes" the field stays empty. An explicit null is not the same as leaving it out:
    // it reaches DirectoryMember and is refused.
    if (root.isMember("homes")) {
        config.homes = DirectoryMember(root["homes"], "homes", source);
    }

    const Json::Value& shares = root["shares"];
    if (!shares.isNull() && !shares.isArray()) {
        Fail(source, "shares must be an array");
    }
    for (Json::ArrayIndex i = 0; i < shares.size(); ++i) {
        ShareConfig share = ParseShare(shares[i], i, source);
        // Checked before the share is added, or it would find itself. Since names are unique,
        // FindShare's first match is the only one.
        if (config.FindShare(share.name) != nullptr) {
            Fail(source, "share " + Quoted(share.name) + " is configured twice");
        }
        if (!config.homes.empty() && share.name == kHomeShare) {
            Fail(source, "share name \"home\" is taken by the home folders");
        }
        config.shares.push_back(std::move(share));
    }

    config.callLimits = ParseCallLimits(root["call_limits"], source);
    const Json::Value& keep = root["keep_call_processes"];
    if (!keep.isNull() && !keep.isBool()) {
        Fail(source, "keep_call_processes must be true or false");
    }
    // At this point a value that is not a boolean can only be null or absent, and that keeps the
    // default of true.
    config.keepCallProcesses = !keep.isBool() || keep.asBool();
    if (root.isMember("call_process_idle_seconds")) {
        const Json::Value& idle = root["call_process_idle_seconds"];
        if (!idle.isNumeric() || !(idle.asDouble() >= 0.1 && idle.asDouble() <= 86400)) {
            Fail(source, "call_process_idle_seconds must be a number from 0.1 to 86400");
        }
        config.callProcessIdleSeconds = idle.asDouble();
    }
    if (root.isMember("spare_call_memory_mib")) {
        config.spareCallMemoryMiB =
            WholeMember(root["spare_call_memory_mib"], 0, 4096, "spare_call_memory_mib", source);
    }
    // Leaving the member out keeps HostConfig's default entry, while an empty array clears it, so
    // that no method may regain root.
    if (root.isMember("root_methods")) {
        config.rootMethods = ParseRootMethods(root["root_methods"], source);
    }
    config.thumbnailCache = ParseThumbnailCache(root["thumbnail_cache"], source);
    config.index = ParseIndex(root["index"], source);

    const Json::Value& users = root["users"];
    if (!users.isNull() && !users.isArray()) {
        Fail(source, "users must be an array");
    }
    // Each user is parsed against the partly built config, which by now holds its complete list of
    // shares.
    for (Json::ArrayIndex i = 0; i < users.size(); ++i) {
        UserConfig user = ParseUser(users[i], i, config, source);
        if (config.FindUser(user.name) != nullptr) {
            Fail(source, "user " + Quoted(user.name) + " is configured twice");
        }
        config.users.push_back(std::move(user));
    }
    return config;
}

HostConfig LoadHostConfig(const std::string& file)
{
    // Opened in binary mode so that the parser gets the file's bytes unchanged.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        Fail(file, std::string("cannot open: ") + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        Fail(file, "cannot read");
    }
    return ParseHostConfig(text.str(), file);
}

// Builds the configuration directly, without the parser's checks; fields not set here keep the
// defaults of their types.
HostConfig DemoHostConfig(const std::string& folder)
{
    HostConfig config;
    config.source = "built-in demo";
    config.codepage = 42;
    // A null value yields the default index settings, including the "nobody" ids looked up on this
    // system, with no database path.
    config.index = ParseIndex(Json::Value(), config.source);

    // The demo folder may not have been made yet; resolution then refuses
    // every path in it until it is.
    ShareConfig photo;
    photo.name = "photo";
    // Falls back to the unresolved path when the folder is missing, where ParseHostConfig would
    // throw.
    photo.path = RealDirectory(folder + "/photo").value_or(folder + "/photo");
    photo.indexed = true;
    config.shares.push_back(photo);

    // Uses the effective uid, the one file access is judged by. If it has no account, the demo has
    // a share but no user. The user's groups stay empty, so UserGroups looks them up.
    if (const passwd* account = getpwuid(geteuid())) {
        UserConfig user;
        user.name = account->pw_name;
        user.uid = account->pw_uid;
        user.gid = account->pw_gid;
        // The key must equal the share's name above, since access levels are looked up by it.
        user.access["photo"] = Access::ReadWrite;
        config.users.push_back(user);
    }
    return config;
}

// Takes over the configuration and destroys the previous one, so references from
// CurrentHostConfig, and pointers from FindShare or FindUser into it, end here.
void InstallHostConfig(HostConfig config)
{
    {
        std::lock_guard<std::mutex> lock(gGroupsMutex);
        gLookedUpGroups.clear();
        // Raised on every install, even of identical content, so equal generations mean that no
        // install happened in between.
        ++gConfigGeneration;
    }
    InstalledConfig() = std::make_unique<const HostConfig>(std::move(config));
}

// Lets a holder of something derived from the configuration, such as a kept call process, remember
// the number and compare it later. 0 means that nothing has been installed yet.
unsigned long long HostConfigGeneration()
{
    std::lock_guard<std::mutex> lock(gGroupsMutex);
    return gConfigGeneration;
}

// Returns a reference, not a copy; it is valid until the next InstallHostConfig.
const HostConfig& CurrentHostConfig()
{
    const std::unique_ptr<const HostConfig>& config = InstalledConfig();
    if (!config) {
        throw std::runtime_error("no host configuration is installed");
    }
    return *config;
}

}  // namespace refhost

// The host contract's system code page: the installed configuration's.
extern "C" int VLIBCCodePageGet(int kind, int* codePage)
{
    // Only the system code page is answered; another kind, or a null target, gets -1.
    if (kind != VLIBC_CODEPAGE_SYSTEM || codePage == nullptr) {
        return -1;
    }
    // No exception may cross into C callers, so a missing configuration becomes -1.
    // CurrentHostConfig throws before the assignment, which leaves *codePage untouched.
    try {
        *codePage = refhost::CurrentHostConfig().codepage;
        return 0;
    } catch (...) {
        return -1;
    }
}
