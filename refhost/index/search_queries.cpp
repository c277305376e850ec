#include "refhost/index/search_queries.h"

#include "refhost/text/hex_digit.h"
#include "refhost/text/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace refhost {
namespace index {

namespace {

// SQL text with the values of its ?NNN parameters, bound in order.
class BoundSql {
public:
    struct Value {
        enum Kind { Int, Real, Text } kind;
        std::int64_t i = 0;
        double r = 0;
        std::string t;
    };

    // Appends text without a value.
    BoundSql& Add(const std::string& text)
    {
        sql_ += text;
        return *this;
    }
    // Appends text whose one "?" is the value's placeholder.
    BoundSql& Add(const std::string& text, std::int64_t value)
    {
        return Placeholder(text, Value{Value::Int, value, 0, {}});
    }
    BoundSql& Add(const std::string& text, double value)
    {
        return Placeholder(text, Value{Value::Real, 0, value, {}});
    }
    BoundSql& Add(const std::string& text, const std::string& value)
    {
        return Placeholder(text, Value{Value::Text, 0, 0, value});
    }

    SqliteStatement Prepare(const SqliteConnection& db) const
    {
        SqliteStatement statement = db.Prepare(sql_);
        for (std::size_t i = 0; i < values_.size(); ++i) {
            const int index = static_cast<int>(i + 1);
            const Value& value = values_[i];
            if (value.kind == Value::Int) {
                statement.Bind(index, value.i);
            } else if (value.kind == Value::Real) {
                statement.Bind(index, value.r);
            } else {
                statement.Bind(index, value.t);
            }
        }
        return statement;
    }

private:
    BoundSql& Placeholder(const std::string& text, Value value)
    {
        values_.push_back(std::move(value));
        const std::string::size_type mark = text.find('?');
        if (mark == std::string::npos) {
            throw std::logic_error("a value without its placeholder in: " + text);
        }
        sql_ += text.substr(0, mark) + "?" + std::to_string(values_.size()) + text.substr(mark + 1);
        return *this;
    }

