// The system log of a host program (the command-line host, the web
// server), optionally copied to standard error. The copy is made here rather than by the C library (LOG_PERROR),
// which writes the message as it is: a file name holding a newline would
// then start a line of its own that reads like any other log line.
#pragma once

#include <string>

namespace hostlog {

// Where the log's lines go besides the system log.
enum class LogCopy {
    None,
    ToStderr,  // every line logged in this process, the loaded modules'
               // included, also to standard error, control characters escaped
};

// Opens the system log as ident with the process id and facility, its
// lines copied as copy says. Where the system has no log socket (/dev/log)
// every line goes to standard error instead, escaped as a copy is.
void Open(const char* ident, int facility, LogCopy copy);

// One message of the host's own on standard error, the ident and ": "
// first, control characters escaped, newline last.
void PrintError(const std::string& message);

}  // namespace hostlog
