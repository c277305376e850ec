// The files this server runs from: its program, the host library and the
// modules. A package upgrade puts new files at their paths while the
// running processes keep the old ones; a call process factory executed from
// the old program would then load the new libraries.
#pragma once

#include <string>
#include <vector>

namespace webapid {

// This program's file as the kernel knows it, without the " (deleted)" it
// adds once the file is gone ("vorna-webapid" when it cannot tell).
std::string ProgramPath();

// The first of the files this process runs from (the program, every
// library mapped from the host library's folder, the modules) whose path
// now holds another file or none; "" when all are still there.
std::string ReplacedRunningFile(const std::vector<std::string>& modules);

// Executes the program at ProgramPath() with argv, as this process was
// started. Returns only when that fails (errno says why).
void RunProgramAgain(char** argv);

}  // namespace webapid
