// syslog is defined here, in the executable (which exports it), so that the
// calls of the loaded modules and of the host library bind to it; it hands
// every line on to the C library's syslog. Both host programs, the
// command-line one and the web server, link it (the target hostlog).
#include "refhost/hostlog.h"

#include "refhost/text/control_escape.h"

#include <dlfcn.h>
#include <paths.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string gIdent = "vorna-webapi";

bool gCopyToStderr = false;

using SyslogFunction = void (*)(int, const char*, ...);

SyslogFunction SystemSyslog()
{
    static const SyslogFunction next = reinterpret_cast<SyslogFunction>(dlsym(RTLD_NEXT, "syslog"));
    return next;
}

// Writes all of text to standard error; what cannot be written is dropped.
void WriteStderr(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Whether the system log daemon has its socket (/dev/log): without one the
// C library drops every line without a word. Looked at for each line, as
// the daemon may come and go while a server runs.
bool HasSyslogSocket()
{
    struct stat info {};
    return stat(_PATH_LOG, &info) == 0 && S_ISSOCK(info.st_mode);
}

void Log(int priority, const char* format, va_list args)
{
    const int savedErrno = errno;  // for %m
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    errno = savedErrno;
    std::vsnprintf(message.data(), message.size() + 1, format, again);
    va_end(again);

    // Where no system log takes the line, standard error does.
    if (gCopyToStderr || !HasSyslogSocket()) {
        WriteStderr(gIdent + "[" + std::to_string(getpid()) + "]: " +
                    refhost::EscapeControlCharacters(message) + "\n");
    }
    if (const SyslogFunction next = SystemSyslog()) {
        next(priority, "%s", message.c_str());
    }
}

}  // namespace

namespace hostlog {

void Open(const char* ident, int facility, LogCopy copy)
{
    gIdent = ident;
    gCopyToStderr = copy == LogCopy::ToStderr;
    openlog(gIdent.c_str(), LOG_PID, facility);
}

void PrintError(const std::string& message)
{
    WriteStderr(gIdent + ": " + refhost::EscapeControlCharacters(message) + "\n");
}

}  // namespace hostlog

extern "C" {

void syslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Log(priority, format, args);
    va_end(args);
}

void vsyslog(int priority, const char* format, va_list args)
{
    Log(priority, format, args);
}

// What a caller compiled with _FORTIFY_SOURCE calls instead.
void __syslog_chk(int priority, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Log(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int, const char* format, va_list args)
{
    Log(priority, format, args);
}

}  // extern "C"
