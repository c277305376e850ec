// vorna-webapi: the command-line host. It loads the modules, runs one call
// in a contained call process and prints its reply as one JSON document.
//
// Exit status: 0 the call succeeded, 1 the call answered an error, 2 a usage,
// configuration or module-load error (message on standard error, nothing on
// standard output).
//
// Error codes of the host itself (beside the modules' own):
//   100  the call was never answered (for instance a method that failed with
//        an exception, or a call process that crashed or ran over a limit)
//   102  no API of that name is registered
//   103  the API has no such method
//   104  the API exists, but not in that version
#include "refhost/contain/call_pool.h"
#include "refhost/config/host_config.h"
#include "refhost/startup/host_startup.h"
#include "refhost/text/json_input.h"
#include "refhost/api/module_loader.h"
#include "refhost/hostlog.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Goes to standard output with status 0 for --help, and to standard error with status 2 after a
// command-line fault.
const char kUsage[] =
    "usage: vorna-webapi [--config FILE] [--user NAME] [--session ID] [--module FILE]...\n"
    "                    [--log-stderr] API VERSION METHOD [PARAM...]\n"
    "\n"
    "Calls METHOD of API VERSION once and prints the reply as one JSON document:\n"
    "  {\"success\":true,\"data\":RESULT} or\n"
    "  {\"success\":false,\"error\":{\"code\":N[,\"errors\":PAYLOAD]}}\n"
    "\n"
    "  PARAM           name=text (a JSON string) or name:=json (any JSON value)\n"
    "  --config FILE   host configuration; default $VORNA_HOST_CONFIG, then the\n"
    "                  built-in demo configuration\n"
    "  --user NAME     the logged-in user; default the account this runs as\n"
    "  --session ID    the session id of the call\n"
    "  --module FILE   a module to load (may be repeated); default the module\n"
    "                  beside the host library\n"
    "  --log-stderr    also write every system-log line to standard error\n"
    "  --version       print the version and exit\n"
    "\n"
    "Error codes of the host: 100 the call was never answered (it failed, crashed\n"
    "or ran over a limit of the configuration's call_limits), 102 no such API,\n"
    "103 no such method, 104 no such version of the API.\n"
    "Exit status: 0 success, 1 the call answered an error, 2 usage, configuration\n"
    "or module error.\n";

const char kDefaultSession[] = "vorna-webapi-session";

// Thrown for a fault in what was typed. Where it is caught decides the output: from ParseOptions
// the usage text follows the message, from the later start-up steps the message stands alone.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the command line gave, with an empty user or an empty modules list standing for "not
// given"; Run fills those in before the call.
struct Options {
    std::string config;
    // Kept apart from config so that --config with an empty name still counts as given and does
    // not fall through to the environment.
    bool haveConfig = false;
    std::string user;
    std::string session = kDefaultSession;
    std::vector<std::string> modules;
    bool logStderr = false;
    bool help = false;
    bool showVersion = false;
    std::string api;
    int version = 0;
    std::string method;
    // Starts as an object, not null, so a call without any PARAM carries {}.
    Json::Value params{Json::objectValue};
};

int ParseVersion(const std::string& text)
{
    // strtol tells an overflow only through errno and never clears it, so an old value would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // "2x" leaves end at the x and is refused. Empty text leaves end at the closing NUL and would
    // pass as 0, hence its own test. 3000000000 fits a 64-bit long but not an int, so the range is
    // checked before the cast.
    if (text.empty() || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) {
        throw UsageError("VERSION must be a whole number, not \"" + text + "\"");
    }
    return static_cast<int>(value);
}

// The text must be a whole JSON value: name:=abc is refused, while name:="abc" gives a string.
Json::Value ParseJsonValue(const std::string& name, const std::string& text)
{
    Json::Value value;
    std::string errors;
    if (!refhost::ParseStrictJson(text, value, errors)) {
        throw UsageError("parameter \"" + name + "\": invalid JSON: " + errors);
    }
    return value;
}

void AddParam(Json::Value& params, const std::string& arg)
{
    // Only the first equals sign splits, so a=b=c is the name a with the text b=c.
    const std::string::size_type equals = arg.find('=');
    if (equals == std::string::npos) {
        throw UsageError("PARAM must be name=text or name:=json, not \"" + arg + "\"");
    }
    // For size:=5 the equals sign is at 5 and the colon at 4, so the name is the first 4
    // characters and 5 is read as a number; size=5 gives the string "5". The test for equals > 0
    // keeps "=x" from reading before the start of the text.
    const bool json = equals > 0 && arg[equals - 1] == ':';
    const std::string name = arg.substr(0, json ? equals - 1 : equals);
    const std::string text = arg.substr(equals + 1);
    if (name.empty()) {
        throw UsageError("PARAM without a name: \"" + arg + "\"");
    }
    // Assigning to a member that exists would silently replace it, so a repeat is refused first.
    if (params.isMember(name)) {
        throw UsageError("parameter \"" + name + "\" given twice");
    }
    params[name] = json ? ParseJsonValue(name, text) : Json::Value(text);
}

