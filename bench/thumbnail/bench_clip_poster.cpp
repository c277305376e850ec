// A clip's poster against FFmpeg's own program on the same file:
//   poster: GET of the 256-pixel thumbnail of a phone's clip (1920 x 1080
//           H.264 in MP4, 30 frames a second, a key frame every second, ten
//           seconds) through lighttpd and vorna-webapid, with the file's
//           time moved before every request so that the cache never has it;
//   ffmpeg: `ffmpeg -ss 1 -i FILE -frames:v 1 -vf scale=256:-1 OUT.jpg` as a
//           process of its own per poster.
// The two alternate, each round in the other order, so that the load of a
// shared machine falls on both alike. Prints the medians, their ratio
// (target <= 1.0) and the machine's load average before and after.
// Usage: bench_clip_poster [ROUNDS] (default 30). Needs root and ffmpeg.
#include "support/server_harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using serversupport::ServerHarness;

double Since(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Runs argv to its end; its exit status, or -1.
int Run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    if (geteuid() != 0 || access("/usr/bin/ffmpeg", X_OK) != 0) {
        std::fprintf(stderr, "bench_clip_poster needs root and /usr/bin/ffmpeg\n");
        return 2;
    }
    ServerHarness server;
    const std::string clip = server.Dir() / "share/phone.mp4";
    if (Run({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=s=1920x1080:r=30:d=10", "-c:v", "libx264", "-preset", "veryfast", "-g",
             "30", "-pix_fmt", "yuv420p", clip}) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    chmod(clip.c_str(), 0644);
    const std::string out = server.Dir() / "poster.jpg";
    const std::vector<std::string> ffmpeg = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error",
                                             "-y", "-ss", "1", "-i", clip, "-frames:v", "1",
                                             "-vf", "scale=256:-1", out};
    const std::string token = server.Login("alice");
    const std::string query = "api=VORNA.Vaultry.Thumbnail&version=1&method=get&size=256&path=" +
                              testsupport::Hex("/photo/phone.mp4");
    std::vector<double> posters;
    std::vector<double> programs;
    int failures = 0;
    auto poster = [&] {
        // A new time is a new identity: the cache cannot have it.
        const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        utimensat(AT_FDCWD, clip.c_str(), now, 0);
        const auto begin = std::chrono::steady_clock::now();
        const serversupport::HttpReply reply = server.Call(token, query);
        posters.push_back(Since(begin));
        failures += reply.status == 200 && reply.Header("content-type") == "image/jpeg" ? 0 : 1;
    };
    auto program = [&] {
        const auto begin = std::chrono::steady_clock::now();
        failures += Run(ffmpeg) == 0 ? 0 : 1;
        programs.push_back(Since(begin));
    };
    poster();  // the worker's call processes started
    posters.clear();
    const std::string before = LoadAverage();
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            poster();
            program();
        } else {
            program();
            poster();
        }
    }
    const std::string after = LoadAverage();
    const double ours = Median(posters);
    const double theirs = Median(programs);
    std::printf("%d rounds, interleaved; load average before %s, after %s (%ld cores)\n", rounds,
                before.c_str(), after.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("medians: poster %.2f ms, ffmpeg per process %.2f ms\n", ours, theirs);
    std::printf("poster / ffmpeg: %.2f (target <= 1.0)\n", theirs > 0 ? ours / theirs : 0.0);
    if (failures > 0) {
        std::printf("%d answers failed\n", failures);
        return 1;
    }
    return 0;
}
