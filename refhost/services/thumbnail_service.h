// The host's thumbnail service "VORNA.Vaultry.Thumbnail" version 1, method
// "get": a picture scaled to a cell or a large view, upright, as a JPEG in a
// memory file, kept in the host's thumbnail cache.
#pragma once

namespace refhost {

// Registers the service and its caller side, in the process that asks
// for calls (it alone may enter the cache): a first contained call checks
// the rights and hands back the source file, whose identity keys the
// cache; only when nothing is kept for it does a second contained call make
// the thumbnail, which is then kept. Nothing cached is handed out without
// the first call's rights check, and a call process never sees the cache.
void RegisterThumbnailService();

}  // namespace refhost
