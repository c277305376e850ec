/*
 * Starts a whole photo server on the local machine for a test and talks to it over plain HTTP. The
 * constructor builds a scratch share, config, socket folder and web root, starts lighttpd and the
 * master process, and returns once a page is served and the expected workers run. Requests are put
 * together in SendHttp, travel through SendRawHttp and come back as an HttpReply with lower-case
 * header names. Login turns a user name into a token, which Call sends back as a cookie. The
 * set-up changes file owners, so it has to run as root.
 */
#include "support/server_harness.h"

#include "server/login.h"
#include "server/map_tiles.h"
#include "server/server_config.h"

#include "refhost/text/json_input.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace serversupport {

namespace {

// Used as plain numbers, each as both uid and gid, for chown and in the config. Extra accounts
// count upwards from kBobUid, so it has to stay the higher of the two.
const uid_t kAliceUid = 61001;
const uid_t kBobUid = 61002;

// Binds to port 0, so the kernel picks an unused port, and getsockname then tells which one it
// was.
int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    // The port has to be released before lighttpd can bind it. Another program can take it in
    // between, which is why the constructor is ready to start lighttpd again on a new port.
    close(fd);
    return ntohs(address.sin_port);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadWhole(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The command goes through the shell, so callers put single quotes around their paths. Any exit
// status but zero becomes an exception that carries the command.
void Run(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Joins the chunks of a chunked body. With "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, five
// bytes are taken from 3, and the next size line starts at 1 + 2 + 5 + 2 = 10, where the zero ends
// the loop. A body cut short gives what had arrived, but a size line that does not start with a
// number makes stoul throw.
std::string DecodeChunked(const std::string& body)
{
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos) {
            break;
        }
        const std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) {
            break;
        }
        out += body.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    return out;
}

}  // namespace

// The name must be given in lower case, because SendRawHttp stores the keys that way. A missing
// header and an empty one both give "".
std::string HttpReply::Header(const std::string& lowerName) const
{
    const auto found = headers.find(lowerName);
    return found == headers.end() ? "" : found->second;
}

// A body that fails the strict parser gives a null value instead of an exception, so callers can
// test the result directly.
Json::Value HttpReply::Json() const
{
    Json::Value value;
    std::string errors;
    if (!refhost::ParseStrictJson(body, value, errors)) {
        return Json::Value();
    }
    return value;
}

int ConnectLoopback(int port, const std::string& source)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !source.empty()) {
        sockaddr_in from {};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Builds the request text and leaves the sending to SendRawHttp. A caller's own Host header, in
// upper or lower case, replaces the default one, so a test can send a foreign host name.
HttpReply SendHttp(int port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, const std::string& body,
                   const std::string& source)
{
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    for (const std::string& header : headers) {
        host = host || Lower(header.substr(0, 5)) == "host:";
    }
    if (!host) {
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    // SendRawHttp reads until the other side closes, so without this header a kept-open connection
    // would hold it until the receive timeout.
    request += "Connection: close\r\n";
    for (const std::string& header : headers) {
        request += header + "\r\n";
    }
    // A POST states its length even when the body is empty, so the server need not guess whether
    // one follows.
    if (!body.empty() || method == "POST") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    return SendRawHttp(port, request, source);
}

// Sends the bytes exactly as given, so malformed requests can be tested too. If the connection
// fails or the answer has no complete HTTP/1.x head, the reply comes back as it was constructed.
HttpReply SendRawHttp(int port, const std::string& request, const std::string& source)
{
    const int fd = ConnectLoopback(port, source);
    HttpReply reply;
    if (fd < 0) {
        return reply;
    }
    // The limit holds for each recv, not for the whole answer. When it runs out the read loop ends
    // and whatever has arrived is parsed.
    timeval timeout {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (std::size_t sent = 0; sent < request.size();) {
        // Without MSG_NOSIGNAL, a server that closes early would end the test process with
        // SIGPIPE.
        const ssize_t wrote = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) {
            break;  // the server may answer before it read everything
        }
        sent += static_cast<std::size_t>(wrote);
    }
    std::string answer;
    char buffer[65536];
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);

    const std::size_t headEnd = answer.find("\r\n\r\n");
    if (answer.compare(0, 7, "HTTP/1.") != 0 || answer.size() < 9 || headEnd == std::string::npos) {
        return reply;
    }
    // "HTTP/1.1 " is nine characters long, so the status number starts at offset 9; the size check
    // above keeps that offset inside the string.
    reply.status = std::atoi(answer.c_str() + 9);
    std::istringstream head(answer.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        // For a value that is empty or all spaces the search gives npos, and erase then clears the
        // whole string.
        value.erase(0, value.find_first_not_of(' '));
        std::string& slot = reply.headers[name];
        // Repeated headers are kept in one slot, parted by newlines: two Set-Cookie lines become
        // "a=1\nb=2".
        slot += (slot.empty() ? "" : "\n") + value;
    }
    reply.body = answer.substr(headEnd + 4);
    if (Lower(reply.Header("transfer-encoding")) == "chunked") {
        reply.body = DecodeChunked(reply.body);
    }
    return reply;
}

// The content type must match exactly, so "application/json; charset=utf-8" does not pass.
bool IsEnvelope(const HttpReply& reply)
{
    return reply.Header("content-type") == "application/json" && reply.Json().isObject() &&
           reply.Json().isMember("success");
}

// An object without an error code gives 0, since jsoncpp reads a missing member as null and null
// as 0.
int ErrorCode(const HttpReply& reply)
{
    return reply.Json()["error"]["code"].asInt();
}

// Names that start with a dot are left out, which drops "." and ".." but hidden files as well. A
// folder that cannot be opened counts as 0.
std::size_t CountEntries(const std::string& dir)
{
    std::size_t count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            count += entry->d_name[0] != '.';
        }
        closedir(d);
    }
    return count;
}

