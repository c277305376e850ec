// The host's thumbnail service "VORNA.Vaultry.Thumbnail" version 1, method
// "get": a picture scaled to a cell or a large view, upright, as a JPEG in a
// memory file, kept in the host's thumbnail cache.
#pragma once

#include "refhost/contain/call_process.h"
#include "refhost/unique_fd.h"

#include <json/value.h>

#include <functional>

namespace refhost {

void RegisterThumbnailService();

// Runs one call contained (the host's call process for the call's user).
using ContainedCallRunner = std::function<CallReply(const CallRequest&, UniqueFd*)>;

// The caller's side of the service, in the process that asks for calls
// (it alone may enter the cache): a first contained call checks the rights
// and hands back the source file, whose identity keys the cache; only when
// nothing is kept for it does a second contained call make the thumbnail,
// which is then kept. Nothing cached is handed out without the first call's
// rights check, and a call process never sees the cache.
CallReply ServeThumbnailThroughCache(const CallRequest& call, UniqueFd* file,
                                       const ContainedCallRunner& contained);

}  // namespace refhost
