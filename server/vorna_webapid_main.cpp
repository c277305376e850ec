// vorna-webapid: the FastCGI web-API server behind the web server. Started
// as root, the master reads the configuration, loads the modules and binds
// the socket once, then supervises the workers that serve.
//
// vorna-webapid --hash-password reads a password from standard input and
// prints its crypt(3) hash for the configuration's "password";
// --check-config reads the configuration as a start would and says whether
// it is sound; --body-limit-kib prints the web server's body limit for it,
// --map-tiles-origin the origin its Content-Security-Policy lets images
// come from beside its own.
#include "server/http_interface.h"
#include "server/index_process.h"
#include "server/map_tiles.h"
#include "server/login.h"
#include "server/host_names.h"
#include "server/master_loop.h"
#include "server/program_files.h"
#include "server/server_config.h"
#include "server/sessions.h"
#include "server/user_slots.h"
#include "server/worker_loop.h"
#include "refhost/hostlog.h"

#include "refhost/contain/call_factory.h"
#include "refhost/contain/call_pool.h"
#include "refhost/contain/dispatch.h"
#include "refhost/config/host_config.h"
#include "refhost/startup/host_startup.h"
#include "refhost/api/module_loader.h"
#include "refhost/identity/identity.h"
#include "refhost/shares/share_reach.h"
#include "refhost/text/json_input.h"
#include "refhost/text/json_output.h"
#include "refhost/unique_fd.h"
#include "refhost/log_line.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: vorna-webapid [--config FILE] [--module FILE]... [--workers N]\n"
    "                     [--socket PATH] [--socket-group NAME] [--state-dir DIR]\n"
    "                     [--log-stderr] [--uncontained-for-measuring]\n"
    "       vorna-webapid --check-config [--config FILE]\n"
    "       vorna-webapid --body-limit-kib [--config FILE]\n"
    "       vorna-webapid --map-tiles-origin [--config FILE]\n"
    "       vorna-webapid --index-once [--config FILE] [--state-dir DIR]\n"
    "       vorna-webapid --hash-password | --version | --help\n"
    "\n"
    "Serves the web API over FastCGI on the socket the configuration's \"server\"\n"
    "member names. Run as root; stop with SIGTERM or SIGINT.\n"
    "\n"
    "  --config FILE     host configuration; default $VORNA_HOST_CONFIG\n"
    "  --module FILE     a module to load (may be repeated); default the module\n"
    "                    beside the host library\n"
    "  --workers N       number of workers instead of the configuration's\n"
    "  --socket PATH, --socket-group NAME, --state-dir DIR\n"
    "                    instead of the configuration's server members\n"
    "  --log-stderr      also write every system-log line to standard error\n"
    "  --check-config    read and check the configuration as a start would, and\n"
    "                    exit: 0 when it is sound, 2 with the fault on standard\n"
    "                    error\n"
    "  --body-limit-kib  print the configuration's body_limit in KiB, rounded up:\n"
    "                    the web server's server.max-request-size for it\n"
    "  --map-tiles-origin  print the origin of the configuration's map_tiles (an\n"
    "                    empty line when the map has no background): the web\n"
    "                    server's Content-Security-Policy allows images from it\n"
    "  --hash-password   read a password from standard input, print its hash\n"
    "  --index-once      build the metadata index of the indexed shares once and\n"
    "                    exit, without serving (progress on a terminal)\n"
    "  --no-indexer      keep no metadata index (for tests that fill one themselves)\n"
    "  --version         print the version and exit\n"
    "  --uncontained-for-measuring\n"
    "                    run calls inside the workers, without containment: only\n"
    "                    for measuring what containment costs, never for serving\n";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string config;
    std::vector<std::string> modules;
    int workers = 0;
    bool logStderr = false;
    bool hashPassword = false;
    bool indexOnce = false;
    bool noIndexer = false;
    bool uncontained = false;
    bool help = false;
    bool version = false;
    bool checkConfig = false;
    bool bodyLimitKib = false;
    bool mapTilesOrigin = false;
    std::string socket;       // overrides server.socket
    std::string socketGroup;  // overrides server.socket_group
    std::string stateDir;     // overrides server.state_dir
};

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw UsageError(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--check-config") {
            options.checkConfig = true;
        } else if (arg == "--body-limit-kib") {
            options.bodyLimitKib = true;
        } else if (arg == "--map-tiles-origin") {
            options.mapTilesOrigin = true;
        } else if (arg == "--config") {
            options.config = value();
        } else if (arg == "--module") {
            options.modules.push_back(value());
        } else if (arg == "--workers") {
            const std::string text = value();
            if (text.empty() || text.size() > 3 ||
                text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < 1) {
                throw UsageError("--workers needs a number from 1 to 999");
            }
            options.workers = std::stoi(text);
        } else if (arg == "--socket") {
            options.socket = value();
        } else if (arg == "--socket-group") {
            options.socketGroup = value();
        } else if (arg == "--state-dir") {
            options.stateDir = value();
        } else if (arg == "--log-stderr") {
            options.logStderr = true;
        } else if (arg == "--hash-password") {
            options.hashPassword = true;
        } else if (arg == "--index-once") {
            options.indexOnce = true;
        } else if (arg == "--no-indexer") {
            options.noIndexer = true;
        } else if (arg == "--uncontained-for-measuring") {
            options.uncontained = true;
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    if (options.config.empty() && !options.hashPassword && !options.help && !options.version) {
        const char* fromEnvironment = std::getenv("VORNA_HOST_CONFIG");
        if (fromEnvironment == nullptr || *fromEnvironment == '\0') {
            throw UsageError("give --config FILE (or set VORNA_HOST_CONFIG)");
        }
        options.config = fromEnvironment;
    }
    return options;
}

