// The web server started for real for a test, a load run or a benchmark:
// lighttpd on a free loopback port in front, vorna-webapid behind it, both in
// a temporary folder with two users (alice and bob, each with a private 0700
// folder and a 0600 picture whose caption is the user's marker) and the
// module and the scripted methods loaded. Must run as root. Whatever way the
// harness or the test program ends, both programs and their children end.
#pragma once

#include "support/child_group.h"
#include "support/test_host.h"

#include <json/value.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace serversupport {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; repeats joined by "\n"
    std::string body;

    std::string Header(const std::string& lowerName) const;
    // The body as JSON; a null value when it is none.
    Json::Value Json() const;
};

// Whether reply is the JSON envelope: application/json, an object with a
// "success" member.
bool IsEnvelope(const HttpReply& reply);

// The envelope's error code; 0 when it has none.
int ErrorCode(const HttpReply& reply);

// How many entries of dir have a name that does not begin with a dot; 0
// when it cannot be read.
std::size_t CountEntries(const std::string& dir);

// A connected loopback TCP socket to port (the caller closes it), or -1;
// from the loopback address source ("127.0.0.2") when one is given, so that
// the server sees another client address.
int ConnectLoopback(int port, const std::string& source = "");

// One request on a fresh loopback connection (from source, as above).
// headers: "Name: value" lines; a Host header among them replaces the
// loopback one.
HttpReply SendHttp(int port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers = {}, const std::string& body = "",
                   const std::string& source = "");

// request, bytes as they stand, on a fresh loopback connection; the answer
// as read until the server closes it (at most 30 s).
HttpReply SendRawHttp(int port, const std::string& request, const std::string& source = "");

// "name=value&..." with every byte outside the unreserved set escaped.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

class ServerHarness {
public:
    struct Options {
        int workers = 2;
        Json::Value serverMembers{Json::objectValue};  // added to the "server" member
        Json::Value hostMembers{Json::objectValue};    // added to the configuration ("index", ...)
        bool indexed = false;                          // the share "photo" is indexed
        bool uncontained = false;
        // The server program and the module it loads; empty for the ones
        // of this build (a benchmark sets another build's beside them).
        std::string program;
        std::string module;
        // Whether the server keeps the index of an indexed share itself;
        // false for tests that fill the index on their own.
        bool indexer = true;
        // The server's state_dir; "": a folder of the harness's own.
        std::string stateDir;
        // Users beside alice and bob, with their own passwords and "rw" on
        // the share but no private folder; ids follow bob's.
        std::vector<std::string> moreUsers;
    };

    explicit ServerHarness(const Options& options);
    ServerHarness() : ServerHarness(Options()) {}
    ~ServerHarness();
    ServerHarness(const ServerHarness&) = delete;
    ServerHarness& operator=(const ServerHarness&) = delete;

    int Port() const { return port_; }
    pid_t MasterPid() const { return master_; }
    pid_t LighttpdPid() const { return lighttpd_; }
    const std::string& StateDir() const { return stateDir_; }
    // The configuration file the server reads (again on SIGHUP).
    std::string ConfigFile() const { return dir_ / "config.json"; }
    // Where lighttpd spools request bodies.
    const std::string& UploadDir() const { return uploadDir_; }
    const testsupport::TempDir& Dir() const { return dir_; }
    std::string Password(const std::string& user) const { return passwords_.at(user); }
    // The caption of the user's private picture, found in nothing else.
    static std::string Marker(const std::string& user);
    // The share path of the user's private picture, as hex.
    static std::string PictureHex(const std::string& user);

    // Logs user in and returns the session token from the cookie ("" on failure).
    std::string Login(const std::string& user) const;
    // GET /webapi/entry.cgi?query with the session cookie of token.
    HttpReply Call(const std::string& token, const std::string& query,
                   const std::vector<std::string>& headers = {}) const;
    std::string CookieHeader(const std::string& token) const { return "Cookie: id=" + token; }

    // The master's children that serve (the workers).
    std::vector<pid_t> Workers() const;
    // The master's indexer process (named "vorna-indexer"), or -1.
    pid_t Indexer() const;
    // Sends SIGTERM to the master and waits for it; its exit status, or -1.
    int StopMaster(int waitSeconds);
    std::string ServerLog() const;

private:
    testsupport::TempDir dir_;
    // After the folder, so that the programs end before it is removed,
    // also when the set-up throws.
    testsupport::ChildGroup children_;
    std::string stateDir_;
    std::string uploadDir_;
    std::string socket_;
    std::map<std::string, std::string> passwords_;
    int port_ = 0;
    pid_t lighttpd_ = -1;
    pid_t master_ = -1;
};

}  // namespace serversupport
