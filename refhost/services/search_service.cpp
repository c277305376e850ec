// The host's search service "VORNA.Vaultry.Search" version 1 and index
// status "VORNA.Vaultry.Index" version 1, for the login user.
//
// How the index is read: its database lies in a folder only root may enter
// (the indexer writes it as root), so these methods run in a call process
// that may regain root, one process per call (registered so with
// RegisterRootMethod, whatever root_methods says). That process opens the database
// read-only as root, takes a snapshot of it (a read transaction, begun
// before anything else, so that every file SQLite reads is open by then)
// and at once gives up root: for good when it serves this one call only
// (ServesOneCallOnly: the usual case), else, run in the asking process by a
// benchmark, for the rest of the call. Only then are the parameters read,
// and every rights check and every live look at the shares runs as the
// user; the database stays readable through the descriptors already open.
//
// Methods and parameters (all optional unless said; see search_filter.h):
//   every method of Search: "text", "camera", "lens", "from", "to", "near"
//     ("lat,lon,km") or "box" ("south,west,north,east"), "rating", "type",
//     "folder" (hex of a folder's share path: it and below, or with "below"
//     false the folder alone).
//   "query": also "sort_by" ("taken", "name", "size", "mtime"),
//     "sort_direction" ("ASC", "DESC"), "offset", "limit" (0 to 5000,
//     default 500), "total" (true default; false answers the window
//     without "total", so it costs the window and not a count of all).
//   "places": also "zoom" (0 to 20, required).
//   Index "status": none.
// Answers: search_queries.h.
//
// Error codes: 400 a bad parameter, payload {"name": PARAMETER, "reason":
// "invalid"}; 105 the user is unknown; 420 no index: none is configured, or
// its database cannot be opened or is of another version (logged);
// 100 the index could not be read or the user's identity not taken
// (logged).
#include "refhost/services/search_service.h"

#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"
#include "refhost/contain/call_policy.h"
#include "refhost/contain/dispatch.h"
#include "refhost/identity/identity.h"
#include "refhost/index/index_schema.h"
#include "refhost/index/search_filter.h"
#include "refhost/index/search_queries.h"
#include "refhost/index/search_rights.h"
#include "refhost/index/sqlite_connection.h"
#include "refhost/log_line.h"

#include <syslog.h>

#include <cstring>
#include <memory>
#include <optional>

