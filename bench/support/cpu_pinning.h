// Pinning what a benchmark measures to chosen CPUs: this machine's virtual
// CPUs run at different speeds, so a figure and its yardstick compare only
// when both ran on the same ones.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace benchsupport {

// The CPUs this process may run on, in ascending order.
std::vector<int> AllowedCpus();

// Pins every thread of each process in roots and of all their descendants
// (found through /proc) to cpus; processes and threads they start later
// inherit it. A process that ended meanwhile is passed over. Throws
// std::runtime_error when a thread that still runs cannot be pinned.
void PinProcessTrees(const std::vector<pid_t>& roots, const std::vector<int>& cpus);

// "3" or "4-7" or "1,5": cpus for a report line.
std::string CpuListText(const std::vector<int>& cpus);

}  // namespace benchsupport
