#include "syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gLogMutex;
std::vector<testsupport::LogLine> gLines;

void Record(int priority, const char* format, va_list args)
{
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLines.push_back({priority, buffer});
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
