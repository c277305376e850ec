// What the host does once before serving calls: the composition root,
// above api/ and services/, that installs the configuration and registers
// every service.
#pragma once

#include "refhost/config/host_config.h"

namespace refhost {

// Installs config, prepares the metadata library (XMP parser, its warnings
// to the system log at LOG_WARNING) and registers the host's own services.
void StartHost(HostConfig config);

}  // namespace refhost
