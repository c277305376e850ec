// The host's services over the metadata index: "VORNA.Vaultry.Search"
// version 1 ("query", "timeline", "places", "facets") and
// "VORNA.Vaultry.Index" version 1 ("status"), answered within the login
// user's own rights.
#pragma once

#include <string>

namespace refhost {

void RegisterSearchService();

// Whether api, version and method are one of the methods above: they read
// the index's database, which only root may open, and so always run in a
// call process that may regain root (see search_service.cpp).
bool ReadsTheIndex(const std::string& api, int version, const std::string& method);

}  // namespace refhost
