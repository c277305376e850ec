// The host's thumbnail service "VORNA.Vaultry.Thumbnail" version 1, method
// "get": a picture scaled to a cell or a large view, upright, as a JPEG in a
// memory file, kept in the host's thumbnail cache.
#pragma once

namespace refhost {

// Registers its methods, and the caller's side of "get" that keeps the
// thumbnails in the host's cache (thumbnail_service.cpp).
void RegisterThumbnailService();

}  // namespace refhost