int HashPasswordFromInput()
{
    termios saved {};
    const bool terminal = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::cerr << "password: " << std::flush;
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    if (password.empty()) {
        std::cerr << "vorna-webapid: no password given\n";
        return 2;
    }
    std::cout << webapid::HashPassword(password) << "\n";
    return 0;
}

std::string ReadFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw refhost::ConfigError(file + ": cannot open: " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The configuration as a start reads it: the file's text, its host part, and
// its "server" member with the command line's replacements.
struct Configuration {
    std::string text;
    refhost::HostConfig host;
    webapid::ServerConfig server;
};

Configuration ReadConfiguration(const Options& options)
{
    Configuration read;
    read.text = ReadFile(options.config);
    read.host = refhost::ParseHostConfig(read.text, options.config);
    read.server = webapid::ParseServerConfig(read.text, options.config);
    webapid::OverrideServerConfig(read.server, options.workers, options.socket,
                                  options.socketGroup, options.stateDir);
    return read;
}

// --check-config, --body-limit-kib and --map-tiles-origin: the configuration read as a start
// reads it, nothing started.
int CheckConfiguration(const Options& options)
{
    try {
        const Configuration read = ReadConfiguration(options);
        if (options.bodyLimitKib) {
            std::cout << webapid::BodyLimitKib(read.server) << "\n";
        }
        if (options.mapTilesOrigin) {
            std::cout << webapid::MapTilesOrigin(read.server.mapTiles) << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "vorna-webapid: " << e.what() << "\n";
        return 2;
    }
    return 0;
}

// Said at each start and reload: a configuration without users serves
// nobody, which is how the package installs it.
void LogWhenNoUsers(const refhost::HostConfig& host)
{
    if (host.users.empty()) {
        LOG_LINE(LOG_WARNING, "%s names no users: nobody can log in until users are added",
                 host.source.c_str());
    }
}

// A folder that only this account may enter: made when missing, refused
// when someone else owns it or others may look into it.
void PrivateDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 077) != 0) {
        throw std::runtime_error(path + " must be a folder of this account's alone (mode 0700)");
    }
}

// The listening socket, connectable by root and the web server's group only.
// Its backlog is the system's largest, more than the connections the web
// server opens to it (see tools/write_lighttpd_conf.sh), so that a burst
// waits for a worker instead of being refused.
refhost::UniqueFd BindSocket(const webapid::ServerConfig& config)
{
    struct stat info {};
    if (lstat(config.socket.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            throw std::runtime_error(config.socket + " exists and is no socket");
        }
        unlink(config.socket.c_str());
    }
    refhost::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, config.socket.c_str(), sizeof address.sun_path - 1);
    // The umask (077) keeps the socket root's alone until it has its group.
    if (!fd || bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chown(config.socket.c_str(), geteuid(), config.socketGid) != 0 ||
        chmod(config.socket.c_str(), 0660) != 0 || listen(fd.Get(), SOMAXCONN) != 0) {
        throw std::runtime_error("cannot listen on " + config.socket + ": " + std::strerror(errno));
    }
    return fd;
}

