// Console output as usual, and of each benchmark that ran without error its
// real time per iteration (in the benchmark's own unit) and its counters,
// kept by the benchmark's function name for the ratios printed after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace benchsupport {

class RunRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // Nothing where the benchmark did not run or failed.
    std::optional<double> Time(const std::string& name) const;
    // Zero where the benchmark did not run, failed or has no such counter.
    double Counter(const std::string& name, const std::string& counter) const;

private:
    std::map<std::string, double> times_;
    std::map<std::string, double> counters_;
};

}  // namespace benchsupport
