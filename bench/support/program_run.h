// What the benchmarks' yardsticks share: running another program to its
// end, and the milliseconds since a moment.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace benchsupport {

// Runs the program args[0] (found on PATH where it names no folder) with
// args to its end; whether it exited 0.
bool RunProgram(const std::vector<std::string>& args);

double MillisecondsSince(std::chrono::steady_clock::time_point begin);

}  // namespace benchsupport