// Named once at each start or reload; the server serves the others all the
// same.
void LogUnreachableShares()
{
    for (const std::string& line : refhost::UnreachableShares(refhost::CurrentHostConfig())) {
        LOG_LINE(LOG_WARNING, "%s", line.c_str());
    }
}

// The thumbnail cache lives with the server's state unless the
// configuration names a folder of its own.
void UseDefaultThumbnailFolder(refhost::HostConfig& host, const webapid::ServerConfig& config)
{
    if (host.thumbnailCache.folder.empty()) {
        host.thumbnailCache.folder = config.stateDir + "/thumbnails";
        PrivateDirectory(host.thumbnailCache.folder);
    }
}

// The metadata index lives with the server's state, never on a share,
// unless the configuration names its database.
void UseIndexDatabase(refhost::HostConfig& host, const webapid::ServerConfig& config)
{
    if (host.index.database.empty()) {
        PrivateDirectory(config.stateDir + "/index");
        host.index.database = config.stateDir + "/index/index.sqlite";
    }
}

// vorna-webapid --index-once: the configuration's index built without
// serving.
int IndexOnceWithoutServing(const Options& options)
{
    refhost::HostConfig host;
    try {
        const std::string text = ReadFile(options.config);
        host = refhost::ParseHostConfig(text, options.config);
        webapid::ServerConfig config = webapid::ParseServerConfig(text, options.config);
        webapid::OverrideServerConfig(config, options.workers, options.socket, options.socketGroup,
                                      options.stateDir);
        PrivateDirectory(config.stateDir);
        UseIndexDatabase(host, config);
    } catch (const std::exception& e) {
        std::cerr << "vorna-webapid: " << e.what() << "\n";
        return 2;
    }
    return webapid::IndexOnce(host);
}

// The configuration's text as call processes get it: without the users'
// password hashes, which no call needs.
std::string WithoutPasswords(const std::string& text)
{
    Json::Value config;
    std::string errors;
    if (!refhost::ParseStrictJson(text, config, errors) || !config.isObject()) {
        return text;  // not reached: the text was parsed before
    }
    Json::Value& users = config["users"];
    for (Json::ArrayIndex i = 0; users.isArray() && i < users.size(); ++i) {
        if (users[i].isObject()) {
            users[i].removeMember("password");
        }
    }
    return refhost::WriteJson(config);
}

// What a worker hands its call process factory: the configuration as call
// processes get it, where it came from, the thumbnail folder, the index's
// database and the modules.
std::string FactorySetup(const std::string& configText, const std::string& source,
                         const std::vector<std::string>& modules)
{
    Json::Value setup(Json::objectValue);
    setup["config"] = WithoutPasswords(configText);
    setup["source"] = source;
    setup["thumbnails"] = refhost::CurrentHostConfig().thumbnailCache.folder;
    setup["index"] = refhost::CurrentHostConfig().index.database;
    Json::Value& list = setup["modules"];
    list = Json::Value(Json::arrayValue);
    for (const std::string& module : modules) {
        list.append(module);
    }
    return refhost::WriteJson(setup);
}

// The call process factory (refhost/contain/call_factory.h): a fresh
// program that takes the configuration, loads the modules and then only
// starts call processes for the worker that started it.
int RunCallFactory(int argc, char** argv)
{
    const bool logStderr = argc > 2 && std::string(argv[2]) == "--log-stderr";
    hostlog::Open("vorna-webapid", LOG_DAEMON,
                  logStderr ? hostlog::LogCopy::ToStderr : hostlog::LogCopy::None);
    umask(077);
    std::vector<std::unique_ptr<refhost::LoadedModule>> modules;
    try {
        std::string text;
        Json::Value setup;
        std::string errors;
        if (!refhost::ReceiveCallFactorySetup(text) ||
            !refhost::ParseStrictJson(text, setup, errors) || !setup.isObject()) {
            LOG_LINE(LOG_ERR, "the call process factory got no setup");
            return 1;
        }
        refhost::HostConfig host =
            refhost::ParseHostConfig(setup["config"].asString(), setup["source"].asString());
        host.thumbnailCache.folder = setup["thumbnails"].asString();
        host.index.database = setup["index"].asString();
        refhost::StartHost(std::move(host));
        for (const Json::Value& file : setup["modules"]) {
            modules.push_back(std::make_unique<refhost::LoadedModule>(file.asString()));
        }
    } catch (const std::exception& e) {
        LOG_LINE(LOG_ERR, "the call process factory cannot start: %s", e.what());
        return 1;
    }
    refhost::ServeCallFactory();
}

