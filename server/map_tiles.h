// The map's background: the address of its tiles ("map_tiles" in the
// "server" member), which the page asks for and which widens the page's
// Content-Security-Policy by its origin, for images only.
#pragma once

#include <string>

namespace webapid {

// OpenStreetMap's tiles, the background when the configuration names none.
extern const char kDefaultMapTiles[];

// Whether address can be a tile address: "" (no background), or an http or
// https URL of a host name (letters, digits, dots and dashes, an optional
// port) whose path holds the placeholders {z}, {x} and {y}, and no quote,
// space, backslash, wildcard, control character or other placeholder.
// fault says why not.
bool IsMapTilesAddress(const std::string& address, std::string& fault);

// The origin ("https://tile.example.org:8443") of a sound tile address, or
// "" for no background.
std::string MapTilesOrigin(const std::string& address);

}  // namespace webapid
