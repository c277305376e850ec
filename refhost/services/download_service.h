// The host's download service "VORNA.Vaultry.Download" version 1, method
// "get": one file of a share, handed to the caller as an open descriptor
// for streaming.
#pragma once

namespace refhost {

void RegisterDownloadService();

}  // namespace refhost