// Escapes each byte outside the unreserved set, so a space becomes %20 and not a plus sign: the
// value "a b&c" is sent as "a%20b%26c".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    auto escape = [](const std::string& text) {
        std::string out;
        for (const char c : text) {
            const unsigned char byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
                out += c;
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", byte);
                out += hex;
            }
        }
        return out;
    };
    std::string out;
    for (const auto& field : fields) {
        out += (out.empty() ? "" : "&") + escape(field.first) + "=" + escape(field.second);
    }
    return out;
}

// Any name but alice gets the second text, including accounts from moreUsers, which own no private
// picture.
std::string ServerHarness::Marker(const std::string& user)
{
    return user == "alice" ? "Fishing boats in the harbour at dusk"
                           : "Morning mist over the mountain lake";
}

// The path starts with the share's configured name, "photo", and not with the folder on disk,
// which is called "share".
std::string ServerHarness::PictureHex(const std::string& user)
{
    return testsupport::Hex("/photo/" + user + "/private.jpg");
}

ServerHarness::ServerHarness(const Options& options)
{
    // The share: the generated pictures for everyone, and one folder per
    // user that only that user may read.
    const std::string share = dir_.MakeDir("share");
    Run(std::string("'") + ZUVAV_MAKE_FIXTURES_PATH + "' '" + share + "' >/dev/null");
    const std::pair<const char*, uid_t> owners[] = {{"alice", kAliceUid}, {"bob", kBobUid}};
    const char* const sources[] = {"harbour-at-dusk.jpg", "mountain-lake.jpg"};
    for (int i = 0; i < 2; ++i) {
        const std::string folder = dir_.MakeDir("share/" + std::string(owners[i].first));
        const std::string picture = folder + "/private.jpg";
        Run("cp '" + share + "/" + sources[i] + "' '" + picture + "'");
        if (chown(folder.c_str(), owners[i].second, owners[i].second) != 0 ||
            chown(picture.c_str(), owners[i].second, owners[i].second) != 0 ||
            chmod(folder.c_str(), 0700) != 0 || chmod(picture.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot hand the private folders over (run as root)");
        }
    }
    // The markers may stand only in the private pictures.
    std::remove((share + "/" + sources[0]).c_str());
    std::remove((share + "/" + sources[1]).c_str());

    std::vector<std::pair<std::string, uid_t>> accounts(std::begin(owners), std::end(owners));
    for (const std::string& name : options.moreUsers) {
        // The list already holds two accounts, so the first extra user gets 61002 + 2 - 1 = 61003
        // and the next 61004.
        accounts.emplace_back(name, kBobUid + static_cast<uid_t>(accounts.size() - 1));
    }
    Json::Value users(Json::arrayValue);
    for (const auto& owner : accounts) {
        // The clear password stays in memory for Login; the config file receives only its hash.
        passwords_[owner.first] = std::string("pw-") + owner.first + "-" + std::to_string(getpid());
        Json::Value user(Json::objectValue);
        user["name"] = owner.first;
        user["uid"] = owner.second;
        user["gid"] = owner.second;
        user["password"] = webapid::HashPassword(passwords_[owner.first]);
        // Every account may write to the whole share, so only the folder and file modes set above
        // keep alice and bob apart.
        user["access"]["photo"] = "rw";
        users.append(user);
    }
    Json::Value config(Json::objectValue);
    Json::Value photo(Json::objectValue);
    photo["name"] = "photo";
    photo["path"] = share;
    photo["indexed"] = options.indexed;
    config["shares"].append(photo);
    config["users"] = users;
    // These replace whole top-level members, "users" and "shares" included. A "server" member
    // given here is lost, because serverMembers is assigned afterwards.
    for (const std::string& name : options.hostMembers.getMemberNames()) {
        config[name] = options.hostMembers[name];
    }
    config["server"] = options.serverMembers;
    // Set last so that it wins over serverMembers: the start-up loop waits for exactly this number
    // of workers.
    config["server"]["workers"] = options.workers;
    const std::string configFile = dir_.WriteFile("config.json", config.toStyledString());
    chmod(configFile.c_str(), 0600);

    // The socket's folder: root and the web server's group only.
    const std::string socketDir = dir_.MakeDir("socket");
    const group* web = getgrnam("www-data");
    if (web == nullptr || chown(socketDir.c_str(), 0, web->gr_gid) != 0 ||
        chmod(socketDir.c_str(), 0750) != 0) {
        throw std::runtime_error("cannot give the socket folder to www-data");
    }
    socket_ = socketDir + "/webapi.sock";
    stateDir_ = options.stateDir.empty() ? dir_ / "state" : options.stateDir;

    // The page, copied where the web server's account can read it: the
    // checkout may lie in a folder only root can enter.
    const std::string webRoot = dir_ / "web";
    // The target must not exist yet, or cp -R would put the copy inside it. The capital X grants
    // search on folders without making ordinary files executable.
    Run("cp -R '" ZUVAV_SOURCE_DIR "/web' '" + webRoot + "' && chmod -R u=rwX,go=rX '" +
        webRoot + "'");
    const std::string errors = dir_ / "http_errors";
    Run("cp -R '" ZUVAV_SOURCE_DIR "/server/http_errors' '" + errors + "' && chmod -R u=rwX,go=rX '" +
        errors + "'");
    // The request bodies lighttpd spools: the web server's alone.
    uploadDir_ = dir_.MakeDir("uploads");
    // The group's number is used as the user's too, which relies on www-data having the same uid
    // and gid.
    if (chown(uploadDir_.c_str(), web->gr_gid, web->gr_gid) != 0 || chmod(uploadDir_.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot give the upload folder to www-data");
    }
    const std::string conf = dir_ / "lighttpd.conf";
    // lighttpd refuses bodies over the server's own limit.
    const webapid::ServerConfig serverConfig = webapid::ParseServerConfig(ReadWhole(configFile), configFile);
    // Worked out from the finished config file, so a limit changed through the options reaches
    // lighttpd as well.
    const std::string maxKib = std::to_string(webapid::BodyLimitKib(serverConfig));
    // The page may show the map's tiles from their origin.
    const std::string tilesOrigin = webapid::MapTilesOrigin(serverConfig.mapTiles);
    // Can be called again: each run takes a new port, rewrites the configuration and replaces
    // port_ and lighttpd_. The -D option keeps lighttpd in the foreground, so the process started
    // here is the one that children_ watches.
    auto startWebServer = [&] {
        port_ = FreeLoopbackPort();
        Run("sh '" ZUVAV_SOURCE_DIR "/tools/write_lighttpd_conf.sh' --errors '" + errors +
            "' --images '" + tilesOrigin + "' --uploads '" + uploadDir_ + "' 127.0.0.1 " +
            std::to_string(port_) + " '" + webRoot + "' '" + socket_ +
            "' " + maxKib + " www-data >'" + conf + "'");
        lighttpd_ = children_.Start({"/usr/sbin/lighttpd", "-D", "-f", conf}, dir_ / "lighttpd.log");
    };

    std::vector<std::string> args = {options.program.empty() ? ZUVAV_WEBAPID_PATH : options.program,
                                     "--config", configFile,
                                     "--module", options.module.empty() ? ZUVAV_MODULE_PATH : options.module,
                                     "--module", ZUVAV_SCRIPTED_MODULE_PATH,
                                     "--socket", socket_, "--socket-group", "www-data",
                                     "--state-dir", stateDir_, "--log-stderr"};
    if (options.uncontained) {
        args.push_back("--uncontained-for-measuring");
    }
    if (!options.indexer) {
        args.push_back("--no-indexer");
    }
    master_ = children_.Start(args, dir_ / "vorna-webapid.log");
    startWebServer();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Allows at most four new starts of lighttpd; after that the loop runs on to the deadline and
    // reports both logs. An exception from here skips ~ServerHarness, since the object was never
    // completed, and leaves the clean-up to the members' destructors.
    for (int restarts = 0;;) {
        // Another program may have taken the free port in the meantime.
        if (children_.Ended(lighttpd_) && ++restarts < 5) {
            startWebServer();
        }
        // A master that ended has refused its configuration or set-up.
        if (children_.Ended(master_)) {
            master_ = -1;
            throw std::runtime_error("the server did not start:\n" + ServerLog());
        }
        struct stat info {};
        // Ready means three things at once: the socket exists, lighttpd serves the page, and the
        // master has forked its full set of workers. The indexer is not counted among them.
        if (stat(socket_.c_str(), &info) == 0 && SendHttp(port_, "GET", "/").status == 200 &&
            static_cast<int>(Workers().size()) == options.workers) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the server did not start:\n" + ServerLog() +
                                     ReadWhole(dir_ / "lighttpd.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ServerHarness::~ServerHarness()
{
    children_.Stop(lighttpd_, 15);
    StopMaster(15);
}

// Returns -1 if the master is not running. Clearing master_ lets a test stop it early, and the
// destructor's own call then does nothing.
int ServerHarness::StopMaster(int waitSeconds)
{
    if (master_ <= 0) {
        return -1;
    }
    const int status = children_.Stop(master_, waitSeconds);
    master_ = -1;
    return status;
}

std::string ServerHarness::ServerLog() const
{
    return ReadWhole(dir_ / "vorna-webapid.log");
}

// Linux lists the children of the master's main thread as pids parted by spaces. Each one that is
// not the indexer counts as a worker: "812 813 814" with indexer 812 gives 813 and 814.
std::vector<pid_t> ServerHarness::Workers() const
{
    std::vector<pid_t> workers;
    std::istringstream children(testsupport::ReadProcessFile(
        "/proc/" + std::to_string(master_) + "/task/" + std::to_string(master_) + "/children"));
    for (pid_t pid; children >> pid;) {
        if (pid != Indexer()) {
            workers.push_back(pid);
        }
    }
    return workers;
}

// Finds the indexer by its process name, which the kernel ends with a newline, and returns -1 if
// no child bears it. A renamed indexer process would be counted as a worker, and the constructor's
// wait would not succeed.
pid_t ServerHarness::Indexer() const
{
    std::istringstream children(testsupport::ReadProcessFile(
        "/proc/" + std::to_string(master_) + "/task/" + std::to_string(master_) + "/children"));
    for (pid_t pid; children >> pid;) {
        if (testsupport::ReadProcessFile("/proc/" + std::to_string(pid) + "/comm") == "vorna-indexer\n") {
            return pid;
        }
    }
    return -1;
}

// Returns the session token, or "" if the first cookie in the reply is not "id".
std::string ServerHarness::Login(const std::string& user) const
{
    const HttpReply reply =
        SendHttp(port_, "POST", "/webapi/auth.cgi",
                 {"Content-Type: application/x-www-form-urlencoded"},
                 FormEncode({{"method", "login"}, {"account", user}, {"passwd", Password(user)}}));
    const std::string cookie = reply.Header("set-cookie");
    if (cookie.compare(0, 3, "id=") != 0) {
        return "";
    }
    // For "id=abc; path=/" the semicolon is at 6, so 6 - 3 = 3 characters are taken, "abc".
    // Without a semicolon the rest of the string is taken.
    return cookie.substr(3, cookie.find(';') - 3);
}

// The query goes into the request line as it is, so the caller must have escaped it. An empty
// token sends no cookie, which is how a test calls without a session.
HttpReply ServerHarness::Call(const std::string& token, const std::string& query,
                              const std::vector<std::string>& headers) const
{
    std::vector<std::string> all = headers;
    if (!token.empty()) {
        all.push_back(CookieHeader(token));
    }
    return SendHttp(port_, "GET", "/webapi/entry.cgi?" + query, all);
}

}  // namespace serversupport
