#include "refhost/api/host_startup.h"

#include "refhost/services/download_service.h"
#include "refhost/services/list_service.h"
#include "refhost/services/preview_service.h"
#include "refhost/services/share_list_service.h"
#include "refhost/log_line.h"

#include <exiv2/exiv2.hpp>
#include <syslog.h>

#include <mutex>
#include <string>

namespace refhost {

namespace {

// Exiv2 writes its warnings and errors to standard error by default; a host
// serving calls keeps them in the system log.
void LogExiv2Message(int /*level*/, const char* message)
{
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    LOG_LINE(LOG_WARNING, "Exiv2: %s", text.c_str());
}

}  // namespace

void StartHost(HostConfig config)
{
    InstallHostConfig(std::move(config));
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        Exiv2::XmpParser::initialize();
        Exiv2::LogMsg::setHandler(LogExiv2Message);
    });
    RegisterListService();
    RegisterDownloadService();
    RegisterPreviewService();
    RegisterShareListService();
}

}  // namespace refhost
