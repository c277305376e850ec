// One "list" call of the module on a folder of 10,000 pictures and 10,000
// other files, against the host's file-listing service alone (the very
// request document the module sends, through APIRunner::Exec) and against a
// bare readdir-and-stat of the same folder. Prints the ratios at the end:
//   module share = (module call - service call) / service call  (target <= 0.25)
//   service / bare readdir-and-stat                             (target <= 2)
#include "api_registry.h"
#include "host_config.h"
#include "host_startup.h"
#include "list_service.h"
#include "module_loader.h"

#include "host/webapi.h"
#include "support/test_host.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

const int kPictures = 10000;
const int kOthers = 10000;
const char* const kUser = "bench";

// The folder under test, created once and removed at the end.
struct Folder {
    testsupport::TempDir root;
    std::string share = root.MakeDir("photo");  // real path of the share "photo"

    Folder()
    {
        static const char* const kPictureExt[] = {"jpg", "JPG", "png", "nef", "Jpeg"};
        static const char* const kOtherExt[] = {"txt", "mp4", "doc", "jpg.bak", "xmp"};
        char name[64];
        for (int i = 0; i < kPictures; ++i) {
            std::snprintf(name, sizeof name, "/IMG_%05d.%s", i, kPictureExt[i % 5]);
            Touch(share + name);
        }
        for (int i = 0; i < kOthers; ++i) {
            std::snprintf(name, sizeof name, "/other_%05d.%s", i, kOtherExt[i % 5]);
            Touch(share + name);
        }
    }

    static void Touch(const std::string& file)
    {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw std::runtime_error("cannot create " + file);
        }
        close(fd);
    }
};

std::unique_ptr<Folder> gFolder;
std::unique_ptr<refhost::LoadedModule> gModule;
Json::Value gServiceRequest;  // what the module sends to the service


VORNA::APIResponse CallModule()
{
    Json::Value params;
    params["share"] = testsupport::Hex("/photo");
    VORNA::APIRequest request(params, kUser, "bench-session");
    VORNA::APIResponse response;
    refhost::DispatchApi("VORNA.Core.ZuvavAzoduz", 1, "list", request, response);
    return response;
}

void SetUpHost()
{
    gFolder = std::make_unique<Folder>();
    refhost::HostConfig config;
    config.source = "list benchmark";
    config.shares.push_back({"photo", gFolder->share, true});
    refhost::UserConfig user;
    user.name = kUser;
    user.uid = getuid();
    user.gid = getgid();
    user.access["photo"] = refhost::Access::ReadWrite;
    config.users.push_back(user);
    refhost::StartHost(config);
    gModule = std::make_unique<refhost::LoadedModule>(ZUVAV_MODULE_PATH);

    // Record the module's request document once, then put the real service
    // back.
    refhost::RegisterApi("VORNA.Vaultry.List", 2, "list",
                         [](VORNA::APIRequest& request, VORNA::APIResponse& response) {
                             gServiceRequest = request.Params();
                             response.SetSuccess(Json::Value());
                         });
    CallModule();
    refhost::RegisterListService();
    if (gServiceRequest.isNull()) {
        throw std::runtime_error("the module did not call the file-listing service");
    }
}

// The module's call, with the time spent inside the file service measured
// in the same iterations: the module's own share is what remains.
void BM_ModuleList(benchmark::State& state)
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
        VORNA::APIResponse response = CallModule();
        if (!response.IsSuccess() || response.Result()["list"].size() != kPictures) {
            state.SkipWithError("the module's listing is wrong");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    refhost::RegisterApi("VORNA.Vaultry.List", 2, "list", service);
    state.counters["in_service_ms"] =
        benchmark::Counter(serviceSeconds * 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ModuleList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ServiceList(benchmark::State& state)
{
    for (auto _ : state) {
        Json::Value reply;
        VORNA::APIRunner::Exec(reply, "VORNA.Vaultry.List", 2, "list", gServiceRequest, kUser);
        if (reply["data"]["files"].size() != kPictures) {
            state.SkipWithError("the service's listing is wrong");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_ServiceList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareReaddirStat(benchmark::State& state)
{
    for (auto _ : state) {
        DIR* dir = opendir(gFolder->share.c_str());
        if (dir == nullptr) {
            state.SkipWithError("opendir failed");
            break;
        }
        const int fd = dirfd(dir);
        long long bytes = 0;
        int count = 0;
        while (const dirent* entry = readdir(dir)) {
            struct stat st;
            if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                bytes += st.st_size + st.st_mtim.tv_sec;
                ++count;
            }
        }
        closedir(dir);
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_BareReaddirStat)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output as usual, and each benchmark's real time per iteration kept
// for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                realNs[run.run_name.function_name] =
                    run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
                const auto inService = run.counters.find("in_service_ms");
                if (inService != run.counters.end()) {
                    inServiceNs = inService->second.value * 1e6;
                }
            }
        }
    }

    std::map<std::string, double> realNs;
    double inServiceNs = 0;  // per module call, inside the file service
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    try {
        SetUpHost();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "list_bench: %s\n", e.what());
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto& t = reporter.realNs;
    const auto module = t.find("BM_ModuleList");
    const auto service = t.find("BM_ServiceList");
    const auto bare = t.find("BM_BareReaddirStat");
    if (module != t.end() && reporter.inServiceNs > 0) {
        std::printf("module's own share, same calls: (module - time in service) / time in service"
                    " = %.3f (target <= 0.25)\n",
                    (module->second - reporter.inServiceNs) / reporter.inServiceNs);
    }
    if (module != t.end() && service != t.end()) {
        std::printf("module's own share, separate runs: (module - service) / service = %.3f\n",
                    (module->second - service->second) / service->second);
    }
    if (service != t.end() && bare != t.end()) {
        std::printf("service / bare readdir-and-stat = %.3f (target <= 2)\n",
                    service->second / bare->second);
    }
    if (module == t.end() || service == t.end() || bare == t.end()) {
        std::printf("some ratios left out: they need all three benchmarks\n");
    }
    gModule.reset();
    gFolder.reset();
    benchmark::Shutdown();
    return 0;
}
