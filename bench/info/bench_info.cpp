// One "info" call through the loaded module and the reference host, against
// a bare loop over the metadata library that opens the same file, reads it
// and prints every datum the module would show. Both run on the same
// generated pictures in one run; the ratio module / bare is printed last.
#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"
#include "refhost/api/host_startup.h"
#include "refhost/api/module_loader.h"

#include "host/codepage.h"
#include "host/privilege.h"
#include "host/webapi.h"
#include "bare_metadata.h"
#include "generated_pictures.h"
#include "run_recorder.h"
#include "support/test_host.h"

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

using benchsupport::kInfoPictures;

std::string UserName()
{
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "bench";
}

// The host with share "photo" over the pictures and the module loaded.
class Host {
public:
    explicit Host(const std::string& dir) : user_(UserName())
    {
        const std::string config = "{\"codepage\": 42, \"shares\": [{\"name\": \"photo\", \"path\": \"" +
                                   dir + "\"}], \"users\": [{\"name\": \"" + user_ +
                                   "\", \"uid\": " + std::to_string(getuid()) +
                                   ", \"gid\": " + std::to_string(getgid()) +
                                   ", \"access\": {\"photo\": \"ro\"}}]}";
        refhost::StartHost(refhost::ParseHostConfig(config, "benchmark"));
        module_ = std::make_unique<refhost::LoadedModule>(ZUVAV_MODULE_PATH);
    }
    const std::string& User() const { return user_; }

private:
    std::string user_;
    std::unique_ptr<refhost::LoadedModule> module_;
};

benchsupport::GeneratedPictures* gPictures = nullptr;
Host* gHost = nullptr;

void ModuleInfo(benchmark::State& state, std::string picture)
{
    Json::Value params;
    params["path"] = testsupport::Hex("/photo/" + picture);
    for (auto _ : state) {
        VORNA::APIRequest request(params, gHost->User(), "bench-session");
        VORNA::APIResponse response;
        refhost::DispatchApi("VORNA.Core.ZuvavAzoduz", 1, "info", request, response);
        if (!response.IsSuccess() || response.Result()["exif"].isNull()) {
            state.SkipWithError("the call did not read the picture");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}

// Only the host services a call of "info" asks for, without the picture:
// what the module's share of the time is measured against.
void HostServices(benchmark::State& state, std::string picture)
{
    const std::string path = "/photo/" + picture;
    for (auto _ : state) {
        int codePage = 0;
        VLIBCCodePageGet(VLIBC_CODEPAGE_SYSTEM, &codePage);
        VORNAPrivilege::PrivilegeUtil::SetEUGID(gHost->User(), true);
        VORNAPrivilege::FileAccessor accessor;
        std::string fullPath = accessor.GetFullPath(path, gHost->User());
        const bool allowed = accessor.HasShareDownloadPrivilege(path, gHost->User(), "bench-session");
        benchmark::DoNotOptimize(fullPath);
        benchmark::DoNotOptimize(allowed);
    }
}

void BareExiv2(benchmark::State& state, std::string picture)
{
    const std::string file = gPictures->Path() + "/" + picture;
    for (auto _ : state) {
        std::string printed = benchsupport::PrintMetadataBare(file);
        benchmark::DoNotOptimize(printed);
    }
}

void PrintRatios(const benchsupport::RunRecorder& recorder)
{
    double moduleTotal = 0;
    double bareTotal = 0;
    double hostTotal = 0;
    std::printf("\nmicroseconds per call; host: the host services alone; own: (module - host) / bare\n");
    std::printf("%-28s %12s %12s %12s %8s %8s\n", "picture", "module", "bare", "host", "ratio",
                "own");
    for (const char* picture : kInfoPictures) {
        const auto module = recorder.Time(std::string("info/module/") + picture);
        const auto bare = recorder.Time(std::string("info/bare_exiv2/") + picture);
        const auto host = recorder.Time(std::string("info/host_services/") + picture);
        if (!module || !bare || !host) {
            continue;
        }
        moduleTotal += *module;
        bareTotal += *bare;
        hostTotal += *host;
        std::printf("%-28s %12.1f %12.1f %12.1f %8.3f %8.3f\n", picture, *module, *bare, *host,
                    *module / *bare, (*module - *host) / *bare);
    }
    if (bareTotal > 0) {
        std::printf("%-28s %12.1f %12.1f %12.1f %8.3f %8.3f  (target: ratio within 1.10)\n",
                    "all pictures", moduleTotal, bareTotal, hostTotal, moduleTotal / bareTotal,
                    (moduleTotal - hostTotal) / bareTotal);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchsupport::GeneratedPictures pictures;
    Host host(pictures.Path());
    gPictures = &pictures;
    gHost = &host;

    // Alternate the two per picture so that both see the same state of the
    // file cache.
    for (const char* picture : kInfoPictures) {
        benchmark::RegisterBenchmark((std::string("info/module/") + picture).c_str(), ModuleInfo,
                                     std::string(picture))
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("info/bare_exiv2/") + picture).c_str(),
                                     BareExiv2, std::string(picture))
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("info/host_services/") + picture).c_str(),
                                     HostServices, std::string(picture))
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
    return 0;
}
