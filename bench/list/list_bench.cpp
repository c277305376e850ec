// "list" at the scale of real photo folders: folders of 1,000, 10,000 and
// 100,000 pictures plus as many other files, sorted by name, size and
// mtime, all in one run with the bare floor beside them (list_floor.h: one
// getdents64 pass, a case-insensitive extension match, an fstatat of every
// picture, a full sort by name).
//
// Measured side by side:
//   Service/N/KEY  the host's file-listing service, called as the module
//                  calls it (its very request document, through
//                  APIRunner::Exec);
//   Floor/N        the bare floor in this process;
//   Module/N/KEY   the module's whole "list" call, with the time spent inside
//                  the service counted in the same calls;
//   Cli/N          a whole command-line "list" (sort by name), start to exit,
//                  with its peak resident size;
//   BareProgram/N  a bare C program doing the floor and printing the first
//                  10,000 names with size and mtime, start to exit.
// The ratios follow the benchmarks' own output. As root the calls are made
// for another user (nobody), so that every identity switch really happens.
#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"
#include "refhost/startup/host_startup.h"
#include "list_floor.h"
#include "picture_folders.h"
#include "refhost/services/list_service.h"
#include "refhost/api/module_loader.h"
#include "run_recorder.h"

#include "host/webapi.h"
#include "support/test_host.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

const int kSizes[] = {1000, 10000, 100000};
const char* const kKeys[] = {"name", "size", "mtime"};
const int kLimit = 10000;  // what the module asks for
const char* const kUser = "bench";

std::string ShareName(int pictures)
{
    return "p" + std::to_string(pictures);
}

// The folders under test, created once and removed at the end.
struct Folders {
    testsupport::TempDir root;
    std::map<int, std::string> paths;
    std::string configFile;

    Folders()
    {
        for (const int n : kSizes) {
            paths[n] = root.MakeDir(ShareName(n));
            benchsupport::MakePictureFolder(paths[n], n);
        }
    }
};

std::unique_ptr<Folders> gFolders;
std::unique_ptr<refhost::LoadedModule> gModule;
Json::Value gServiceRequest;  // what the module sends to the service

// The account the calls are made for: nobody when this runs as root.
uid_t CallUid()
{
    return geteuid() == 0 ? 65534 : getuid();
}
gid_t CallGid()
{
    return geteuid() == 0 ? 65534 : getgid();
}

Json::Value ModuleParams(int n, const char* key)
{
    Json::Value params;
    params["share"] = testsupport::Hex("/" + ShareName(n));
    params["sort_by"] = key;
    return params;
}

VORNA::APIResponse CallModule(int n, const char* key)
{
    VORNA::APIRequest request(ModuleParams(n, key), kUser, "bench-session");
    VORNA::APIResponse response;
    refhost::DispatchApi("VORNA.Core.ZuvavAzoduz", 1, "list", request, response);
    return response;
}

Json::Value ServiceRequest(int n, const char* key)
{
    Json::Value request = gServiceRequest;
    request["folder_path"] = "/" + ShareName(n);
    request["sort_by"] = key;
    return request;
}

void SetUpHost()
{
    gFolders = std::make_unique<Folders>();
    Json::Value config;
    config["codepage"] = 42;
    Json::Value user;
    user["name"] = kUser;
    user["uid"] = static_cast<Json::UInt>(CallUid());
    user["gid"] = static_cast<Json::UInt>(CallGid());
    for (const int n : kSizes) {
        config["shares"].append(testsupport::Share(ShareName(n), gFolders->paths[n], true));
        user["access"][ShareName(n)] = "ro";
    }
    config["users"].append(user);
    gFolders->configFile = gFolders->root / "host.json";
    std::ofstream(gFolders->configFile) << config.toStyledString();
    refhost::StartHost(refhost::LoadHostConfig(gFolders->configFile));
    gModule = std::make_unique<refhost::LoadedModule>(ZUVAV_MODULE_PATH);

    // Record the module's request document once, then put the real service
    // back.
    refhost::RegisterApi("VORNA.Vaultry.List", 2, "list",
                         [](VORNA::APIRequest& request, VORNA::APIResponse& response) {
                             gServiceRequest = request.Params();
                             response.SetSuccess(Json::Value());
                         });
    CallModule(kSizes[0], "name");
    refhost::RegisterListService();
    if (gServiceRequest.isNull()) {
        throw std::runtime_error("the module did not call the file-listing service");
    }
}

bool ListingIsRight(const Json::Value& result, int n)
{
    return result["list"].size() == static_cast<Json::ArrayIndex>(std::min(n, kLimit)) &&
           result["total"].asInt() == n;
}

