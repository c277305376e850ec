// The thumbnail service's cost on a 24-megapixel JPEG (6000 x 4000, noise
// over gradients, quality 90: the size and entropy of a camera's picture):
//   uncached:      GET of its 256-pixel thumbnail through lighttpd and
//                  vorna-webapid, with the file's time moved before every
//                  request so that the cache never has it;
//   cached:        the same request, answered from the cache;
//   vipsthumbnail: `vipsthumbnail FILE --size 256` as a process of its own
//                  per thumbnail, the floor a separate program gives.
// One client, one request at a time. Prints the medians and the ratios
// uncached / vipsthumbnail and cached / uncached.
#include "support/server_harness.h"

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using serversupport::ServerHarness;

std::unique_ptr<ServerHarness> gServer;
std::string gToken;
std::string gPicture;  // its real path
std::string gQuery;
std::string gScratch;
std::map<std::string, std::vector<double>> gTimes;  // milliseconds per name

// A camera-sized JPEG at file.
void MakePicture(const std::string& file)
{
    if (VIPS_INIT("bench_thumbnail") != 0) {
        throw std::runtime_error("libvips did not start");
    }
    VipsImage* noise = nullptr;
    VipsImage* ramp = nullptr;
    VipsImage* sum = nullptr;
    VipsImage* bands = nullptr;
    VipsImage* rgb = nullptr;
    if (vips_gaussnoise(&noise, 6000, 4000, "mean", 0.0, "sigma", 18.0, nullptr) != 0 ||
        vips_xyz(&ramp, 6000, 4000, nullptr) != 0) {
        throw std::runtime_error(vips_error_buffer());
    }
    VipsImage* x = nullptr;
    VipsImage* scaled = nullptr;
    vips_extract_band(ramp, &x, 0, nullptr);
    vips_linear1(x, &scaled, 255.0 / 6000, 0.0, nullptr);
    vips_add(scaled, noise, &sum, nullptr);
    VipsImage* in[3] = {sum, sum, sum};
    vips_bandjoin(in, &bands, 3, nullptr);
    vips_cast_uchar(bands, &rgb, nullptr);
    rgb->Type = VIPS_INTERPRETATION_sRGB;
    if (vips_jpegsave(rgb, file.c_str(), "Q", 90, nullptr) != 0) {
        throw std::runtime_error(vips_error_buffer());
    }
    for (VipsImage* image : {noise, ramp, sum, bands, rgb, x, scaled}) {
        g_object_unref(image);
    }
    chmod(file.c_str(), 0644);
}

double Since(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

void Thumbnail(benchmark::State& state, bool cached)
{
    const char* name = cached ? "cached" : "uncached";
    int failures = 0;
    if (cached) {
        gServer->Call(gToken, gQuery);
    }
    for (auto _ : state) {
        if (!cached) {
            state.PauseTiming();
            // A new time is a new identity: the cache cannot have it.
            const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
            utimensat(AT_FDCWD, gPicture.c_str(), now, 0);
            state.ResumeTiming();
        }
        const auto begin = std::chrono::steady_clock::now();
        const serversupport::HttpReply reply = gServer->Call(gToken, gQuery);
        gTimes[name].push_back(Since(begin));
        if (reply.status != 200 || reply.Header("content-type") != "image/jpeg" || reply.body.size() < 1000) {
            ++failures;
        }
    }
    if (failures > 0) {
        state.SkipWithError("some answers were no thumbnail");
    }
}

void VipsThumbnailProcess(benchmark::State& state)
{
    const std::string out = gScratch + "/thumb.jpg";
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const char* argv[] = {"vipsthumbnail", gPicture.c_str(), "--size", "256", "-o", out.c_str(), nullptr};
        pid_t pid = -1;
        int status = -1;
        if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
            break;
        }
        gTimes["vipsthumbnail"].push_back(Since(begin));
    }
}

double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ServerHarness::Options options;
    options.workers = 2;
    gServer = std::make_unique<ServerHarness>(options);
    gToken = gServer->Login("alice");
    gScratch = gServer->Dir().MakeDir("bench");
    gPicture = gServer->Dir() / "share/camera-24mp.jpg";
    MakePicture(gPicture);
    gQuery = "api=VORNA.Vaultry.Thumbnail&version=1&method=get&size=256&path=" +
             testsupport::Hex("/photo/camera-24mp.jpg");

    benchmark::RegisterBenchmark("Thumbnail24MP/uncached", [](benchmark::State& s) { Thumbnail(s, false); })
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
    benchmark::RegisterBenchmark("Thumbnail24MP/vipsthumbnail", VipsThumbnailProcess)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
    benchmark::RegisterBenchmark("Thumbnail24MP/cached", [](benchmark::State& s) { Thumbnail(s, true); })
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
    benchmark::RunSpecifiedBenchmarks();

    const double uncached = Median(gTimes["uncached"]);
    const double cached = Median(gTimes["cached"]);
    const double floor = Median(gTimes["vipsthumbnail"]);
    std::printf("\nmedians: uncached %.2f ms, cached %.3f ms, vipsthumbnail per process %.2f ms\n",
                uncached, cached, floor);
    if (floor > 0 && uncached > 0) {
        std::printf("uncached / vipsthumbnail: %.2f (target <= 1.0)\n", uncached / floor);
        std::printf("cached / uncached:        %.3f (target <= 0.05)\n", cached / uncached);
    }
    gServer.reset();
    benchmark::Shutdown();
    return 0;
}
