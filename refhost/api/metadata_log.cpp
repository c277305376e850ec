// The metadata library's messages in the system log, held to one line per
// call (the registry opens a scope around each).
#include "refhost/api/metadata_log.h"

#include "refhost/log_line.h"

#include <exiv2/exiv2.hpp>
#include <syslog.h>

#include <string>

namespace refhost {

namespace {

// The scope of this thread's call, and the messages it held back.
thread_local MetadataLogScope* tCurrentScope = nullptr;
thread_local unsigned long tLogged = 0;
thread_local unsigned long tHeldBack = 0;

// Exiv2 writes its warnings and errors to standard error by default; a host
// serving calls keeps them in the system log, within a call one line.
void LogExiv2Message(int /*level*/, const char* message)
{
    if (tCurrentScope != nullptr && tLogged++ > 0) {
        ++tHeldBack;
        return;
    }
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    LOG_LINE(LOG_WARNING, "Exiv2: %s", text.c_str());
}

}  // namespace

MetadataLogScope::MetadataLogScope(const char* what) : what_(what), outer_(tCurrentScope)
{
    // A nested call (a method calling another) counts within the outer one.
    if (outer_ == nullptr) {
        tLogged = 0;
        tHeldBack = 0;
    }
    tCurrentScope = this;
}

MetadataLogScope::~MetadataLogScope()
{
    tCurrentScope = outer_;
    if (outer_ == nullptr && tHeldBack > 0) {
        LOG_LINE(LOG_WARNING, "Exiv2: %lu more messages left out in this call of %s", tHeldBack,
                 what_);
        tHeldBack = 0;
    }
}

void LogMetadataMessages()
{
    Exiv2::LogMsg::setHandler(LogExiv2Message);
}

}  // namespace refhost
