// The host's location service "VORNA.Vaultry.Location" version 1, method
// "get": where a picture was taken, from its own GPS rationals.
#pragma once

namespace refhost {

void RegisterLocationService();

}  // namespace refhost
