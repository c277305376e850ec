/*
 * Defines the C library's syslog entry points, which all end in Record: it formats the message and
 * appends it to one list under a mutex. LogLines hands out a copy, so a caller can read it while
 * other threads go on logging.
 */
#include "support/syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex gLogMutex;
std::vector<testsupport::LogLine> gLines;

void Record(int priority, const char* format, va_list args)
{
    // Measuring the length uses up args, so the formatting pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLines.push_back({priority, std::move(text)});
}

}  // namespace

namespace testsupport {

std::vector<LogLine> LogLines()
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLines;
}

void ClearLog()
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLines.clear();
}

}  // namespace testsupport

extern "C" {

void syslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

void vsyslog(int priority, const char* format, va_list args)
{
    Record(priority, format, args);
}

// The C library's fortified headers turn syslog() calls into this one; the unnamed int is their
// checking flag.
void __syslog_chk(int priority, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int, const char* format, va_list args)
{
    Record(priority, format, args);
}

}  // extern "C"
