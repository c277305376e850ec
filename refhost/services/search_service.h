// The host's services over the metadata index: "VORNA.Vaultry.Search"
// version 1 ("query", "timeline", "places", "facets") and
// "VORNA.Vaultry.Index" version 1 ("status"), answered within the login
// user's own rights.
#pragma once

namespace refhost {

// Registers the methods above. They read the index's database, which only
// root may open, and so always run in a call process that may regain root
// (RegisterRootMethod, see search_service.cpp).
void RegisterSearchService();

}  // namespace refhost
