// The host's share service "VORNA.Vaultry.Share" version 1, method "list":
// the shares the login user may see, the top of a folder view.
#pragma once

namespace refhost {

void RegisterShareListService();

}  // namespace refhost
