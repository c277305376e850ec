// The system log of the command-line host, optionally copied to standard
// error. The copy is made here rather than by the C library (LOG_PERROR),
// which writes the message as it is: a file name holding a newline would
// then start a line of its own that reads like any other log line.
#pragma once

#include <string>

namespace cli {

// Opens the system log as "vorna-webapi" with the process id; with
// copyToStderr every line logged in this process, the loaded modules'
// included, also goes to standard error, control characters escaped.
void OpenHostLog(bool copyToStderr);

// One message of the host's own on standard error, "vorna-webapi: " first,
// control characters escaped, newline last.
void PrintError(const std::string& message);

}  // namespace cli