Options ParseOptions(int argc, char** argv)
{
    Options options;
    int i = 1;
    // Takes the word after the option and moves the shared index onto it; the loop's own step then
    // passes it. The word is taken as it is, even when it begins with "--".
    auto value = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc) {
            throw UsageError(option + " needs a value");
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        // Ends the options, so that an API name beginning with "--" can follow.
        if (arg == "--") {
            ++i;
            break;
        }
        // The first word without "--" is the API. Options placed after it are no longer recognised
        // and count as VERSION, METHOD or PARAM.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            break;
        }
        // Returns at once, before the three required words are asked for; a bad option further
        // left has already thrown.
        if (arg == "--help") {
            options.help = true;
            return options;
        } else if (arg == "--version") {
            options.showVersion = true;
            return options;
        } else if (arg == "--config") {
            options.config = value(arg);
            options.haveConfig = true;
        } else if (arg == "--user") {
            options.user = value(arg);
        } else if (arg == "--session") {
            options.session = value(arg);
        } else if (arg == "--module") {
            options.modules.push_back(value(arg));
        } else if (arg == "--log-stderr") {
            options.logStderr = true;
        } else {
            throw UsageError("unknown option " + arg);
        }
    }
    if (argc - i < 3) {
        throw UsageError("API, VERSION and METHOD are required");
    }
    options.api = argv[i++];
    options.version = ParseVersion(argv[i++]);
    options.method = argv[i++];
    for (; i < argc; ++i) {
        AddParam(options.params, argv[i]);
    }
    return options;
}

std::string OwnAccountName()
{
    // The effective user id counts, not the real one. The record is the C library's own storage,
    // which a later lookup may overwrite, so the name is returned as a copy.
    const passwd* account = getpwuid(geteuid());
    if (account == nullptr) {
        throw UsageError("the account this runs as has no name; give --user");
    }
    return account->pw_name;
}

// The demo share's folder: demo/ beside the folder of this program
// (build/bin/ -> build/demo/), where tools/demo.sh makes it.
std::string DemoFolder()
{
    char self[PATH_MAX];
    // readlink writes no closing NUL, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return "demo";
    }
    const std::string program(self, static_cast<std::size_t>(length));
    return program.substr(0, program.rfind('/')) + "/../demo";
}

// The first source present wins: --config, then the environment variable, then the demo. A
// variable set to nothing counts as unset.
refhost::HostConfig ChooseConfig(const Options& options)
{
    if (options.haveConfig) {
        return refhost::LoadHostConfig(options.config);
    }
    const char* fromEnvironment = std::getenv("VORNA_HOST_CONFIG");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return refhost::LoadHostConfig(fromEnvironment);
    }
    return refhost::DemoHostConfig(DemoFolder());
}

int Run(int argc, char** argv)
{
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const UsageError& e) {
        hostlog::PrintError(e.what());
        std::cerr << "\n" << kUsage;
        return 2;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    if (options.showVersion) {
        std::cout << "vorna-webapi " ZUVAV_VERSION "\n";
        return 0;
    }

    // Opened only after parsing, which decides on the copy to standard error, and before the
    // modules load, so that their first lines are covered.
    hostlog::Open("vorna-webapi", LOG_USER, options.logStderr ? hostlog::LogCopy::ToStderr : hostlog::LogCopy::None);

    // Declared ahead of the pool and outside the try block, so the modules outlive both the
    // loading and the pool, which is destroyed first.
    std::vector<std::unique_ptr<refhost::LoadedModule>> modules;
    try {
        if (options.user.empty()) {
            options.user = OwnAccountName();
        }
        refhost::StartHost(ChooseConfig(options));
        if (options.modules.empty()) {
            options.modules.push_back(refhost::DefaultModulePath());
        }
        // Loaded in command-line order; the first one that throws ends the run with status 2
        // before any call is made.
        for (const std::string& file : options.modules) {
            modules.push_back(std::make_unique<refhost::LoadedModule>(file));
        }
    } catch (const std::exception& e) {
        hostlog::PrintError(e.what());
        return 2;
    }

    refhost::CallRequest call;
    call.api = options.api;
    call.version = options.version;
    call.method = options.method;
    call.params = options.params;
    call.user = options.user;
    call.sessionId = options.session;
    // The one call's pool: its process is ended when the pool is.
    refhost::CallPool pool;
    const refhost::CallReply reply = pool.Run(call);

    std::cout << reply.text << '\n';
    // Forces the buffered reply out so that a failed write, such as on a full disk, shows in the
    // stream state below instead of being lost behind status 0.
    std::cout.flush();
    if (!std::cout) {
        hostlog::PrintError("cannot write the reply");
        return 2;
    }
    return reply.success ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const int status = Run(argc, argv);
    // Comes after Run has returned, when its pool and modules are already destroyed, so anything
    // they log while going still uses the opened log.
    closelog();
    return status;
}
