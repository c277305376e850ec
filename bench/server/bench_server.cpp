// "info" on a real picture over HTTP: lighttpd in front, vorna-webapid
// behind, the same number of workers, with calls contained and, as a
// measuring mode only, run inside the workers. Each benchmark thread is one
// client sending one request per connection. After both runs the median and
// 99th percentile of the latencies and the throughput ratio are printed.
#include "support/server_harness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using serversupport::ServerHarness;

const int kWorkers = 4;

struct Mode {
    std::unique_ptr<ServerHarness> server;
    std::string token;
    std::string query;
    std::mutex mutex;
    std::vector<double> latencies;  // milliseconds, of every thread
    double requestsPerSecond = 0;
};

std::map<std::string, Mode> gModes;

void InfoOverHttp(benchmark::State& state, const std::string& name)
{
    Mode& mode = gModes.at(name);
    std::vector<double> mine;
    int failures = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const serversupport::HttpReply reply = mode.server->Call(mode.token, mode.query);
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        if (reply.status != 200 || reply.body.find(ServerHarness::Marker("alice")) == std::string::npos) {
            ++failures;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (failures > 0) {
        state.SkipWithError("some answers were not the picture's metadata");
    }
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.latencies.insert(mode.latencies.end(), mine.begin(), mine.end());
}

double Percentile(std::vector<double> values, double share)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            for (auto& mode : gModes) {
                if (run.benchmark_name().find("/" + mode.first) != std::string::npos) {
                    const auto found = run.counters.find("items_per_second");
                    if (found != run.counters.end()) {
                        mode.second.requestsPerSecond = found->second;
                    }
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (const bool uncontained : {false, true}) {
        ServerHarness::Options options;
        options.workers = kWorkers;
        options.uncontained = uncontained;
        Mode& mode = gModes[uncontained ? "uncontained" : "contained"];
        mode.server = std::make_unique<ServerHarness>(options);
        mode.token = mode.server->Login("alice");
        mode.query = "api=VORNA.Core.ZuvavAzoduz&version=1&method=info&path=" +
                     ServerHarness::PictureHex("alice");
    }
    for (const char* name : {"contained", "uncontained"}) {
        benchmark::RegisterBenchmark((std::string("InfoOverHttp/") + name).c_str(),
                                     [name](benchmark::State& state) { InfoOverHttp(state, name); })
            ->Threads(kWorkers * 2)
            ->UseRealTime()
            ->MinTime(3.0);
    }
    Recorder reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-12s %10s %10s %10s %8s\n", "mode", "req/s", "median ms", "p99 ms", "p99/med");
    for (auto& mode : gModes) {
        const double median = Percentile(mode.second.latencies, 0.5);
        const double p99 = Percentile(mode.second.latencies, 0.99);
        std::printf("%-12s %10.0f %10.2f %10.2f %8.2f\n", mode.first.c_str(),
                    mode.second.requestsPerSecond, median, p99, median > 0 ? p99 / median : 0);
    }
    const double uncontained = gModes["uncontained"].requestsPerSecond;
    if (uncontained > 0) {
        std::printf("contained / uncontained throughput: %.2f\n",
                    gModes["contained"].requestsPerSecond / uncontained);
    }
    benchmark::Shutdown();
    return 0;
}
