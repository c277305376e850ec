// The answers of "VORNA.Vaultry.Search" and "VORNA.Vaultry.Index", read
// from the index within the asking user's rights (search_rights.h): every
// count is of pictures that passed the rights, and every picture answered by
// its path has passed the download right a moment before.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/index/search_filter.h"
#include "refhost/index/search_rights.h"
#include "refhost/index/sqlite_connection.h"

#include <json/value.h>

#include <string>

namespace refhost {
namespace index {

// {"total", "items": [{"path", "name", "taken", "size", "width", "height",
// "orientation", "latitude", "longitude", "camera", "type", "duration"}]}:
// "type" as the index names it ("jpeg", ..., "mp4" for a clip), "duration"
// a clip's seconds (null for a picture); the window of the
// matching pictures in the asked order; "path" is the hex of the share
// path. A picture that fails the download right now is left out of the
// items and of "total". Without window.counted there is no "total".
Json::Value QueryPictures(const SqliteConnection& db, const SearchRights& rights,
                          const SearchFilter& filter, const SearchWindow& window,
                          const std::string& sessionId);

// {"days": [{"day", "count", "place"}], "undated"}: pictures per day taken,
// in order; "place" is the city most of the day's pictures name, or null.
Json::Value PicturesPerDay(const SqliteConnection& db, const SearchRights& rights,
                           const SearchFilter& filter);

// {"clusters": [{"latitude", "longitude", "count", "path"}]}: the pictures
// with a place, gathered in the cells of a grid of 360 / 2^(zoom + 2)
// degrees, at their mean position, the largest kMostClusters of them.
constexpr std::size_t kMostClusters = 5000;
Json::Value PlaceClusters(const SqliteConnection& db, const SearchRights& rights,
                          const SearchFilter& filter, int zoom, const std::string& sessionId);

// {"cameras", "lenses", "keywords", "places": [{"name", "count"}] (places
// by their city), "years": [{"year",
// "count"}]}: the most frequent kMostFacets of each, most frequent first;
// years in order.
constexpr std::size_t kMostFacets = 100;
Json::Value Facets(const SqliteConnection& db, const SearchRights& rights,
                   const SearchFilter& filter);

// {"shares": [{"name", "path", "known", "read", "waiting", "unreadable",
// "last_full_pass", "follows_events"}]} for every indexed share the user
// may list; the counts are of the pictures rights lets the user read.
Json::Value IndexStatus(const SqliteConnection& db, const SearchRights& rights,
                        const HostConfig& config);

}  // namespace index
}  // namespace refhost