    std::string sql_;
    std::vector<Value> values_;
};

const double kPi = 3.14159265358979323846;
const double kEarthKm = 6371.0088;
const double kKmPerDegree = kEarthKm * kPi / 180;

// Great-circle distance in km, for "near".
void DistanceFunction(sqlite3_context* context, int /*count*/, sqlite3_value** values)
{
    double degrees[4];
    for (int i = 0; i < 4; ++i) {
        if (sqlite3_value_type(values[i]) == SQLITE_NULL) {
            sqlite3_result_null(context);
            return;
        }
        degrees[i] = sqlite3_value_double(values[i]) * kPi / 180;
    }
    const double dLat = degrees[2] - degrees[0];
    const double dLon = degrees[3] - degrees[1];
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(degrees[0]) * std::cos(degrees[2]) * std::sin(dLon / 2) * std::sin(dLon / 2);
    sqlite3_result_double(context, 2 * kEarthKm * std::asin(std::min(1.0, std::sqrt(a))));
}

void RegisterDistance(const SqliteConnection& db)
{
    if (sqlite3_create_function_v2(db.Get(), "search_km", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, DistanceFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw SqliteError(std::string("cannot register search_km: ") + sqlite3_errmsg(db.Get()));
    }
}

// Candidates from the place tree for a box whose west may lie east of its
// east (across the antimeridian), then the exact test on the stored values.
void AddBox(BoundSql& sql, double south, double west, double north, double east)
{
    sql.Add(" AND p.id IN (SELECT id FROM picture_places WHERE north >= ?", south)
        .Add(" AND south <= ?", north);
    if (west <= east) {
        sql.Add(" AND east >= ?", west).Add(" AND west <= ?)", east);
    } else {
        sql.Add(" AND (east >= ?", west).Add(" OR west <= ?))", east);
    }
    sql.Add(" AND p.latitude BETWEEN ?", south).Add(" AND ?", north);
    if (west <= east) {
        sql.Add(" AND p.longitude BETWEEN ?", west).Add(" AND ?", east);
    } else {
        sql.Add(" AND (p.longitude >= ?", west).Add(" OR p.longitude <= ?)", east);
    }
}

void AddNear(BoundSql& sql, const SearchCircle& near)
{
    const double dLat = near.km / kKmPerDegree;
    const double south = std::max(-90.0, near.latitude - dLat);
    const double north = std::min(90.0, near.latitude + dLat);
    // The widest longitude span on the circle is at its latitude nearest a
    // pole; at a pole (or when the circle holds one) every longitude.
    const double cosine = std::cos(std::max(std::fabs(south), std::fabs(north)) * kPi / 180);
    const double dLon = cosine > 1e-9 ? near.km / (kKmPerDegree * cosine) : 360;
    double west = -180;
    double east = 180;
    if (dLon < 180 && south > -90 && north < 90) {
        west = near.longitude - dLon;
        east = near.longitude + dLon;
        if (west < -180) {
            west += 360;
        }
        if (east > 180) {
            east -= 360;
        }
    }
    AddBox(sql, south, west, north, east);
    sql.Add(" AND search_km(p.latitude, p.longitude, ?", near.latitude)
        .Add(", ?)", near.longitude)
        .Add(" <= ?", near.km);
}

// How a statement tests the words: joined with the word table, which then
// finds the candidates where nothing narrows them better, or row by row
// against WordMatches made for the call, for a statement that a covering
// index leads.
enum class WordsTest { Joined, ByRow };

// The pictures whose words match a text, read from the word table once for
// the statements of a call. A statement led by a covering index tests each
// of its rows against them (search_has_words(id), a lookup in memory)
// rather than looking each up in a list SQLite builds of the same rows.
class WordMatches {
public:
    WordMatches(const SqliteConnection& db, const SearchWordsQuery& words)
    {
        if (words.kind != SearchWords::Query) {
            return;
        }
        SqliteStatement rows = db.Prepare("SELECT rowid FROM picture_words WHERE picture_words MATCH ?1");
        rows.Bind(1, words.fts);
        std::vector<std::int64_t> ids;
        while (rows.Step()) {
            const std::int64_t id = rows.Int(0);
            if (id >= 0 && id < kMostId) {
                ids.push_back(id);
            }
        }
        matched_ = ids.size();
        const std::int64_t most = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
        held_.assign(static_cast<std::size_t>(most) + 1, false);
        for (const std::int64_t id : ids) {
            held_[static_cast<std::size_t>(id)] = true;
        }
        if (sqlite3_create_function_v2(db.Get(), "search_has_words", 1,
                                       SQLITE_UTF8 | SQLITE_DETERMINISTIC, this, HasFunction, nullptr,
                                       nullptr, nullptr) != SQLITE_OK) {
            throw SqliteError(std::string("cannot register search_has_words: ") +
                              sqlite3_errmsg(db.Get()));
        }
    }
    WordMatches(const WordMatches&) = delete;
    WordMatches& operator=(const WordMatches&) = delete;

    // How a statement led by a covering index tests them: row by row, but
    // for a few matches, which the word table finds faster itself.
    WordsTest Test() const { return matched_ < kFewMatches ? WordsTest::Joined : WordsTest::ByRow; }

private:
    static constexpr std::size_t kFewMatches = 1000;

    // Pictures are numbered from 1 as they come; a number beyond this one
    // (a set of 16 MiB) is not one the index gives.
    static constexpr std::int64_t kMostId = std::int64_t(1) << 27;

    static void HasFunction(sqlite3_context* context, int /*count*/, sqlite3_value** values)
    {
        const auto* self = static_cast<const WordMatches*>(sqlite3_user_data(context));
        const std::int64_t id = sqlite3_value_int64(values[0]);
        const bool held = id >= 0 && static_cast<std::uint64_t>(id) < self->held_.size() &&
                          self->held_[static_cast<std::size_t>(id)];
        sqlite3_result_int(context, held ? 1 : 0);
    }

    std::vector<bool> held_;  // by picture id
    std::size_t matched_ = 0;
};

// Appends " FROM picture p WHERE ..." for the filter and the rights.
void AddMatching(BoundSql& sql, const SearchFilter& filter, WordsTest words = WordsTest::Joined)
{
    sql.Add(" FROM picture p WHERE 1");
    if (filter.words.kind == SearchWords::NoMatch) {
        sql.Add(" AND 0");
    } else if (filter.words.kind == SearchWords::Query && words == WordsTest::ByRow) {
        sql.Add(" AND search_has_words(p.id)");
    } else if (filter.words.kind == SearchWords::Query) {
        // With a camera named, its covering index finds the candidates ("+"
        // keeps SQLite from looking each word's picture up in the table).
        sql.Add(filter.camera ? " AND +p.id" : " AND p.id");
        sql.Add(" IN (SELECT rowid FROM picture_words WHERE picture_words MATCH ?)", filter.words.fts);
    }
    if (filter.camera) {
        sql.Add(" AND p.camera_id IN (SELECT id FROM camera WHERE name = ? COLLATE NOCASE)",
                *filter.camera);
    }
    if (filter.lens) {
        sql.Add(" AND p.lens_id IN (SELECT id FROM lens WHERE name = ? COLLATE NOCASE)", *filter.lens);
    }
    if (filter.from) {
        sql.Add(" AND p.taken_local >= ?", *filter.from);
    }
    if (filter.to) {
        sql.Add(" AND p.taken_local <= ?", *filter.to);
    }
    if (filter.near) {
        AddNear(sql, *filter.near);
    }
    if (filter.box) {
        AddBox(sql, filter.box->south, filter.box->west, filter.box->north, filter.box->east);
    }
    if (filter.rating) {
        sql.Add(" AND p.rating >= ?", static_cast<std::int64_t>(*filter.rating));
    }
    if (filter.type) {
        sql.Add(" AND p.type = ?", *filter.type);
    }
    if (filter.folder && !filter.below) {
        // The folder's own pictures: its record by share and path within.
        const std::string& path = *filter.folder;
        const std::string::size_type cut = path.find('/', 1);
        const std::string share = path.substr(1, cut == std::string::npos ? std::string::npos : cut - 1);
        const std::string within = cut == std::string::npos ? std::string() : path.substr(cut + 1);
        sql.Add(" AND p.folder_id IN (SELECT f.id FROM folder f JOIN share s ON s.id = f.share_id"
                " WHERE s.name = ?", share)
            .Add(" AND f.path = ?)", within);
    }
    // The rights last: SQLite tests the terms in this order, and the plain
    // comparisons before it leave it fewer rows.
    sql.Add(" AND search_may_read(p.folder_id, p.name, p.uid, p.gid, p.mode, p.has_acl)");
}

std::string OrderBy(const SearchWindow& window)
{
    const char* direction = window.descending ? " DESC" : " ASC";
    std::string key;
    switch (window.sortBy) {
    case SearchSort::Taken:
        // Pictures without a time come last either way.
        key = "p.taken_local IS NULL, p.taken_local";
        break;
    case SearchSort::Name:
        key = "p.name";
        break;
    case SearchSort::Size:
        key = "p.size";
        break;
    case SearchSort::Mtime:
        key = "p.mtime_ns";
        break;
    }
    // Ties by name, then in the order of indexing, so that windows meet.
    const std::string byName =
        window.sortBy == SearchSort::Name ? std::string() : std::string(", p.name") + direction;
    return " ORDER BY " + key + direction + byName + ", p.id" + direction;
}


// The share path of picture (folderId, name), when the user may read in its
// folder and the path can be sent (UTF-8); else "", which no check passes.
std::string SendablePath(const SearchRights& rights, std::int64_t folderId, const std::string& name)
{
    const AllowedFolder* folder = rights.Folder(folderId);
    if (folder == nullptr || !IsValidUtf8(name.data(), name.size()) ||
        !IsValidUtf8(folder->path.data(), folder->path.size())) {
        return std::string();
    }
    return SearchRights::SharePath(*folder, name);
}

Json::Value IntOrNull(const SqliteStatement& row, int column)
{
    return row.IsNull(column) ? Json::Value() : Json::Value(static_cast<Json::Int64>(row.Int(column)));
}

Json::Value RealOrNull(const SqliteStatement& row, int column)
{
    return row.IsNull(column) ? Json::Value() : Json::Value(row.Real(column));
}

// A stored text that may go out as JSON: valid UTF-8, else null.
Json::Value TextOrNull(const SqliteStatement& row, int column)
{
    if (row.IsNull(column)) {
        return Json::Value();
    }
    const std::string text = row.Text(column);
    return IsValidUtf8(text.data(), text.size()) ? Json::Value(text) : Json::Value();
}

void Prepare(const SqliteConnection& db, const SearchRights& rights)
{
    rights.RegisterFunctions(db);
    RegisterDistance(db);
}

// Name and count of each group, most frequent first, at most kMostFacets.
Json::Value NamedCounts(SqliteStatement& rows)
{
    Json::Value list(Json::arrayValue);
    while (rows.Step() && list.size() < kMostFacets) {
        Json::Value name = TextOrNull(rows, 0);
        if (name.isNull()) {
            continue;
        }
        Json::Value& entry = list.append(Json::Value(Json::objectValue));
        entry["name"] = std::move(name);
        entry["count"] = static_cast<Json::Int64>(rows.Int(1));
    }
    return list;
}

Json::Value NamedFacet(const SqliteConnection& db, const SearchFilter& filter, const char* table,
                       const char* column)
{
    BoundSql sql;
    sql.Add(std::string("SELECT t.name, count(*) FROM (SELECT p.") + column + " AS ref");
    AddMatching(sql, filter);
    sql.Add(std::string(") m JOIN ") + table + " t ON t.id = m.ref GROUP BY t.id ORDER BY count(*) DESC, t.name");
    SqliteStatement rows = sql.Prepare(db);
    return NamedCounts(rows);
}

Json::Value KeywordFacet(const SqliteConnection& db, const SearchFilter& filter)
{
    BoundSql sql;
    sql.Add("SELECT p.keywords");
    AddMatching(sql, filter);
    sql.Add(" AND p.keywords IS NOT NULL AND p.keywords != ''");
    SqliteStatement rows = sql.Prepare(db);
    std::map<std::string, std::int64_t> counts;
    while (rows.Step()) {
        const std::string keywords = rows.Text(0);
        std::string::size_type start = 0;
        while (start < keywords.size()) {
            std::string::size_type end = keywords.find('\n', start);
            if (end == std::string::npos) {
                end = keywords.size();
            }
            if (end > start) {
                ++counts[keywords.substr(start, end - start)];
            }
            start = end + 1;
        }
    }
    std::vector<std::pair<std::string, std::int64_t>> sorted;
    for (auto& entry : counts) {
        if (IsValidUtf8(entry.first.data(), entry.first.size())) {
            sorted.emplace_back(entry.first, entry.second);
        }
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json::Value list(Json::arrayValue);
    for (std::size_t i = 0; i < sorted.size() && i < kMostFacets; ++i) {
        Json::Value& entry = list.append(Json::Value(Json::objectValue));
        entry["name"] = sorted[i].first;
        entry["count"] = static_cast<Json::Int64>(sorted[i].second);
    }
    return list;
}

// A time in nanoseconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ".
Json::Value UtcText(const SqliteStatement& row, int column)
{
    if (row.IsNull(column)) {
        return Json::Value();
    }
    const std::time_t seconds = static_cast<std::time_t>(row.Int(column) / 1000000000);
    std::tm utc {};
    char text[32];
    if (gmtime_r(&seconds, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        return Json::Value();
    }
    return Json::Value(text);
}

// The name most counted (the first in order among equals) that may go out
// as JSON; null when there is none.
Json::Value MostNamed(const std::map<std::string, std::int64_t>& counts)
{
    const std::pair<const std::string, std::int64_t>* most = nullptr;
    for (const auto& entry : counts) {
        if (IsValidUtf8(entry.first.data(), entry.first.size()) &&
            (most == nullptr || entry.second > most->second)) {
            most = &entry;
        }
    }
    return most == nullptr ? Json::Value() : Json::Value(most->first);
}

// Places by how many pictures name their city, most first.
Json::Value PlaceFacet(const SqliteConnection& db, const SearchFilter& filter)
{
    BoundSql sql;
    sql.Add("SELECT p.city, count(*)");
    AddMatching(sql, filter);
    sql.Add(" AND p.city IS NOT NULL AND p.city != '' GROUP BY p.city ORDER BY count(*) DESC, p.city");
    SqliteStatement rows = sql.Prepare(db);
    return NamedCounts(rows);
}

}  // namespace

Json::Value QueryPictures(const SqliteConnection& db, const SearchRights& rights,
                          const SearchFilter& filter, const SearchWindow& window,
                          const std::string& sessionId)
{
    Prepare(db, rights);
    // Counted: one pass over every match in order, of the columns the
    // covering indexes hold, the window's pictures kept. Not counted: the
    // match read as far as the window's end. Either way the window's other
    // facts are looked up for it alone. A camera's covering index leads
    // when one is named, its rows tested against the words.
    const WordsTest test = filter.camera ? WordsTest::ByRow : WordsTest::Joined;
    std::optional<WordMatches> words;
    if (test == WordsTest::ByRow) {
        words.emplace(db, filter.words);
    }
    BoundSql sql;
    sql.Add("SELECT p.id, p.folder_id, p.name");
    AddMatching(sql, filter, test);
    sql.Add(OrderBy(window));
    std::uint64_t total = 0;
    if (!window.counted) {
        sql.Add(" LIMIT ?", static_cast<std::int64_t>(window.limit))
            .Add(" OFFSET ?", static_cast<std::int64_t>(window.offset));
        total = window.offset;
    }
    SqliteStatement rows = sql.Prepare(db);
    std::vector<std::int64_t> ids;
    std::vector<std::string> names;
    std::vector<std::string> paths;
    while (rows.Step()) {
        if (total >= window.offset && total - window.offset < window.limit) {
            ids.push_back(rows.Int(0));
            names.push_back(rows.Text(2));
            paths.push_back(SendablePath(rights, rows.Int(1), names.back()));
        }
        ++total;
    }
    const std::vector<bool> answerable = rights.CheckAnswered(paths, sessionId);

    // The window's facts in one statement over its ids (a JSON array).
    std::string idList = "[";
    std::unordered_map<std::int64_t, std::size_t> position;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (answerable[i]) {
            idList += (position.empty() ? "" : ",") + std::to_string(ids[i]);
            position.emplace(ids[i], i);
        }
    }
    idList += "]";
    SqliteStatement facts = db.Prepare(
        "SELECT p.id, p.taken, p.size, p.width, p.height, p.orientation, p.latitude, p.longitude,"
        " c.name, p.type, p.duration FROM picture p LEFT JOIN camera c ON c.id = p.camera_id"
        " WHERE p.id IN (SELECT value FROM json_each(?1))");
    facts.Bind(1, idList);
    std::vector<Json::Value> found(ids.size());
    while (facts.Step()) {
        const auto at = position.find(facts.Int(0));
        if (at == position.end()) {
            continue;
        }
        Json::Value& item = found[at->second];
        item = Json::Value(Json::objectValue);
        item["name"] = names[at->second];
        item["taken"] = TextOrNull(facts, 1);
        item["size"] = static_cast<Json::Int64>(facts.Int(2));
        item["width"] = IntOrNull(facts, 3);
        item["height"] = IntOrNull(facts, 4);
        item["orientation"] = IntOrNull(facts, 5);
        item["latitude"] = RealOrNull(facts, 6);
        item["longitude"] = RealOrNull(facts, 7);
        item["path"] = HexText(paths[at->second]);
        item["camera"] = TextOrNull(facts, 8);
        item["type"] = TextOrNull(facts, 9);
        item["duration"] = RealOrNull(facts, 10);
    }
    Json::Value data(Json::objectValue);
    Json::Value& items = data["items"];
    items = Json::Value(Json::arrayValue);
    std::uint64_t leftOut = 0;
    for (Json::Value& item : found) {
        if (item.isNull()) {
            ++leftOut;  // failed the right now
            continue;
        }
        items.append(std::move(item));
    }
    if (window.counted) {
        data["total"] = static_cast<Json::UInt64>(total - leftOut);
    }
    return data;
}

Json::Value PicturesPerDay(const SqliteConnection& db, const SearchRights& rights,
                           const SearchFilter& filter)
{
    Prepare(db, rights);
    const WordMatches words(db, filter.words);
    BoundSql sql;
    sql.Add("SELECT p.taken_day, p.city");
    AddMatching(sql, filter, words.Test());
    // In the order of the days' covering index: a day's pictures come
    // together and are counted as they pass, nothing sorted.
    sql.Add(" ORDER BY p.taken_day");
    SqliteStatement rows = sql.Prepare(db);
    Json::Value data(Json::objectValue);
    Json::Value& days = data["days"];
    days = Json::Value(Json::arrayValue);
    std::int64_t undated = 0;
    std::string day;
    std::int64_t count = 0;
    // The places of the day with how many pictures name them.
    std::map<std::string, std::int64_t> places;
    auto addDay = [&]() {
        if (count > 0 && IsValidUtf8(day.data(), day.size())) {
            Json::Value& entry = days.append(Json::Value(Json::objectValue));
            entry["day"] = day;
            entry["count"] = static_cast<Json::Int64>(count);
            entry["place"] = MostNamed(places);
        }
        count = 0;
        places.clear();
    };
    while (rows.Step()) {
        if (rows.IsNull(0)) {
            ++undated;
            continue;
        }
        std::string next = rows.Text(0);
        if (next != day) {
            addDay();
            day = std::move(next);
        }
        ++count;
        if (!rows.IsNull(1)) {
            std::string city = rows.Text(1);
            if (!city.empty()) {
                ++places[std::move(city)];
            }
        }
    }
    addDay();
    data["undated"] = static_cast<Json::Int64>(undated);
    return data;
}

namespace {

// A cell of the places' grid while its pictures are gathered.
struct Cluster {
    double latitudes = 0;
    double longitudes = 0;
    std::int64_t count = 0;
    // The first pictures met, as share paths: the cover is the first that
    // passes the download right ("" where the name cannot be sent).
    std::vector<std::string> covers;
};

const std::size_t kCoverTries = 8;

}  // namespace

Json::Value PlaceClusters(const SqliteConnection& db, const SearchRights& rights,
                          const SearchFilter& filter, int zoom, const std::string& sessionId)
{
    Prepare(db, rights);
    const WordMatches words(db, filter.words);
    BoundSql sql;
    sql.Add("SELECT p.folder_id, p.name, p.latitude, p.longitude");
    AddMatching(sql, filter, words.Test());
    sql.Add(" AND p.latitude IS NOT NULL AND p.longitude IS NOT NULL");
    SqliteStatement rows = sql.Prepare(db);

    // Gathered here rather than grouped by SQLite, which would sort every row.
    const std::int64_t cells = std::int64_t(1) << (zoom + 2);
    const double cell = 360.0 / static_cast<double>(cells);
    std::unordered_map<std::int64_t, Cluster> grid;
    while (rows.Step()) {
        const double latitude = rows.Real(2);
        const double longitude = rows.Real(3);
        if (!(latitude >= -90 && latitude <= 90 && longitude >= -180 && longitude <= 180)) {
            continue;
        }
        const std::int64_t row = std::min(cells - 1, static_cast<std::int64_t>((latitude + 90) / cell));
        const std::int64_t column =
            std::min(cells - 1, static_cast<std::int64_t>((longitude + 180) / cell));
        Cluster& cluster = grid[row * cells + column];
        cluster.latitudes += latitude;
        cluster.longitudes += longitude;
        ++cluster.count;
        if (cluster.covers.size() < kCoverTries) {
            cluster.covers.push_back(SendablePath(rights, rows.Int(0), rows.Text(1)));
        }
    }
    std::vector<Cluster*> largest;
    for (auto& entry : grid) {
        largest.push_back(&entry.second);
    }
    std::sort(largest.begin(), largest.end(), [](const Cluster* a, const Cluster* b) {
        return a->count != b->count ? a->count > b->count : a->latitudes < b->latitudes;
    });
    if (largest.size() > kMostClusters) {
        largest.resize(kMostClusters);
    }

    // Covers checked in rounds: each cluster's first, then the next of
    // those whose cover failed; a failed picture leaves the count.
    std::vector<std::string> paths(largest.size());
    std::vector<std::size_t> tried(largest.size(), 0);
    std::vector<std::size_t> open(largest.size());
    for (std::size_t i = 0; i < open.size(); ++i) {
        open[i] = i;
    }
    while (!open.empty()) {
        std::vector<std::string> round;
        std::vector<std::size_t> asked;
        for (const std::size_t i : open) {
            if (tried[i] < largest[i]->covers.size()) {
                round.push_back(largest[i]->covers[tried[i]]);
                asked.push_back(i);
            }
        }
        const std::vector<bool> passed = rights.CheckAnswered(round, sessionId);
        open.clear();
        for (std::size_t k = 0; k < asked.size(); ++k) {
            const std::size_t i = asked[k];
            if (passed[k]) {
                paths[i] = round[k];
            } else {
                --largest[i]->count;
                ++tried[i];
                open.push_back(i);
            }
        }
    }

    Json::Value data(Json::objectValue);
    Json::Value& list = data["clusters"];
    list = Json::Value(Json::arrayValue);
    for (std::size_t i = 0; i < largest.size(); ++i) {
        const Cluster& cluster = *largest[i];
        // A cluster with no cover that passed is left out: its other
        // pictures, if any, are of the same doubtful rights.
        if (paths[i].empty() || cluster.count <= 0) {
            continue;
        }
        const double gathered = static_cast<double>(cluster.count + static_cast<std::int64_t>(tried[i]));
        Json::Value& entry = list.append(Json::Value(Json::objectValue));
        entry["latitude"] = cluster.latitudes / gathered;
        entry["longitude"] = cluster.longitudes / gathered;
        entry["count"] = static_cast<Json::Int64>(cluster.count);
        entry["path"] = HexText(paths[i]);
    }
    return data;
}

Json::Value Facets(const SqliteConnection& db, const SearchRights& rights,
                   const SearchFilter& filter)
{
    Prepare(db, rights);
    Json::Value data(Json::objectValue);
    data["cameras"] = NamedFacet(db, filter, "camera", "camera_id");
    data["lenses"] = NamedFacet(db, filter, "lens", "lens_id");
    data["keywords"] = KeywordFacet(db, filter);
    data["places"] = PlaceFacet(db, filter);
    BoundSql sql;
    sql.Add("SELECT substr(p.taken_day, 1, 4), count(*)");
    AddMatching(sql, filter);
    sql.Add(" AND p.taken_day IS NOT NULL GROUP BY 1 ORDER BY 1");
    SqliteStatement rows = sql.Prepare(db);
    Json::Value& years = data["years"];
    years = Json::Value(Json::arrayValue);
    while (rows.Step()) {
        const std::string year = rows.Text(0);
        if (year.size() != 4 || year.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        Json::Value& entry = years.append(Json::Value(Json::objectValue));
        entry["year"] = std::stoi(year);
        entry["count"] = static_cast<Json::Int64>(rows.Int(1));
    }
    return data;
}

Json::Value IndexStatus(const SqliteConnection& db, const SearchRights& rights,
                        const HostConfig& config)
{
    Prepare(db, rights);
    SqliteStatement shareRow =
        db.Prepare("SELECT id, last_full_pass_ns, follows_events FROM share WHERE name = ?1");
    SqliteStatement states = db.Prepare(
        "SELECT p.state, count(*) FROM picture p JOIN folder f ON f.id = p.folder_id"
        " WHERE f.share_id = ?1"
        " AND search_may_read(p.folder_id, p.name, p.uid, p.gid, p.mode, p.has_acl)"
        " GROUP BY p.state");
    Json::Value data(Json::objectValue);
    Json::Value& shares = data["shares"];
    shares = Json::Value(Json::arrayValue);
    for (const ShareConfig& share : config.shares) {
        const auto level = rights.User().access.find(share.name);
        if (!share.indexed || level == rights.User().access.end() || level->second == Access::None) {
            continue;
        }
        std::int64_t counts[3] = {0, 0, 0};
        Json::Value lastPass;
        bool followsEvents = false;
        shareRow.Reset();
        shareRow.Bind(1, share.name);
        if (shareRow.Step()) {
            lastPass = UtcText(shareRow, 1);
            followsEvents = shareRow.Int(2) != 0;
            states.Reset();
            states.Bind(1, shareRow.Int(0));
            while (states.Step()) {
                const std::int64_t state = states.Int(0);
                if (state >= 0 && state <= 2) {
                    counts[state] += states.Int(1);
                }
            }
        }
        Json::Value& entry = shares.append(Json::Value(Json::objectValue));
        entry["name"] = share.name;
        entry["path"] = "/" + share.name;
        entry["known"] = static_cast<Json::Int64>(counts[0] + counts[1] + counts[2]);
        entry["read"] = static_cast<Json::Int64>(counts[1]);
        entry["waiting"] = static_cast<Json::Int64>(counts[0]);
        entry["unreadable"] = static_cast<Json::Int64>(counts[2]);
        entry["last_full_pass"] = lastPass;
        entry["follows_events"] = followsEvents;
    }
    return data;
}

}  // namespace index
}  // namespace refhost
