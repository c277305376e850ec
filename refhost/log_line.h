// The host's log lines: each begins with the file and line it is written
// at, "FILE:LINE TEXT", so that a reader finds the place that wrote it.
//
//   LOG_LINE(LOG_ERR, "cannot read %s: %s", path.c_str(), std::strerror(errno));
#pragma once

#include <syslog.h>

#define LOG_LINE(priority, format, ...) \
    syslog((priority), "%s:%d " format, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
