// The thumbnail service's cost on a 24-megapixel JPEG (6000 x 4000, noise
// over gradients, quality 90: the size and entropy of a camera's picture)
// and on a 12-megapixel HEIC (4000 x 3000 of the same kind, as a phone
// saves it: HEVC at quality 50 with a 320-pixel copy beside it, by
// heif-enc), and on the same HEIC without that copy, which must be decoded
// whole:
//   uncached:      GET of its 256-pixel thumbnail through lighttpd and
//                  vorna-webapid, with the file's time moved before every
//                  request so that the cache never has it;
//   cached:        the same request, answered from the cache (the JPEG);
//   vipsthumbnail: `vipsthumbnail FILE --size 256` as a process of its own
//                  per thumbnail, the floor a separate program gives.
// One client, one request at a time. All alternate in short rounds on the
// same four CPUs (interleaved_rounds.h); printed are the medians of the
// rounds' ratios uncached / vipsthumbnail of each and cached / uncached
// with their 10th-90th percentiles and the load. --pairs=N sets the rounds.
// Needs root, vipsthumbnail (libvips-tools) and heif-enc (libheif-examples).
#include "interleaved_rounds.h"
#include "program_run.h"
#include "support/server_harness.h"

#include <vips/vips.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using benchsupport::MillisecondsSince;
using benchsupport::RunProgram;

namespace {

using serversupport::ServerHarness;

std::unique_ptr<ServerHarness> gServer;
std::string gToken;
std::string gScratch;

// A picture of the share and the request of its thumbnail.
struct Subject {
    std::string file;  // its real path
    std::string query;
};
Subject gJpeg;
Subject gHeic;
Subject gBareHeic;  // without a smaller copy
// Requests of each kind in a round.
const int kUncachedPerRound = 3;
const int kCachedPerRound = 30;

// A camera's picture of width x height as a JPEG at file.
void MakePicture(const std::string& file, int width, int height)
{
    if (VIPS_INIT("bench_thumbnail") != 0) {
        throw std::runtime_error("libvips did not start");
    }
    VipsImage* noise = nullptr;
    VipsImage* ramp = nullptr;
    VipsImage* sum = nullptr;
    VipsImage* bands = nullptr;
    VipsImage* rgb = nullptr;
    if (vips_gaussnoise(&noise, width, height, "mean", 0.0, "sigma", 18.0, nullptr) != 0 ||
        vips_xyz(&ramp, width, height, nullptr) != 0) {
        throw std::runtime_error(vips_error_buffer());
    }
    VipsImage* x = nullptr;
    VipsImage* scaled = nullptr;
    vips_extract_band(ramp, &x, 0, nullptr);
    vips_linear1(x, &scaled, 255.0 / width, 0.0, nullptr);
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

// A phone's HEIC of 4000 x 3000 at file, from a JPEG of the same picture,
// with a smaller copy of 320 pixels or (copy false) none.
void MakeHeic(const std::string& file, bool copy)
{
    const std::string jpeg = gScratch + "/phone-source.jpg";
    MakePicture(jpeg, 4000, 3000);
    std::vector<std::string> args = {"heif-enc", "-q", "50", jpeg.c_str(), "-o", file.c_str()};
    if (copy) {
        args.insert(args.begin() + 3, {"-t", "320"});
    }
    if (!RunProgram(args)) {
        throw std::runtime_error("heif-enc failed (is libheif-examples installed?)");
    }
    chmod(file.c_str(), 0644);
}

Subject SubjectOf(const std::string& name)
{
    return {gServer->Dir() / ("share/" + name),
            "api=VORNA.Vaultry.Thumbnail&version=1&method=get&size=256&path=" +
                testsupport::Hex("/photo/" + name)};
}

// Milliseconds per thumbnail of a round of count requests; uncached ones
// move the file's time first (outside the timing): a new time is a new
// identity, the cache cannot have it.
double ThumbnailRound(const Subject& subject, bool cached, int count)
{
    double total = 0;
    for (int i = 0; i < count; ++i) {
        if (!cached) {
            const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
            utimensat(AT_FDCWD, subject.file.c_str(), now, 0);
        }
        const auto begin = std::chrono::steady_clock::now();
        const serversupport::HttpReply reply = gServer->Call(gToken, subject.query);
        total += MillisecondsSince(begin);
        if (reply.status != 200 || reply.Header("content-type") != "image/jpeg" ||
            reply.body.size() < 1000) {
            throw std::runtime_error("an answer was no thumbnail");
        }
    }
    return total / count;
}

// Milliseconds per process of a round of count vipsthumbnail runs.
double VipsThumbnailRound(const Subject& subject, int count)
{
    const std::string out = gScratch + "/thumb.jpg";
    double total = 0;
    for (int i = 0; i < count; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        if (!RunProgram({"vipsthumbnail", subject.file.c_str(), "--size", "256", "-o", out.c_str()})) {
            throw std::runtime_error("vipsthumbnail failed (is libvips-tools installed?)");
        }
        total += MillisecondsSince(begin);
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
        gJpeg = SubjectOf("camera-24mp.jpg");
        MakePicture(gJpeg.file, 6000, 4000);
        gHeic = SubjectOf("phone-12mp.heic");
        MakeHeic(gHeic.file, true);
        gBareHeic = SubjectOf("phone-12mp-bare.heic");
        MakeHeic(gBareHeic.file, false);

        // The thumbnailer's threads and the server's processes share the
        // round's CPUs, as vipsthumbnail's threads do.
        options.cpusPerRound = 4;
        options.alsoPinned = [] {
            return std::vector<pid_t>{gServer->MasterPid(), gServer->LighttpdPid()};
        };
        const benchsupport::InterleavedRounds rounds(
            {{"uncached", [] { return ThumbnailRound(gJpeg, false, kUncachedPerRound); }},
             {"vipsthumbnail", [] { return VipsThumbnailRound(gJpeg, kUncachedPerRound); }},
             {"cached", [] {
                  ThumbnailRound(gJpeg, true, 1);  // into the cache, outside the timing
                  return ThumbnailRound(gJpeg, true, kCachedPerRound);
              }},
             {"heic uncached", [] { return ThumbnailRound(gHeic, false, kUncachedPerRound); }},
             {"heic vipsthumbnail", [] { return VipsThumbnailRound(gHeic, kUncachedPerRound); }},
             {"bare heic uncached", [] { return ThumbnailRound(gBareHeic, false, kUncachedPerRound); }},
             {"bare heic vipsthumbnail", [] { return VipsThumbnailRound(gBareHeic, kUncachedPerRound); }}},
            options);
        using benchsupport::Target;
        benchsupport::PrintRatioHeader();
        rounds.PrintRatio("uncached / vipsthumbnail", "uncached", "vipsthumbnail", "ms",
                          {Target::Direction::kAtMost, 1.0});
        rounds.PrintRatio("cached / uncached", "cached", "uncached", "ms",
                          {Target::Direction::kAtMost, 0.05});
        rounds.PrintRatio("12 MP HEIC uncached / vipsthumbnail", "heic uncached",
                          "heic vipsthumbnail", "ms", {Target::Direction::kAtMost, 1.0});
        rounds.PrintRatio("12 MP HEIC, no smaller copy, / vipsthumbnail", "bare heic uncached",
                          "bare heic vipsthumbnail", "ms", {Target::Direction::kAtMost, 1.0});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_thumbnail: %s\n", e.what());
        gServer.reset();
        return 1;
    }
    gServer.reset();
    return 0;
}
