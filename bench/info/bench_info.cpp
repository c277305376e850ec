// One "info" call through the loaded module and the reference host, against
// a bare loop over the metadata library that opens the same file, reads it
// and prints every datum the module would show, and the host services alone
// that a call asks for. All three run on the same generated pictures in
// alternating short rounds on one CPU (interleaved_rounds.h); the ratios
// printed are medians of the rounds' ratios. --pairs=N sets the rounds.
#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"
#include "refhost/startup/host_startup.h"
#include "refhost/api/module_loader.h"

#include "host/codepage.h"
#include "host/privilege.h"
#include "host/webapi.h"
#include "bare_metadata.h"
#include "generated_pictures.h"
#include "interleaved_rounds.h"
#include "support/test_host.h"

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <memory>
#include <stdexcept>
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

const int kCallsPerPicture = 25;  // in each round: about 50 ms of module calls

void ModuleInfo(const std::string& picture)
{
    Json::Value params;
    params["path"] = testsupport::Hex("/photo/" + picture);
    VORNA::APIRequest request(params, gHost->User(), "bench-session");
    VORNA::APIResponse response;
    refhost::DispatchApi("VORNA.Core.ZuvavAzoduz", 1, "info", request, response);
    if (!response.IsSuccess() || response.Result()["exif"].isNull()) {
        throw std::runtime_error("the call did not read " + picture);
    }
    benchmark::DoNotOptimize(response);
}

// Only the host services a call of "info" asks for, without the picture:
// what the module's share of the time is measured against.
void HostServices(const std::string& picture)
{
    const std::string path = "/photo/" + picture;
    int codePage = 0;
    VLIBCCodePageGet(VLIBC_CODEPAGE_SYSTEM, &codePage);
    VORNAPrivilege::PrivilegeUtil::SetEUGID(gHost->User(), true);
    VORNAPrivilege::FileAccessor accessor;
    std::string fullPath = accessor.GetFullPath(path, gHost->User());
    const bool allowed = accessor.HasShareDownloadPrivilege(path, gHost->User(), "bench-session");
    benchmark::DoNotOptimize(fullPath);
    benchmark::DoNotOptimize(allowed);
}

void BareExiv2(const std::string& picture)
{
    std::string printed = benchsupport::PrintMetadataBare(gPictures->Path() + "/" + picture);
    benchmark::DoNotOptimize(printed);
}

// The rounds' microseconds per call, by contender and picture.
std::map<std::string, std::map<std::string, std::vector<double>>> gPerPicture;

// A round of call on every picture: microseconds per call over all of them
// (each picture counts once however long it takes).
double Round(const std::string& name, const std::function<void(const std::string&)>& call)
{
    double total = 0;
    for (const char* picture : kInfoPictures) {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kCallsPerPicture; ++i) {
            call(picture);
        }
        const double us = std::chrono::duration<double, std::micro>(
                              std::chrono::steady_clock::now() - begin)
                              .count() /
                          kCallsPerPicture;
        gPerPicture[name][picture].push_back(us);
        total += us;
    }
    return total;
}

void PrintPictures(const benchsupport::InterleavedRounds& rounds)
{
    std::printf("\nmicroseconds per call, medians of %d rounds; host: the host services alone; own: "
                "(module - host) / bare\n",
                rounds.Pairs());
    std::printf("%-28s %12s %12s %12s %8s %8s\n", "picture", "module", "bare", "host", "ratio",
                "own");
    for (const char* picture : kInfoPictures) {
        const double module = benchsupport::SpreadOf(gPerPicture["module"][picture]).median;
        const double bare = benchsupport::SpreadOf(gPerPicture["bare"][picture]).median;
        const double host = benchsupport::SpreadOf(gPerPicture["host"][picture]).median;
        std::printf("%-28s %12.1f %12.1f %12.1f %8.3f %8.3f\n", picture, module, bare, host,
                    module / bare, (module - host) / bare);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchsupport::RoundsOptions options;
    if (!benchsupport::ReadOnlyPairsArguments("bench_info", argc, argv, options)) {
        return 2;
    }
    benchsupport::GeneratedPictures pictures;
    Host host(pictures.Path());
    gPictures = &pictures;
    gHost = &host;

    const benchsupport::InterleavedRounds rounds(
        {{"module", [] { return Round("module", ModuleInfo); }},
         {"bare", [] { return Round("bare", BareExiv2); }},
         {"host", [] { return Round("host", HostServices); }}},
        options);
    PrintPictures(rounds);
    benchsupport::PrintRatioHeader();
    rounds.PrintRatio("info through the module / Exiv2 alone", "module", "bare", "us",
                      {benchsupport::Target::Direction::kAtMost, 1.10});
    rounds.PrintValue("  beside it: the host services alone", "host", "us");
    return 0;
}
