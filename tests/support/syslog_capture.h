// Records every system-log line of this process instead of sending it.
// Linking the capture into a test binary (zuvav_add_test ... CAPTURE_SYSLOG)
// defines syslog in the executable, which the dlopen'ed module and the
// reference host then call.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct LogLine {
    int priority;
    std::string text;
};

std::vector<LogLine> LogLines();
void ClearLog();

}  // namespace testsupport
