// What the host does once before serving calls.
#pragma once

#include "refhost/config/host_config.h"

namespace refhost {

// Installs config, prepares the metadata library (XMP parser, its warnings
// to the system log at LOG_WARNING) and registers the host's own services.
void StartHost(HostConfig config);

// While one lives (around one call), the metadata library's messages of
// this thread are held to one line: the first is logged, the others are
// counted and named in one more line when the scope ends. A damaged
// picture otherwise writes a line for every broken tag it holds.
class MetadataLogScope {
public:
    explicit MetadataLogScope(const char* what);
    ~MetadataLogScope();
    MetadataLogScope(const MetadataLogScope&) = delete;
    MetadataLogScope& operator=(const MetadataLogScope&) = delete;

private:
    const char* what_;
    MetadataLogScope* outer_;
};

}  // namespace refhost
