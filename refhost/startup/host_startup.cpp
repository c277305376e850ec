/*
 * Brings the host up in a fixed order: configuration first, then Exiv2, then the services. Calling
 * StartHost again repeats the installation and the registrations, but not the Exiv2 step.
 */
#include "refhost/startup/host_startup.h"

#include "refhost/api/metadata_log.h"

#include "refhost/services/archive_service.h"
#include "refhost/services/download_service.h"
#include "refhost/services/list_service.h"
#include "refhost/services/location_service.h"
#include "refhost/services/preview_service.h"
#include "refhost/services/search_service.h"
#include "refhost/services/share_list_service.h"
#include "refhost/services/thumbnail_service.h"

#include <exiv2/exiv2.hpp>

#include <mutex>
#include <utility>

namespace refhost {

void StartHost(HostConfig config)
{
    InstallHostConfig(std::move(config));
    // Static, so the flag outlives the call; if the preparation throws, it stays unset and the
    // next call tries again.
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        Exiv2::XmpParser::initialize();
        LogMetadataMessages();
    });
    RegisterListService();
    RegisterDownloadService();
    RegisterArchiveService();
    RegisterPreviewService();
    RegisterLocationService();
    RegisterShareListService();
    RegisterThumbnailService();
    RegisterSearchService();
}

}  // namespace refhost
