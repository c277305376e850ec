// The thumbnail service's cost on a 24-megapixel JPEG (6000 x 4000, noise
// over gradients, quality 90: the size and entropy of a camera's picture):
//   uncached:      GET of its 256-pixel thumbnail through lighttpd and
//                  vorna-webapid, with the file's time moved before every
//                  request so that the cache never has it;
//   cached:        the same request, answered from the cache;
//   vipsthumbnail: `vipsthumbnail FILE --size 256` as a process of its own
//                  per thumbnail, the floor a separate program gives.
// One client, one request at a time. The three alternate in short rounds on
// the same four CPUs (interleaved_rounds.h); printed are the medians of the
// rounds' ratios uncached / vipsthumbnail and cached / uncached with their
// 10th-90th percentiles and the load. --pairs=N sets the rounds.
#include "interleaved_rounds.h"
#include "support/server_harness.h"

#include <vips/vips.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// Requests of each kind in a round.
const int kUncachedPerRound = 3;
const int kCachedPerRound = 30;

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

// Milliseconds per thumbnail of a round of count requests; uncached ones
// move the file's time first (outside the timing): a new time is a new
// identity, the cache cannot have it.
double ThumbnailRound(bool cached, int count)
{
    double total = 0;
    for (int i = 0; i < count; ++i) {
        if (!cached) {
            const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
            utimensat(AT_FDCWD, gPicture.c_str(), now, 0);
        }
        const auto begin = std::chrono::steady_clock::now();
        const serversupport::HttpReply reply = gServer->Call(gToken, gQuery);
        total += Since(begin);
        if (reply.status != 200 || reply.Header("content-type") != "image/jpeg" ||
            reply.body.size() < 1000) {
            throw std::runtime_error("an answer was no thumbnail");
        }
    }
    return total / count;
}

// Milliseconds per process of a round of count vipsthumbnail runs.
double VipsThumbnailRound(int count)
{
    const std::string out = gScratch + "/thumb.jpg";
    double total = 0;
    for (int i = 0; i < count; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        const char* argv[] = {"vipsthumbnail", gPicture.c_str(), "--size", "256", "-o", out.c_str(), nullptr};
        pid_t pid = -1;
        int status = -1;
        if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("vipsthumbnail failed (is libvips-tools installed?)");
        }
        total += Since(begin);
    }
    return total / count;
}

}  // namespace

int main(int argc, char** argv)
{
    benchsupport::RoundsOptions options;
    if (!benchsupport::ReadOnlyPairsArguments("bench_thumbnail", argc, argv, options)) {
        return 2;
    }
    try {
        ServerHarness::Options serverOptions;
        serverOptions.workers = 2;
        gServer = std::make_unique<ServerHarness>(serverOptions);
        gToken = gServer->Login("alice");
        gScratch = gServer->Dir().MakeDir("bench");
        gPicture = gServer->Dir() / "share/camera-24mp.jpg";
        MakePicture(gPicture);
        gQuery = "api=VORNA.Vaultry.Thumbnail&version=1&method=get&size=256&path=" +
                 testsupport::Hex("/photo/camera-24mp.jpg");

        // The thumbnailer's threads and the server's processes share the
        // round's CPUs, as vipsthumbnail's threads do.
        options.cpusPerRound = 4;
        options.alsoPinned = [] {
            return std::vector<pid_t>{gServer->MasterPid(), gServer->LighttpdPid()};
        };
        const benchsupport::InterleavedRounds rounds(
            {{"uncached", [] { return ThumbnailRound(false, kUncachedPerRound); }},
             {"vipsthumbnail", [] { return VipsThumbnailRound(kUncachedPerRound); }},
             {"cached", [] {
                  ThumbnailRound(true, 1);  // into the cache, outside the timing
                  return ThumbnailRound(true, kCachedPerRound);
              }}},
            options);
        using benchsupport::Target;
        benchsupport::PrintRatioHeader();
        rounds.PrintRatio("uncached / vipsthumbnail", "uncached", "vipsthumbnail", "ms",
                          {Target::Direction::kAtMost, 1.0});
        rounds.PrintRatio("cached / uncached", "cached", "uncached", "ms",
                          {Target::Direction::kAtMost, 0.05});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_thumbnail: %s\n", e.what());
        gServer.reset();
        return 1;
    }
    gServer.reset();
    return 0;
}