namespace refhost {

namespace {

const char kSearchApi[] = "VORNA.Vaultry.Search";
const char kIndexApi[] = "VORNA.Vaultry.Index";

enum SearchError {
    kSearchFailed = 100,
    kSearchNoUser = 105,
    kSearchBadParameter = 400,
    kSearchNoIndex = 420,
};

enum class SearchMethod { Query, Timeline, Places, Facets, Status };

struct MethodRow {
    const char* api;
    const char* method;
    SearchMethod which;
};

const MethodRow kMethods[] = {
    {kSearchApi, "query", SearchMethod::Query},
    {kSearchApi, "timeline", SearchMethod::Timeline},
    {kSearchApi, "places", SearchMethod::Places},
    {kSearchApi, "facets", SearchMethod::Facets},
    {kIndexApi, "status", SearchMethod::Status},
};

// The index opened read-only as the process is (root), with a snapshot
// taken; nothing when it cannot be read as this version's index (logged).
std::unique_ptr<index::SqliteConnection> OpenIndex(const std::string& database)
{
    try {
        auto db = std::make_unique<index::SqliteConnection>(
            database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        // Nothing may be written anywhere: sorts and groups stay in memory.
        db->Execute("PRAGMA temp_store = MEMORY; PRAGMA query_only = 1; BEGIN");
        index::SqliteStatement version = db->Prepare("PRAGMA user_version");
        if (!version.Step() || version.Int(0) != index::kSchemaVersion) {
            LOG_LINE(LOG_ERR, "the index %s is not of version %d", database.c_str(),
                     index::kSchemaVersion);
            return nullptr;
        }
        // The first read of the snapshot: opens what it needs (the
        // write-ahead log and its index) while the process may.
        index::SqliteStatement look = db->Prepare("SELECT count(*) FROM share");
        look.Step();
        return db;
    } catch (const index::SqliteError& e) {
        LOG_LINE(LOG_ERR, "cannot read the index: %s", e.what());
        return nullptr;
    }
}

Json::Value Answer(SearchMethod which, const index::SqliteConnection& db, const HostConfig& config,
                   const UserConfig& user, const VORNA::APIRequest& request)
{
    const Json::Value& params = request.Params();
    if (which == SearchMethod::Status) {
        const index::SearchRights rights(db, config, user, std::nullopt);
        return index::IndexStatus(db, rights, config);
    }
    const index::SearchFilter filter = index::ReadSearchFilter(params);
    index::SearchWindow window;
    int zoom = 0;
    if (which == SearchMethod::Query) {
        window = index::ReadSearchWindow(params);
    } else if (which == SearchMethod::Places) {
        zoom = index::ReadZoom(params);
    }
    const index::SearchRights rights(db, config, user, filter.folder);
    switch (which) {
    case SearchMethod::Query:
        return index::QueryPictures(db, rights, filter, window, request.GetSessionID());
    case SearchMethod::Timeline:
        return index::PicturesPerDay(db, rights, filter);
    case SearchMethod::Places:
        return index::PlaceClusters(db, rights, filter, zoom, request.GetSessionID());
    case SearchMethod::Facets:
        return index::Facets(db, rights, filter);
    case SearchMethod::Status:
        break;
    }
    return Json::Value();
}

void Serve(SearchMethod which, VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    const HostConfig& config = CurrentHostConfig();
    const UserConfig* user = config.FindUser(request.GetLoginUserName());
    if (user == nullptr) {
        response.SetError(kSearchNoUser, Json::Value());
        return;
    }
    if (config.index.database.empty()) {
        response.SetError(kSearchNoIndex, Json::Value());
        return;
    }
    const std::unique_ptr<index::SqliteConnection> db = OpenIndex(config.index.database);
    if (!db) {
        response.SetError(kSearchNoIndex, Json::Value());
        return;
    }
    // Root is needed no longer: from here on the process is the user.
    std::optional<ActingUser> acting;
    if (ServesOneCallOnly()) {
        if (const std::optional<FailedStep> failed = TakeIdentityForGood(*user)) {
            LOG_LINE(LOG_ERR, "cannot take the identity of %s for a search: %s: %s",
                     user->name.c_str(), failed->step.c_str(), std::strerror(failed->error));
            response.SetError(kSearchFailed, Json::Value());
            return;
        }
    } else {
        acting.emplace(*user);
        if (!acting->Active()) {
            LOG_LINE(LOG_ERR, "cannot act as %s for a search", user->name.c_str());
            response.SetError(kSearchFailed, Json::Value());
            return;
        }
    }
    try {
        response.SetSuccess(Answer(which, *db, config, *user, request));
    } catch (const index::SearchBadParameter& bad) {
        Json::Value payload;
        payload["name"] = bad.name;
        payload["reason"] = "invalid";
        response.SetError(kSearchBadParameter, payload);
    } catch (const index::SqliteError& e) {
        LOG_LINE(LOG_ERR, "cannot read the index for %s: %s", user->name.c_str(), e.what());
        response.SetError(kSearchFailed, Json::Value());
    }
}

}  // namespace

void RegisterSearchService()
{
    for (const MethodRow& row : kMethods) {
        const SearchMethod which = row.which;
        RegisterApi(row.api, 1, row.method,
                    [which](VORNA::APIRequest& request, VORNA::APIResponse& response) {
                        Serve(which, request, response);
                    });
        RegisterRootMethod(row.api, 1, row.method);
    }
}

}  // namespace refhost