int Run(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--call-factory") {
        return RunCallFactory(argc, argv);
    }
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "vorna-webapid: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    if (options.version) {
        std::cout << "vorna-webapid " ZUVAV_VERSION "\n";
        return 0;
    }
    if (options.hashPassword) {
        return HashPasswordFromInput();
    }
    if (options.checkConfig || options.bodyLimitKib || options.mapTilesOrigin) {
        return CheckConfiguration(options);
    }
    hostlog::Open("vorna-webapid", LOG_DAEMON,
                  options.logStderr ? hostlog::LogCopy::ToStderr : hostlog::LogCopy::None);
    umask(077);
    if (options.indexOnce) {
        return IndexOnceWithoutServing(options);
    }

    std::vector<std::unique_ptr<refhost::LoadedModule>> modules;
    webapid::ServerConfig config;
    refhost::UniqueFd listening;
    std::string configText;  // as installed, for the call process factories
    std::optional<const webapid::SessionStore> sessions;
    try {
        Configuration read = ReadConfiguration(options);
        configText = read.text;
        refhost::HostConfig host = std::move(read.host);
        config = read.server;
        if (geteuid() != 0) {
            std::cerr << "vorna-webapid: not running as root: calls can run only as this account\n";
        }
        PrivateDirectory(config.stateDir);
        PrivateDirectory(config.stateDir + "/sessions");
        PrivateDirectory(config.stateDir + "/logins");
        PrivateDirectory(config.stateDir + "/slots");
        sessions.emplace(config.stateDir + "/sessions", config.stateDir + "/fingerprint.key",
                         config.sessionIdleSeconds, config.sessionAbsoluteSeconds,
                         config.sessionsPerUser);
        UseDefaultThumbnailFolder(host, config);
        UseIndexDatabase(host, config);
        refhost::StartHost(std::move(host));
        sessions->RemoveUnmatched(refhost::CurrentHostConfig());
        LogWhenNoUsers(refhost::CurrentHostConfig());
        LogUnreachableShares();
        if (options.modules.empty()) {
            options.modules.push_back(refhost::DefaultModulePath());
        }
        for (const std::string& file : options.modules) {
            modules.push_back(std::make_unique<refhost::LoadedModule>(file));
        }
        listening = BindSocket(config);
    } catch (const std::exception& e) {
        std::cerr << "vorna-webapid: " << e.what() << "\n";
        return 2;
    }

    // Made again from the "server" member at each reload.
    std::unique_ptr<const webapid::UserSlots> slots;
    std::unique_ptr<const webapid::LoginThrottle> throttle;
    // The pool of the worker that serves (made in runWorker, after the fork).
    refhost::CallPool* pool = nullptr;
    webapid::CallRunner runner = [&pool](const refhost::CallRequest& call, refhost::UniqueFd* file) {
        return pool->Run(call, file);
    };
    if (options.uncontained) {
        LOG_LINE(LOG_WARNING, "calls run uncontained: a measuring mode, not for serving");
        runner = [](const refhost::CallRequest& call, refhost::UniqueFd* file) {
            refhost::CallReply reply = refhost::RunCallInProcess(call, file);
            // The call switched this worker's effective ids; the saved ones
            // are still root's, so it can take them back for the next call.
            if (refhost::TakeRootBack()) {
                LOG_LINE(LOG_AUTH | LOG_CRIT, "cannot take root back after a call");
            }
            return reply;
        };
    }
    // Holds the installed configuration and the server's settings: made
    // again when others are installed.
    std::unique_ptr<const webapid::HttpInterface> http;
    auto serve = [&] {
        http.reset();
        slots = std::make_unique<const webapid::UserSlots>(config.stateDir + "/slots",
                                                           webapid::UserCallsInFlight(config));
        throttle = std::make_unique<const webapid::LoginThrottle>(
            config.stateDir + "/logins", config.loginFreeFailures, config.loginMaxDelaySeconds);
        webapid::HttpLimits limits;
        limits.slots = slots.get();
        limits.hosts = webapid::AnsweredHosts(config.hosts);
        limits.configFile = options.config;
        limits.mapTiles = config.mapTiles;
        http = std::make_unique<const webapid::HttpInterface>(refhost::CurrentHostConfig(),
                                                              *sessions, *throttle, runner, limits);
    };
    serve();

    webapid::Supervision plan;
    plan.workers = config.workers;
    plan.stopSeconds = config.stopSeconds;
    plan.runWorker = [&] {
        // Each worker owns the pool of its call processes and tends it,
        // through a watch of its own (made here, after the fork).
        refhost::CallPool workerPool;
        pool = &workerPool;
        webapid::CallProcessCare care;
        if (!options.uncontained) {
            // The factory is started from this program's file, not forked
            // from a process that served a request: at the worker's first
            // contained call.
            refhost::CallFactoryStart factory;
            factory.program = "/proc/self/exe";
            factory.name = webapid::ProgramPath();
            factory.arguments.push_back("--call-factory");
            if (options.logStderr) {
                factory.arguments.push_back("--log-stderr");
            }
            factory.setup = FactorySetup(configText, options.config, options.modules);
            workerPool.UseFactory(factory);
            care.tend = [&workerPool] { return workerPool.Tend(); };
            care.watchFd = workerPool.WatchFd();
        }
        return webapid::ServeRequests(listening.Get(), *http, config.bodyLimit,
                                      config.fileProgressSeconds, care);
    };
    if (!options.noIndexer) {
        plan.runIndexer = [&] {
            listening.Reset();  // the indexer serves no request
            return webapid::RunIndexProcess(refhost::CurrentHostConfig());
        };
    }
    plan.housekeeping = [&] {
        sessions->RemoveExpired();
        std::vector<std::string> accounts;
        for (const refhost::UserConfig& user : refhost::CurrentHostConfig().users) {
            accounts.push_back(user.name);
        }
        throttle->RemoveStale(config.loginRecords, accounts);
    };
    // SIGHUP: the shares, users and limits of the file, and the members of
    // "server" that can change while it serves; the socket, the state and
    // the workers only at the next start. A file that does not parse changes
    // nothing.
    plan.reload = [&] {
        try {
            Configuration read = ReadConfiguration(options);
            std::vector<std::string> fixed;
            webapid::ServerConfig next = webapid::ReloadedServerConfig(config, read.server, fixed);
            UseDefaultThumbnailFolder(read.host, next);
            UseIndexDatabase(read.host, next);
            http.reset();
            refhost::StartHost(std::move(read.host));
            // The sessions of users that are gone or changed end now, not
            // only at their next request: a user added again gets none back.
            sessions->RemoveUnmatched(refhost::CurrentHostConfig());
            configText = read.text;
            config = next;
            plan.stopSeconds = config.stopSeconds;
            for (const std::string& name : fixed) {
                LOG_LINE(LOG_WARNING, "server.%s changed: restart needed", name.c_str());
            }
        } catch (const std::exception& e) {
            LOG_LINE(LOG_ERR, "configuration not reloaded, serving on as before: %s", e.what());
            if (!http) {
                serve();
            }
            return false;
        }
        serve();
        LOG_LINE(LOG_INFO, "configuration reloaded from %s", options.config.c_str());
        LogWhenNoUsers(refhost::CurrentHostConfig());
        LogUnreachableShares();
        return true;
    };
    // After an upgrade the program, the host library or a module at its path
    // is another than this process runs: a worker started now would start
    // call processes that mix the two. The master then runs its program
    // again instead, from its path.
    plan.programReplaced = [&] {
        const std::string replaced = webapid::ReplacedRunningFile(options.modules);
        if (!replaced.empty()) {
            LOG_LINE(LOG_WARNING, "%s changed on disk: starting the new program", replaced.c_str());
        }
        return !replaced.empty();
    };
    const int status = webapid::SuperviseWorkers(plan);
    unlink(config.socket.c_str());
    if (status == webapid::kStoppedForNewProgram) {
        closelog();
        webapid::RunProgramAgain(argv);
        std::cerr << "vorna-webapid: cannot run " << webapid::ProgramPath() << " again: "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    const int status = Run(argc, argv);
    closelog();
    return status;
}
