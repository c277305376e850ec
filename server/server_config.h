// The web server's own settings: the "server" member of the host
// configuration file. The host library ignores that member; only
// vorna-webapid reads it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace webapid {

struct ServerConfig {
    // The FastCGI socket the web server connects to; the folder must exist.
    std::string socket = "/run/vorna-webapid/webapi.sock";
    // The group that may connect to the socket: the web server's.
    std::string socketGroup = "www-data";
    gid_t socketGid = 0;
    // Root-only folder of the sessions and the failed-login records.
    std::string stateDir = "/var/lib/vorna-webapid";
    int workers = 0;  // worker processes; 0: one per core
    long sessionIdleSeconds = 30 * 60;
    long sessionAbsoluteSeconds = 12 * 60 * 60;
    long bodyLimit = 1024 * 1024;  // bytes of a request body
    int stopSeconds = 10;          // how long calls in flight may finish on SIGTERM
    int loginFreeFailures = 5;     // failed logins per account or address before the delay
    int loginMaxDelaySeconds = 60;  // the longest delay between two tries
    int sessionsPerUser = 20;       // live sessions of one user; a new one ends the oldest
    int loginRecords = 10000;       // failed-login records kept; the oldest are forgotten first
    // Calls of one user in flight at once, over all workers; 0: half the
    // workers, at least one.
    int userCallsInFlight = 0;
    int fileProgressSeconds = 30;  // a file answer the client takes no byte of this long ends
    // More names (a Host header, with or without its port) the server
    // answers to, beside the machine's own (host_names.h), the address it
    // listens on and "localhost".
    std::vector<std::string> hosts;
    // The map's tile address (map_tiles.h); "" switches its background off.
    std::string mapTiles;
};

// Parses the "server" member of the configuration text (absent: every
// default). Throws refhost::ConfigError naming source and the fault.
ServerConfig ParseServerConfig(const std::string& text, const std::string& source);

// The calls one user may have in flight: the configured number, or half the
// workers and at least one.
int UserCallsInFlight(const ServerConfig& config);

// The web server's server.max-request-size for the body limit: KiB, rounded
// up, so that it refuses every body the server would refuse and no other.
long BodyLimitKib(const ServerConfig& config);

// The settings to serve with after a reload that read next while running
// serves: next's, except for the members that only a start can change (the
// socket, its group, the state folder, the workers, the sessions' limits),
// which stay running's;
// the names of those among them that next changes are put in fixed.
ServerConfig ReloadedServerConfig(const ServerConfig& running, const ServerConfig& next,
                                  std::vector<std::string>& fixed);

// Replaces the members given on the command line (0 or "": keep), with the
// same checks. Throws refhost::ConfigError.
void OverrideServerConfig(ServerConfig& config, int workers, const std::string& socket,
                          const std::string& socketGroup, const std::string& stateDir);

}  // namespace webapid
