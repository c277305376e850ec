// GLib's messages (libvips' among them) in the system log at their own
// level. Informational and debugging messages (libvips' account of each
// step of a thumbnail) are dropped: they would flood the log, and with it
// the journal's rate limit, which then hides the lines that matter.
#pragma once

#include <glib.h>

#include <optional>

namespace refhost {

// The syslog priority of a GLib message of level, or none when it is not
// logged (info and debug).
std::optional<int> SyslogPriorityOf(GLogLevelFlags level);

// Sends every GLib message of this process that no handler of its own
// domain takes to the system log, at SyslogPriorityOf its level.
void LogGlibMessagesToSyslog();

}  // namespace refhost
