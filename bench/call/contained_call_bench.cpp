// One "info" call contained (limits, the user's identity for good, the reply
// over a socket) against the same call dispatched in this process, on the
// same generated pictures in one run: contained both in the user's kept call
// process and in a call process of its own per call. The ratios to
// in-process are printed last. Run as root, the calls are
// made for a user of its own ids, so the identity change is measured too.
#include "refhost/contain/call_pool.h"
#include "refhost/config/host_config.h"
#include "refhost/startup/host_startup.h"
#include "refhost/api/module_loader.h"

#include "generated_pictures.h"
#include "run_recorder.h"
#include "support/test_host.h"

#include <benchmark/benchmark.h>
#include <grp.h>
#include <json/value.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using benchsupport::kInfoPictures;

// Ids of the user the calls are made for when this runs as root.
const uid_t kBenchUid = 48213;
const gid_t kBenchGid = 48214;

class Host {
public:
    explicit Host(const std::string& dir) : dir_(dir)
    {
        Install(true);
        module_ = std::make_unique<refhost::LoadedModule>(ZUVAV_MODULE_PATH);
    }

    // keep: the user's call process serves call after call; otherwise every
    // call has a process of its own.
    void Install(bool keep) const
    {
        const bool root = geteuid() == 0;
        const std::string config =
            "{\"codepage\": 42, \"keep_call_processes\": " + std::string(keep ? "true" : "false") +
            ", \"shares\": [{\"name\": \"photo\", \"path\": \"" + dir_ +
            "\"}], \"users\": [{\"name\": \"bench\", \"uid\": " +
            std::to_string(root ? kBenchUid : getuid()) +
            ", \"gid\": " + std::to_string(root ? kBenchGid : getgid()) +
            ", \"access\": {\"photo\": \"ro\"}}]}";
        refhost::StartHost(refhost::ParseHostConfig(config, "benchmark"));
    }

    // The pool of this program's calls, as a serving loop owns one.
    refhost::CallPool& pool() { return pool_; }

private:
    std::string dir_;
    std::unique_ptr<refhost::LoadedModule> module_;
    refhost::CallPool pool_;
};

refhost::CallRequest InfoCall(const std::string& picture)
{
    refhost::CallRequest call;
    call.api = "VORNA.Core.ZuvavAzoduz";
    call.version = 1;
    call.method = "info";
    call.params["path"] = testsupport::Hex("/photo/" + picture);
    call.user = "bench";
    call.sessionId = "bench-session";
    return call;
}

// The in-process calls leave the process switched to the user; a contained
// call is made from the identity the program started with.
uid_t gStartEuid = 0;
gid_t gStartEgid = 0;
std::vector<gid_t> gStartGroups;

void BackToTheStartIdentity()
{
    if (geteuid() == gStartEuid && getegid() == gStartEgid) {
        return;
    }
    // Every step is tried, whatever the one before gave.
    bool restored = setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0;
    restored = setgroups(gStartGroups.size(), gStartGroups.data()) == 0 && restored;
    restored = setresgid(static_cast<gid_t>(-1), gStartEgid, static_cast<gid_t>(-1)) == 0 && restored;
    restored = setresuid(static_cast<uid_t>(-1), gStartEuid, static_cast<uid_t>(-1)) == 0 && restored;
    (void)restored;
}

Host* gHost = nullptr;

refhost::CallReply RunContained(const refhost::CallRequest& call, refhost::UniqueFd* file)
{
    return gHost->pool().Run(call, file);
}

template <refhost::CallReply (*RunCall)(const refhost::CallRequest&, refhost::UniqueFd*), bool keep>
void Info(benchmark::State& state, std::string picture)
{
    BackToTheStartIdentity();
    gHost->Install(keep);
    const refhost::CallRequest call = InfoCall(picture);
    for (auto _ : state) {
        refhost::CallReply reply = RunCall(call, nullptr);
        // Looked at in the text: reading it back is no part of a call.
        if (!reply.success || reply.text.find("\"exif\":[") == std::string::npos) {
            state.SkipWithError("the call did not read the picture");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void PrintRatios(const benchsupport::RunRecorder& recorder)
{
    double keptTotal = 0;
    double ownTotal = 0;
    double inProcessTotal = 0;
    std::printf("\nmicroseconds per call; kept: the user's kept call process, own: a call "
                "process per call\n%-28s %10s %10s %10s %8s %8s\n",
                "picture", "kept", "own", "in-process", "kept/in", "own/in");
    for (const char* picture : kInfoPictures) {
        const auto kept = recorder.Time(std::string("info/contained_kept/") + picture);
        const auto own = recorder.Time(std::string("info/contained_own/") + picture);
        const auto inProcess = recorder.Time(std::string("info/in_process/") + picture);
        if (!kept || !own || !inProcess) {
            continue;
        }
        keptTotal += *kept;
        ownTotal += *own;
        inProcessTotal += *inProcess;
        std::printf("%-28s %10.1f %10.1f %10.1f %8.3f %8.3f\n", picture, *kept, *own, *inProcess,
                    *kept / *inProcess, *own / *inProcess);
    }
    if (inProcessTotal > 0) {
        std::printf("%-28s %10.1f %10.1f %10.1f %8.3f %8.3f  (target: within 2.0)\n",
                    "all pictures", keptTotal, ownTotal, inProcessTotal,
                    keptTotal / inProcessTotal, ownTotal / inProcessTotal);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    gStartEuid = geteuid();
    gStartEgid = getegid();
    gStartGroups.resize(static_cast<std::size_t>(getgroups(0, nullptr)));
    gStartGroups.resize(static_cast<std::size_t>(
        getgroups(static_cast<int>(gStartGroups.size()), gStartGroups.data())));

    benchsupport::GeneratedPictures pictures;
    Host host(pictures.Path());
    gHost = &host;

    // Alternating per picture, so that both see the same state of the file
    // cache.
    for (const char* picture : kInfoPictures) {
        benchmark::RegisterBenchmark((std::string("info/in_process/") + picture).c_str(),
                                     Info<refhost::RunCallInProcess, true>, std::string(picture))
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("info/contained_kept/") + picture).c_str(),
                                     Info<RunContained, true>, std::string(picture))
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("info/contained_own/") + picture).c_str(),
                                     Info<RunContained, false>, std::string(picture))
            ->Unit(benchmark::kMicrosecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchsupport::RunRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    PrintRatios(recorder);
    benchmark::Shutdown();
    BackToTheStartIdentity();
    return 0;
}
