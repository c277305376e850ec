// The host's file-listing service "VORNA.Vaultry.List" version 2, method
// "list": a real listing of a folder inside a share, for the user named in
// the call.
#pragma once

namespace refhost {

void RegisterListService();

}  // namespace refhost
