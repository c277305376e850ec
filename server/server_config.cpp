/*
 * Turns the "server" object of the configuration text into a checked ServerConfig and derives the
 * numbers that depend on it. ParseServerConfig starts from the struct's defaults, refuses unknown
 * names, then overwrites a default wherever a member is present and passes its check. The small
 * helpers at the top do the checks and throw through Fail, and OverrideServerConfig reuses them
 * for command-line values laid over a parsed configuration. ReloadedServerConfig merges a newly
 * parsed configuration with the running one. UserCallsInFlight and BodyLimitKib compute from the
 * config at each call, so they follow any later override.
 */
#include "server/server_config.h"

#include "server/map_tiles.h"

#include "refhost/config/host_config.h"
#include "refhost/text/json_input.h"

#include <json/value.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

namespace webapid {

namespace {

[[noreturn]] void Fail(const std::string& source, const std::string& fault)
{
    throw refhost::ConfigError(source + ": server." + fault);
}

// The empty test comes before the look at the first character. A NUL byte is refused because
// system calls take C strings: "/run/a\0b" would pass as a longer path here and be opened as
// "/run/a".
std::string PathMember(const Json::Value& value, const std::string& name, const std::string& source)
{
    if (!value.isString() || value.asString().empty() || value.asString()[0] != '/' ||
        value.asString().find('\0') != std::string::npos) {
        Fail(source, name + " must be an absolute path");
    }
    return value.asString();
}

// Both bounds are inclusive. The type test comes first, so a text such as "4" is refused before
// any conversion, as is 4.5, while 4.0 counts as whole. Callers that cast the result to int rely
// on a high bound that fits an int.
long NumberMember(const Json::Value& value, const std::string& name, long low, long high,
                  const std::string& source)
{
    if (!value.isIntegral() || value.asLargestInt() < low || value.asLargestInt() > high) {
        Fail(source, name + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return static_cast<long>(value.asLargestInt());
}

// config.socket is assigned before its length is tested, so after a throw the config holds the
// refused path and must not be used.
void SetSocket(ServerConfig& config, const Json::Value& value, const std::string& source)
{
    config.socket = PathMember(value, "socket", source);
    // sun_path holds 108 bytes with the final NUL.
    if (config.socket.size() > 107) {
        Fail(source, "socket must be at most 107 bytes long");
    }
}

void SetSocketGroup(ServerConfig& config, const Json::Value& value, const std::string& source)
{
    if (!value.isString()) {
        Fail(source, "socket_group must be a group name");
    }
    // getgrnam answers with a pointer to storage that a later group lookup may overwrite, so the
    // number is copied out at once and the pointer is not kept.
    const group* found = getgrnam(value.asString().c_str());
    if (found == nullptr) {
        Fail(source, "socket_group \"" + value.asString() + "\" is not a group of this system");
    }
    // Name and number are set together, after the lookup succeeded, so socketGid belongs to
    // socketGroup in a config that this function has filled.
    config.socketGroup = value.asString();
    config.socketGid = found->gr_gid;
}

}  // namespace

ServerConfig ParseServerConfig(const std::string& text, const std::string& source)
{
    Json::Value root;
    std::string errors;
    if (!refhost::ParseStrictJson(text, root, errors) || !root.isObject()) {
        throw refhost::ConfigError(source + ": invalid JSON: " + errors);
    }
    ServerConfig config;
    // The struct's own initial value is the empty text, which means no map background, so the
    // default tiles have to be set here for a configuration without map_tiles.
    config.mapTiles = kDefaultMapTiles;
    // The object test above has to come first, since jsoncpp throws when a list or a number is
    // indexed by name. A missing "server" reads as null here and leads to the defaults.
    const Json::Value& server = root["server"];
    if (!server.isNull() && !server.isObject()) {
        throw refhost::ConfigError(source + ": server must be an object");
    }
    // A misspelt name stops the parse instead of silently leaving a default in force. A new
    // setting needs its name here as well as its own block below, or files that use it are
    // refused.
    const std::set<std::string> known = {
        "socket", "socket_group", "state_dir", "workers", "session_idle_seconds",
        "session_absolute_seconds", "body_limit", "stop_seconds", "login_free_failures",
        "login_max_delay_seconds", "sessions_per_user", "login_records",
        "user_calls_in_flight", "file_progress_seconds", "hosts", "map_tiles"};
    if (server.isObject()) {
        for (const std::string& name : server.getMemberNames()) {
            if (known.count(name) == 0) {
                throw refhost::ConfigError(source + ": unknown member \"" + name +
                                           "\" in server");
            }
        }
    }
    // member returns a reference, so the null value for absent names has to live outside the
    // lambda. An explicit null in the file is treated like an absent member and keeps the default.
    const Json::Value none;
    auto member = [&](const char* name) -> const Json::Value& {
        return server.isObject() && server.isMember(name) ? server[name] : none;
    };

    if (!member("socket").isNull()) {
        SetSocket(config, member("socket"), source);
    }
    if (!member("state_dir").isNull()) {
        config.stateDir = PathMember(member("state_dir"), "state_dir", source);
    }
    // Runs even when the member is absent, because the default group's number must be looked up
    // too: socketGid would otherwise stay 0. A system without the default group therefore has to
    // name another one in the file.
    SetSocketGroup(config,
                   member("socket_group").isNull() ? Json::Value(config.socketGroup)
                                                   : member("socket_group"),
                   source);

    if (!member("workers").isNull()) {
        config.workers = static_cast<int>(NumberMember(member("workers"), "workers", 0, 256, source));
    }
    // Zero, whether written or left by default, is resolved here: 2 cores give 4 workers, 16 give
    // 16. A failing sysconf returns -1 and also ends at 4, so the parsed count is at least 1.
    if (config.workers == 0) {
        // One per core, and never fewer than four: a worker mostly waits on
        // its call processes, and one user may take only half the workers,
        // so with two a person's page would be served one call at a time.
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        config.workers = cores > 4 ? static_cast<int>(cores) : 4;
    }
    if (!member("session_idle_seconds").isNull()) {
        config.sessionIdleSeconds = NumberMember(member("session_idle_seconds"),
                                                 "session_idle_seconds", 1, 31L * 24 * 3600, source);
    }
    if (!member("session_absolute_seconds").isNull()) {
        config.sessionAbsoluteSeconds =
            NumberMember(member("session_absolute_seconds"), "session_absolute_seconds", 1,
                         366L * 24 * 3600, source);
    }
    if (!member("body_limit").isNull()) {
        config.bodyLimit = NumberMember(member("body_limit"), "body_limit", 1024,
                                        256L * 1024 * 1024, source);
    }
    if (!member("stop_seconds").isNull()) {
        config.stopSeconds =
            static_cast<int>(NumberMember(member("stop_seconds"), "stop_seconds", 1, 600, source));
    }
    if (!member("login_free_failures").isNull()) {
        config.loginFreeFailures = static_cast<int>(
            NumberMember(member("login_free_failures"), "login_free_failures", 1, 1000, source));
    }
    if (!member("login_max_delay_seconds").isNull()) {
        config.loginMaxDelaySeconds = static_cast<int>(NumberMember(
            member("login_max_delay_seconds"), "login_max_delay_seconds", 1, 3600, source));
    }
    if (!member("sessions_per_user").isNull()) {
        config.sessionsPerUser = static_cast<int>(
            NumberMember(member("sessions_per_user"), "sessions_per_user", 1, 1000, source));
    }
    if (!member("login_records").isNull()) {
        config.loginRecords = static_cast<int>(
            NumberMember(member("login_records"), "login_records", 100, 1000000, source));
    }
    if (!member("user_calls_in_flight").isNull()) {
        config.userCallsInFlight = static_cast<int>(NumberMember(
            member("user_calls_in_flight"), "user_calls_in_flight", 0, 256, source));
    }
    if (!member("file_progress_seconds").isNull()) {
        config.fileProgressSeconds = static_cast<int>(NumberMember(
            member("file_progress_seconds"), "file_progress_seconds", 1, 3600, source));
    }
    const Json::Value& hosts = member("hosts");
    if (!hosts.isNull()) {
        if (!hosts.isArray()) {
            Fail(source, "hosts must be a list of host names");
        }
        for (const Json::Value& host : hosts) {
            // Blanks, slashes and "@" are refused, which catches a whole URL or a user part given
            // in place of a name. A colon passes, so an entry may carry a port.
            if (!host.isString() || host.asString().empty() ||
                host.asString().find_first_of(" \t\r\n/@") != std::string::npos) {
                Fail(source, "hosts must be a list of host names");
            }
            config.hosts.push_back(host.asString());
        }
    }
    const Json::Value& tiles = member("map_tiles");
    if (!tiles.isNull()) {
        // This wording serves a value that is not a text; for a text, IsMapTilesAddress gets the
        // same variable along with the address.
        std::string fault = "must be a text";
        if (!tiles.isString() || !IsMapTilesAddress(tiles.asString(), fault)) {
            Fail(source, "map_tiles " + fault);
        }
        config.mapTiles = tiles.asString();
    }
    return config;
}

// With 9 workers and no configured number a user gets 4 calls; with 1 worker the half is 0 and is
// raised to 1, as a limit of 0 would let no call through.
int UserCallsInFlight(const ServerConfig& config)
{
    if (config.userCallsInFlight > 0) {
        return config.userCallsInFlight;
    }
    return config.workers / 2 > 1 ? config.workers / 2 : 1;
}

// Adding 1023 before the division rounds up: 1024 bytes give 1, 1025 give 2.
long BodyLimitKib(const ServerConfig& config)
{
    return (config.bodyLimit + 1023) / 1024;
}

ServerConfig ReloadedServerConfig(const ServerConfig& running, const ServerConfig& next,
                                  std::vector<std::string>& fixed)
{
    ServerConfig result = next;
    // Takes a pointer to member, so one lambda serves fields of different types. With 8 workers
    // running and 4 in the new file, the result keeps 8 and "workers" is reported. A member not
    // passed to keep takes its new value at the reload.
    auto keep = [&](auto member, const char* name) {
        if (running.*member != next.*member) {
            fixed.push_back(name);
        }
        result.*member = running.*member;
    };
    keep(&ServerConfig::socket, "socket");
    keep(&ServerConfig::socketGroup, "socket_group");
    // Must stay next to the socketGroup line: std::unique below drops only neighbouring
    // duplicates, and both lines report the same name.
    keep(&ServerConfig::socketGid, "socket_group");
    keep(&ServerConfig::stateDir, "state_dir");
    keep(&ServerConfig::workers, "workers");
    // The session store is made once, at the start, with its key.
    keep(&ServerConfig::sessionIdleSeconds, "session_idle_seconds");
    keep(&ServerConfig::sessionAbsoluteSeconds, "session_absolute_seconds");
    keep(&ServerConfig::sessionsPerUser, "sessions_per_user");
    // The web server's Content-Security-Policy is written from it once.
    keep(&ServerConfig::mapTiles, "map_tiles");
    // A group given by name and by number is one change.
    fixed.erase(std::unique(fixed.begin(), fixed.end()), fixed.end());
    return result;
}

// Each text becomes a Json::Value on the way into the shared checks, and their messages name the
// command line as the source. Members are applied in turn, so a throw leaves the earlier ones
// already replaced.
void OverrideServerConfig(ServerConfig& config, int workers, const std::string& socket,
                          const std::string& socketGroup, const std::string& stateDir)
{
    const std::string source = "the command line";
    if (workers > 0) {
        config.workers = workers;
    }
    if (!socket.empty()) {
        SetSocket(config, socket, source);
    }
    if (!socketGroup.empty()) {
        SetSocketGroup(config, socketGroup, source);
    }
    if (!stateDir.empty()) {
        config.stateDir = PathMember(stateDir, "state_dir", source);
    }
}

}  // namespace webapid
