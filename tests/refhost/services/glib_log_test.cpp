// GLib's messages in the system log: each level at its own priority, the
// informational and debugging ones not at all.
#include "support/syslog_capture.h"

#include "refhost/services/glib_log.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

namespace {

struct LevelCase {
    const char* name;
    GLogLevelFlags level;
    int priority;  // -1: not logged
};

const LevelCase kLevels[] = {
    {"Critical", G_LOG_LEVEL_CRITICAL, LOG_WARNING},
    {"Warning", G_LOG_LEVEL_WARNING, LOG_WARNING},
    {"Message", G_LOG_LEVEL_MESSAGE, LOG_NOTICE},
    {"Info", G_LOG_LEVEL_INFO, -1},
    {"Debug", G_LOG_LEVEL_DEBUG, -1},
};

class GlibLogTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(GlibLogTest, LogsAtItsLevelOrNotAtAll)
{
    const LevelCase& c = GetParam();
    refhost::LogGlibMessagesToSyslog();
    testsupport::ClearLog();
    g_log("VIPS", c.level, "step %d of the thumbnail", 3);
    const std::vector<testsupport::LogLine> lines = testsupport::LogLines();
    if (c.priority < 0) {
        EXPECT_TRUE(lines.empty()) << lines.front().text;
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, c.priority);
    EXPECT_NE(lines[0].text.find("VIPS: step 3 of the thumbnail"), std::string::npos)
        << lines[0].text;
}

INSTANTIATE_TEST_SUITE_P(Levels, GlibLogTest, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                             return std::string(info.param.name);
                         });

// An error ends the process (GLib makes it fatal), so it is only ranked here.
TEST(GlibLogErrorTest, RanksAsAnError)
{
    EXPECT_EQ(refhost::SyslogPriorityOf(G_LOG_LEVEL_ERROR), LOG_ERR);
}

}  // namespace
