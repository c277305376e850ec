// A clip's poster against FFmpeg's own program on the same file:
//   poster: GET of the 256-pixel thumbnail of a phone's clip (1920 x 1080
//           H.264 in MP4, 30 frames a second, a key frame every second, ten
//           seconds) through lighttpd and vorna-webapid, with the file's
//           time moved before every request so that the cache never has it;
//   ffmpeg: `ffmpeg -ss 1 -i FILE -frames:v 1 -vf scale=256:-1 OUT.jpg` as a
//           process of its own per poster.
// Measured in interleaved rounds on the same CPUs (bench/support); prints
// poster / ffmpeg (target <= 1.0) with its spread and the load.
// Usage: bench_clip_poster [--pairs=N]. Needs root and /usr/bin/ffmpeg.
#include "interleaved_rounds.h"
#include "program_run.h"
#include "support/server_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using benchsupport::MillisecondsSince;
using benchsupport::RunProgram;

namespace {

using serversupport::ServerHarness;

const char kFfmpeg[] = "/usr/bin/ffmpeg";
const int kPostersPerRound = 3;

std::unique_ptr<ServerHarness> gServer;
std::string gToken;
std::string gClip;  // its real path
std::string gQuery;
std::string gOut;

// Milliseconds per poster of a round; the file's time is moved first
// (outside the timing): a new time is a new identity, the cache cannot
// have it.
double PosterRound()
{
    double total = 0;
    for (int i = 0; i < kPostersPerRound; ++i) {
        const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        utimensat(AT_FDCWD, gClip.c_str(), now, 0);
        const auto begin = std::chrono::steady_clock::now();
        const serversupport::HttpReply reply = gServer->Call(gToken, gQuery);
        total += MillisecondsSince(begin);
        if (reply.status != 200 || reply.Header("content-type") != "image/jpeg") {
            throw std::runtime_error("an answer was no poster");
        }
    }
    return total / kPostersPerRound;
}

// Milliseconds per process of a round of ffmpeg runs.
double FfmpegRound()
{
    double total = 0;
    for (int i = 0; i < kPostersPerRound; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        if (!RunProgram({kFfmpeg, "-nostdin", "-loglevel", "error", "-y", "-ss", "1", "-i", gClip,
                  "-frames:v", "1", "-vf", "scale=256:-1", gOut})) {
            throw std::runtime_error("ffmpeg failed");
        }
        total += MillisecondsSince(begin);
    }
    return total / kPostersPerRound;
}

}  // namespace

int main(int argc, char** argv)
{
    benchsupport::RoundsOptions options;
    if (!benchsupport::ReadOnlyPairsArguments("bench_clip_poster", argc, argv, options)) {
        return 2;
    }
    try {
        ServerHarness::Options serverOptions;
        serverOptions.workers = 2;
        gServer = std::make_unique<ServerHarness>(serverOptions);
        gToken = gServer->Login("alice");
        gOut = gServer->Dir().MakeDir("bench") + "/poster.jpg";
        gClip = gServer->Dir() / "share/phone.mp4";
        if (!RunProgram({kFfmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc2=s=1920x1080:r=30:d=10", "-c:v", "libx264", "-preset", "veryfast",
                  "-g", "30", "-pix_fmt", "yuv420p", gClip})) {
            throw std::runtime_error("ffmpeg could not make the clip (is it installed?)");
        }
        chmod(gClip.c_str(), 0644);
        gQuery = "api=VORNA.Vaultry.Thumbnail&version=1&method=get&size=256&path=" +
                 testsupport::Hex("/photo/phone.mp4");

        // ffmpeg's threads and the server's processes share the round's
        // CPUs.
        options.cpusPerRound = 4;
        options.alsoPinned = [] {
            return std::vector<pid_t>{gServer->MasterPid(), gServer->LighttpdPid()};
        };
        const benchsupport::InterleavedRounds rounds(
            {{"poster", PosterRound}, {"ffmpeg", FfmpegRound}}, options);
        benchsupport::PrintRatioHeader();
        rounds.PrintRatio("poster / ffmpeg", "poster", "ffmpeg", "ms",
                          {benchsupport::Target::Direction::kAtMost, 1.0});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_clip_poster: %s\n", e.what());
        gServer.reset();
        return 1;
    }
    gServer.reset();
    return 0;
}
