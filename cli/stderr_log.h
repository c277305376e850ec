// The system log of a host program (the command-line host, the web
// server), optionally copied to standard error. The copy is made here rather than by the C library (LOG_PERROR),
// which writes the message as it is: a file name holding a newline would
// then start a line of its own that reads like any other log line.
#pragma once

#include <string>

namespace hostlog {

// Opens the system log as ident with the process id; with copyToStderr
// every line logged in this process, the loaded modules' included, also
// goes to standard error, control characters escaped ("#012").
void Open(const char* ident, int facility, bool copyToStderr);

// One message of the host's own on standard error, the ident and ": "
// first, control characters escaped, newline last.
void PrintError(const std::string& message);

}  // namespace hostlog
