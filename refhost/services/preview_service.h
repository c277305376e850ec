// The host's preview service "VORNA.Vaultry.Preview" version 1, method
// "get": a JPEG preview embedded in a picture, handed to the caller in a
// memory file for streaming.
#pragma once

namespace refhost {

void RegisterPreviewService();

}  // namespace refhost