void BM_Service(benchmark::State& state, int n, const char* key)
{
    const Json::Value request = ServiceRequest(n, key);
    for (auto _ : state) {
        Json::Value reply;
        VORNA::APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", request, kUser);
        if (reply["data"]["files"].size() != static_cast<Json::ArrayIndex>(std::min(n, kLimit))) {
            state.SkipWithError("the service's listing is wrong");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void BM_Floor(benchmark::State& state, int n)
{
    const std::string& dir = gFolders->paths[n];
    for (auto _ : state) {
        floor_listing listing;
        if (floor_list(dir.c_str(), &listing) != 0 || listing.count != static_cast<size_t>(n)) {
            state.SkipWithError("the floor's listing is wrong");
            break;
        }
        benchmark::DoNotOptimize(listing.entries);
        floor_free(&listing);
    }
}

// The module's call, with the time spent inside the file service measured
// in the same iterations: the module's own share is what remains.
void BM_Module(benchmark::State& state, int n, const char* key)
{
    const refhost::ApiFunction service = refhost::FindApi("VORNA.Vaultry.List", 2, "list");
    double serviceSeconds = 0;
    refhost::RegisterApi("VORNA.Vaultry.List", 2, "list",
                         [&](VORNA::APIRequest& request, VORNA::APIResponse& response) {
                             const auto start = std::chrono::steady_clock::now();
                             service(request, response);
                             serviceSeconds += std::chrono::duration<double>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count();
                         });
    for (auto _ : state) {
        VORNA::APIResponse response = CallModule(n, key);
        if (!response.IsSuccess() || !ListingIsRight(response.Result(), n)) {
            state.SkipWithError("the module's listing is wrong");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    refhost::RegisterApi("VORNA.Vaultry.List", 2, "list", service);
    state.counters["in_service_ms"] =
        benchmark::Counter(serviceSeconds * 1e3, benchmark::Counter::kAvgIterations);
}

// The identity this program started with. Every module call leaves the
// process switched to the caller's user (nothing switches back); programs
// are started as this program was.
struct StartIdentity {
    uid_t euid = geteuid();
    gid_t egid = getegid();
    std::vector<gid_t> groups = Groups();

    static std::vector<gid_t> Groups()
    {
        std::vector<gid_t> list(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
        const int count = getgroups(static_cast<int>(list.size()), list.data());
        list.resize(static_cast<std::size_t>(std::max(count, 0)));
        return list;
    }

    void Restore() const
    {
        const uid_t keepUid = static_cast<uid_t>(-1);
        if (geteuid() != euid || getegid() != egid) {
            // Every step is tried, whatever the one before gave.
            bool restored = setresuid(keepUid, 0, keepUid) == 0;
            restored = setgroups(groups.size(), groups.data()) == 0 && restored;
            restored = setresgid(static_cast<gid_t>(-1), egid, static_cast<gid_t>(-1)) == 0 && restored;
            restored = setresuid(keepUid, euid, keepUid) == 0 && restored;
            (void)restored;
        }
    }
};
const StartIdentity gStartIdentity;

// Runs program with args to its exit, standard output and error on
// /dev/null; its exit status.
int Spawn(const char* program, const std::vector<std::string>& args)
{
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The peak resident size (KiB) of one run of program, or -1. Measured
// through the small peak-rss program: a program started straight from this
// big process would count this process's peak as its own.
long PeakRssKb(const char* program, const std::vector<std::string>& args)
{
    const std::string file = gFolders->root / "peak-rss.txt";
    std::vector<std::string> wrapped = {file, program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    if (Spawn(ZUVAV_PEAK_RSS_PATH, wrapped) != 0) {
        return -1;
    }
    long kb = -1;
    std::ifstream(file) >> kb;
    return kb;
}

// The command line's arguments after the program.
std::vector<std::string> CliArgs(int n)
{
    return {"--config", gFolders->configFile, "--user", kUser,
            "VORNA.Core.ZuvavAzoduz", "1", "list", "share=" + testsupport::Hex("/" + ShareName(n))};
}

// Whole runs, start to exit; then the peak resident size of a few more.
void BM_Cli(benchmark::State& state, int n)
{
    gStartIdentity.Restore();
    for (auto _ : state) {
        if (Spawn(ZUVAV_WEBAPI_PATH, CliArgs(n)) != 0) {
            state.SkipWithError("the command-line call failed");
            break;
        }
    }
    long peakKb = 0;
    for (int i = 0; i < 3; ++i) {
        peakKb = std::max(peakKb, PeakRssKb(ZUVAV_WEBAPI_PATH, CliArgs(n)));
    }
    state.counters["peak_rss_kb"] = static_cast<double>(peakKb);
}

void BM_BareProgram(benchmark::State& state, int n)
{
    gStartIdentity.Restore();
    const std::vector<std::string> args = {gFolders->paths[n], std::to_string(kLimit)};
    for (auto _ : state) {
        if (Spawn(ZUVAV_LIST_FLOOR_PATH, args) != 0) {
            state.SkipWithError("the bare program failed");
            break;
        }
    }
    state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb(ZUVAV_LIST_FLOOR_PATH, args));
}

// A command-line "list" answers what the module answers, "total" included.
void CheckCli()
{
    gStartIdentity.Restore();
    for (const int n : kSizes) {
        const testsupport::ProgramResult run = testsupport::RunProgram(ZUVAV_WEBAPI_PATH, CliArgs(n));
        Json::Value reply;
        if (run.exitStatus != 0 || !testsupport::ParseJson(run.out, reply) ||
            !ListingIsRight(reply["data"], n)) {
            throw std::runtime_error("command-line list of " + ShareName(n) + " is wrong: " +
                                     run.err.substr(0, 500));
        }
    }
}

void RegisterBenchmarks()
{
    for (const int n : kSizes) {
        const std::string size = std::to_string(n);
        const double minTime = n >= 100000 ? 1.0 : 0.5;
        benchmark::RegisterBenchmark(("Floor/" + size).c_str(), BM_Floor, n)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(minTime);
        for (const char* key : kKeys) {
            benchmark::RegisterBenchmark(("Service/" + size + "/" + key).c_str(), BM_Service, n, key)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(minTime);
            benchmark::RegisterBenchmark(("Module/" + size + "/" + key).c_str(), BM_Module, n, key)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(minTime);
        }
        benchmark::RegisterBenchmark(("Cli/" + size).c_str(), BM_Cli, n)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(minTime);
        benchmark::RegisterBenchmark(("BareProgram/" + size).c_str(), BM_BareProgram, n)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(minTime);
    }
}

void PrintRatio(const char* what, double numerator, double denominator, const char* target)
{
    if (numerator > 0 && denominator > 0) {
        std::printf("  %-52s %7.3f  %s\n", what, numerator / denominator, target);
    } else {
        std::printf("  %-52s     n/a  %s\n", what, target);
    }
}

// Every benchmark here counts in milliseconds.
void PrintRatios(const benchsupport::RunRecorder& recorder)
{
    auto time = [&](const std::string& name) { return recorder.Time(name).value_or(0.0); };
    std::printf("\nRatios, measured side by side in this run:\n");
    for (const int n : kSizes) {
        const std::string size = std::to_string(n);
        std::printf("%d pictures + %d other files:\n", n, n);
        for (const char* key : kKeys) {
            const std::string service = "Service/" + size + "/" + key;
            const std::string what = "service / floor, sort by " + std::string(key);
            const char* target = n == 10000 ? "(target <= 1.2)"
                                 : n == 100000 && std::string(key) == "name" ? "(target <= 0.5)"
                                                                             : "";
            PrintRatio(what.c_str(), time(service), time("Floor/" + size), target);
        }
        for (const char* key : kKeys) {
            const std::string module = "Module/" + size + "/" + key;
            const double inService = recorder.Counter(module, "in_service_ms");
            const std::string what = "module's own share of the service, sort by " + std::string(key);
            PrintRatio(what.c_str(), time(module) - inService, inService,
                       n == 10000 ? "(target <= 0.20)" : "");
        }
        PrintRatio("whole CLI list / bare C program, sort by name", time("Cli/" + size),
                   time("BareProgram/" + size),
                   n == 10000 ? "(target <= 1.6)" : n == 100000 ? "(target <= 0.5)" : "");
    }
    const double rss10k = recorder.Counter("Cli/10000", "peak_rss_kb");
    const double rss100k = recorder.Counter("Cli/100000", "peak_rss_kb");
    std::printf("peak RSS of a CLI list: %.0f KiB at 10,000, %.0f KiB at 100,000\n", rss10k,
                rss100k);
    PrintRatio("peak RSS, CLI list at 100,000 / at 10,000", rss100k, rss10k, "(target <= 1.5)");
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    try {
        SetUpHost();
        CheckCli();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "list_bench: %s\n", e.what());
        return 1;
    }
    RegisterBenchmarks();
    benchsupport::RunRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    PrintRatios(recorder);
    gModule.reset();
    gFolders.reset();
    benchmark::Shutdown();
    return 0;
}
