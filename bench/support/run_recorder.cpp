/*
 * Passes runs on to the console reporter, then files their times and counters in maps that Time
 * and Counter search afterwards.
 */
#include "run_recorder.h"

namespace benchsupport {

void RunRecorder::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // Skips aggregates such as the mean of repetitions, which would overwrite the measured
        // runs.
        if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) {
            continue;
        }
        const std::string& name = run.run_name.function_name;
        // A later run under the same function name replaces this value, so of several repetitions
        // the last one stays.
        times_[name] = run.GetAdjustedRealTime();
        for (const auto& counter : run.counters) {
            counters_[name + ":" + counter.first] = counter.second.value;
        }
    }
}

std::optional<double> RunRecorder::Time(const std::string& name) const
{
    const auto found = times_.find(name);
    if (found == times_.end()) {
        return std::nullopt;
    }
    return found->second;
}

double RunRecorder::Counter(const std::string& name, const std::string& counter) const
{
    const auto found = counters_.find(name + ":" + counter);
    return found == counters_.end() ? 0.0 : found->second;
}

}  // namespace benchsupport
