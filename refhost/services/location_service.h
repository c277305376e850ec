// The host's location service "VORNA.Vaultry.Location" version 1, method
// "get": where a picture was taken, from its own GPS rationals
// (pictures/gps_position.h).
#pragma once

namespace refhost {

void RegisterLocationService();

}  // namespace refhost
