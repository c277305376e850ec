#include "refhost/index/search_queries.h"

#include "refhost/text/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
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

    // Appends text in which every "?" is the next value's placeholder.
    BoundSql& Add(const std::string& text)
    {
        sql_ += text;
        return *this;
    }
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

    const std::string& Sql() const { return sql_; }
    // The values so far: the index of the last one.
    int Count() const { return static_cast<int>(values_.size()); }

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
        sql_ += text.substr(0, mark) + "?" + std::to_string(values_.size()) +
                (mark == std::string::npos ? "" : text.substr(mark + 1));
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

// Appends " FROM picture p WHERE ..." for the filter and the rights.
void AddMatching(BoundSql& sql, const SearchFilter& filter)
{
    sql.Add(" FROM picture p WHERE search_folder(p.folder_id)"
            " AND search_may_read(p.folder_id, p.name, p.uid, p.gid, p.mode, p.has_acl)");
    if (filter.words.kind == SearchWords::NoMatch) {
        sql.Add(" AND 0");
    } else if (filter.words.kind == SearchWords::Query) {
        sql.Add(" AND p.id IN (SELECT rowid FROM picture_words WHERE picture_words MATCH ?)",
                filter.words.fts);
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
    return " ORDER BY " + key + direction + (window.sortBy == SearchSort::Name ? "" : std::string(", p.name") + direction) +
           ", p.id" + direction;
}

std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// The share path of picture (folderId, name) when it may be answered now:
// the user may read its folder, its name can be sent, and the download
// right holds.
std::optional<std::string> AnswerablePath(const SearchRights& rights, std::int64_t folderId,
                                          const std::string& name, const std::string& sessionId)
{
    const AllowedFolder* folder = rights.Folder(folderId);
    if (folder == nullptr || !IsValidUtf8(name.data(), name.size()) ||
        !IsValidUtf8(folder->path.data(), folder->path.size())) {
        return std::nullopt;
    }
    std::string path = SearchRights::SharePath(*folder, name);
    if (!rights.CheckAnswered(path, sessionId)) {
        return std::nullopt;
    }
    return path;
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

std::int64_t Count(const SqliteConnection& db, const SearchFilter& filter)
{
    BoundSql sql;
    sql.Add("SELECT count(*)");
    AddMatching(sql, filter);
    SqliteStatement count = sql.Prepare(db);
    return count.Step() ? count.Int(0) : 0;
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

}  // namespace

Json::Value QueryPictures(const SqliteConnection& db, const SearchRights& rights,
                          const SearchFilter& filter, const SearchWindow& window,
                          const std::string& sessionId)
{
    Prepare(db, rights);
    BoundSql sql;
    sql.Add("SELECT p.folder_id, p.name, p.taken, p.size, p.width, p.height, p.orientation,"
            " p.latitude, p.longitude, (SELECT name FROM camera WHERE id = p.camera_id)");
    AddMatching(sql, filter);
    sql.Add(OrderBy(window))
        .Add(" LIMIT ?", static_cast<std::int64_t>(window.limit))
        .Add(" OFFSET ?", static_cast<std::int64_t>(window.offset));
    SqliteStatement rows = sql.Prepare(db);

    Json::Value data(Json::objectValue);
    Json::Value& items = data["items"];
    items = Json::Value(Json::arrayValue);
    std::uint64_t seen = 0;
    std::int64_t leftOut = 0;
    while (rows.Step()) {
        ++seen;
        const std::string name = rows.Text(1);
        const std::optional<std::string> path = AnswerablePath(rights, rows.Int(0), name, sessionId);
        if (!path) {
            ++leftOut;
            continue;
        }
        Json::Value& item = items.append(Json::Value(Json::objectValue));
        item["path"] = Hex(*path);
        item["name"] = name;
        item["taken"] = TextOrNull(rows, 2);
        item["size"] = static_cast<Json::Int64>(rows.Int(3));
        item["width"] = IntOrNull(rows, 4);
        item["height"] = IntOrNull(rows, 5);
        item["orientation"] = IntOrNull(rows, 6);
        item["latitude"] = RealOrNull(rows, 7);
        item["longitude"] = RealOrNull(rows, 8);
        item["camera"] = TextOrNull(rows, 9);
    }
    // A window that was not filled from the first picture on holds them all.
    const std::int64_t total = window.offset == 0 && seen < window.limit
                                   ? static_cast<std::int64_t>(seen)
                                   : Count(db, filter);
    data["total"] = static_cast<Json::Int64>(std::max<std::int64_t>(0, total - leftOut));
    return data;
}

Json::Value PicturesPerDay(const SqliteConnection& db, const SearchRights& rights,
                           const SearchFilter& filter)
{
    Prepare(db, rights);
    BoundSql sql;
    sql.Add("SELECT p.taken_day, count(*)");
    AddMatching(sql, filter);
    sql.Add(" GROUP BY p.taken_day ORDER BY p.taken_day");
    SqliteStatement rows = sql.Prepare(db);
    Json::Value data(Json::objectValue);
    Json::Value& days = data["days"];
    days = Json::Value(Json::arrayValue);
    std::int64_t undated = 0;
    while (rows.Step()) {
        const Json::Value day = TextOrNull(rows, 0);
        if (day.isNull()) {
            undated += rows.Int(1);
            continue;
        }
        Json::Value& entry = days.append(Json::Value(Json::objectValue));
        entry["day"] = day;
        entry["count"] = static_cast<Json::Int64>(rows.Int(1));
    }
    data["undated"] = static_cast<Json::Int64>(undated);
    return data;
}

Json::Value PlaceClusters(const SqliteConnection& db, const SearchRights& rights,
                          const SearchFilter& filter, int zoom, const std::string& sessionId)
{
    Prepare(db, rights);
    const double cell = 360.0 / static_cast<double>(1u << (zoom + 2));
    const std::string row = "CAST((p.latitude + 90) / ? AS INTEGER)";
    const std::string column = "CAST((p.longitude + 180) / ? AS INTEGER)";
    BoundSql sql;
    sql.Add("SELECT " + row + " AS cell_row,", cell)
        .Add(" " + column + " AS cell_column,", cell)
        .Add(" avg(p.latitude), avg(p.longitude), count(*), min(p.id)");
    AddMatching(sql, filter);
    sql.Add(" AND p.latitude IS NOT NULL AND p.longitude IS NOT NULL"
            " GROUP BY cell_row, cell_column ORDER BY count(*) DESC, min(p.id)")
        .Add(" LIMIT ?", static_cast<std::int64_t>(kMostClusters));
    SqliteStatement clusters = sql.Prepare(db);

    // The cover: the cluster's first picture, or the next ones should it
    // fail the download right now (rare: the statement is made then).
    SqliteStatement first = db.Prepare("SELECT folder_id, name FROM picture WHERE id = ?1");
    std::optional<SqliteStatement> others;
    int othersRow = 0;
    BoundSql members;
    members.Add("SELECT p.folder_id, p.name");
    AddMatching(members, filter);
    members.Add(" AND p.latitude IS NOT NULL AND p.longitude IS NOT NULL AND " + row, cell)
        .Add(" = ?", std::int64_t(0));
    othersRow = members.Count();
    members.Add(" AND " + column, cell)
        .Add(" = ?", std::int64_t(0))
        .Add(" AND p.id > ? ORDER BY p.id LIMIT 8", std::int64_t(0));

    Json::Value data(Json::objectValue);
    Json::Value& list = data["clusters"];
    list = Json::Value(Json::arrayValue);
    while (clusters.Step()) {
        std::int64_t count = clusters.Int(4);
        Json::Value path;
        first.Reset();
        first.Bind(1, clusters.Int(5));
        if (first.Step()) {
            const std::optional<std::string> cover =
                AnswerablePath(rights, first.Int(0), first.Text(1), sessionId);
            if (cover) {
                path = Hex(*cover);
            } else {
                --count;
                if (!others) {
                    others = members.Prepare(db);
                }
                others->Reset();
                others->Bind(othersRow, clusters.Int(0));
                others->Bind(othersRow + 2, clusters.Int(1));
                others->Bind(othersRow + 3, clusters.Int(5));
                while (path.isNull() && others->Step()) {
                    const std::optional<std::string> other =
                        AnswerablePath(rights, others->Int(0), others->Text(1), sessionId);
                    if (other) {
                        path = Hex(*other);
                    } else {
                        --count;
                    }
                }
            }
        }
        if (count <= 0 || path.isNull()) {
            continue;
        }
        Json::Value& entry = list.append(Json::Value(Json::objectValue));
        entry["latitude"] = clusters.Real(2);
        entry["longitude"] = clusters.Real(3);
        entry["count"] = static_cast<Json::Int64>(count);
        entry["path"] = path;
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
        " WHERE f.share_id = ?1 AND search_folder(p.folder_id)"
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
