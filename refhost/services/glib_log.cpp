/*
 * Installs a default GLib handler that maps a message's level to a syslog priority and writes it
 * under its domain, or drops it when the level maps to none.
 */
#include "refhost/log_line.h"
#include "refhost/services/glib_log.h"

namespace refhost {

namespace {

void LogGlibMessage(const gchar* domain, GLogLevelFlags level, const gchar* message,
                    gpointer /*data*/)
{
    const std::optional<int> priority = SyslogPriorityOf(level);
    if (priority) {
        LOG_LINE(*priority, "%s: %s", domain != nullptr ? domain : "GLib",
                 message != nullptr ? message : "");
    }
}

}  // namespace

// As GLib's own journal writer ranks them.
std::optional<int> SyslogPriorityOf(GLogLevelFlags level)
{
    // The level is a set of bits that can also carry the fatal or recursion flag, so bits are
    // masked, not compared.
    if ((level & G_LOG_LEVEL_ERROR) != 0) {
        return LOG_ERR;
    }
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
        return LOG_WARNING;
    }
    if ((level & G_LOG_LEVEL_MESSAGE) != 0) {
        return LOG_NOTICE;
    }
    return std::nullopt;
}

void LogGlibMessagesToSyslog()
{
    g_log_set_default_handler(LogGlibMessage, nullptr);
}

}  // namespace refhost
