// The parameters of the search service, read and checked: the filters that
// every method of "VORNA.Vaultry.Search" takes, the order and window of
// "query" and the zoom of "places". Parameters come from outside: any value
// of any type may be there, and each one that cannot be used throws
// SearchBadParameter naming it. Numbers may also come as their decimal
// text, as a form or a query string sends them.
#pragma once

#include "refhost/index/search_words.h"

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace refhost {
namespace index {

// A parameter that cannot be used; name is the parameter's.
struct SearchBadParameter : std::invalid_argument {
    explicit SearchBadParameter(const char* parameter)
        : std::invalid_argument(std::string(parameter) + ": invalid"), name(parameter)
    {
    }
    const char* name;
};

struct SearchCircle {
    double latitude = 0;
    double longitude = 0;
    double km = 0;
};

// Degrees; west > east crosses the antimeridian.
struct SearchBox {
    double south = 0;
    double west = 0;
    double north = 0;
    double east = 0;
};

struct SearchFilter {
    SearchWordsQuery words;             // "text"
    std::optional<std::string> camera;  // a camera's name, without case
    std::optional<std::string> lens;    // a lens's name, without case
    // "from" and "to" as local clock time read as UTC, in seconds, both
    // inclusive: a date from its first to its last second.
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::optional<SearchCircle> near;
    std::optional<SearchBox> box;
    std::optional<int> rating;          // at least
    std::optional<std::string> type;    // "raw", "jpeg", ...
    std::optional<std::string> folder;  // share path of a folder ("/photo/a")
    bool below = true;                  // "below": the folder's subfolders too
};

enum class SearchSort { Taken, Name, Size, Mtime };

struct SearchWindow {
    SearchSort sortBy = SearchSort::Taken;
    bool descending = false;
    std::uint64_t offset = 0;
    std::uint64_t limit = 500;
    // "total": whether the answer counts every match. A window without it
    // costs its own pictures alone, not a pass over the whole match.
    bool counted = true;
};

constexpr std::uint64_t kMostItems = 5000;

SearchFilter ReadSearchFilter(const Json::Value& params);
SearchWindow ReadSearchWindow(const Json::Value& params);
// "zoom" of "places", 0 to 20; required.
int ReadZoom(const Json::Value& params);

// A date or time as "from" and "to" take it: "YYYY", "YYYY-MM",
// "YYYY-MM-DD", then "THH:MM", ":SS" and a fraction (a blank for the "T"
// too), without an offset, since pictures are ordered by the time their
// clock showed. The first second it names, or with last the last one.
std::optional<std::int64_t> ParseLocalTime(const std::string& text, bool last);

}  // namespace index
}  // namespace refhost
