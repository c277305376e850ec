/*
 * Runs one SQL statement on a connection opened for that call alone and returns its first value as
 * text.
 */
#include "support/index_query.h"

#include <sqlite3.h>

namespace testsupport {

std::string QueryIndex(const std::string& database, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            value = std::string("(error: ") + sqlite3_errmsg(db) + ")";
        } else if (sqlite3_step(stmt) == SQLITE_ROW) {
            // SQLite owns this text and frees it on finalize, so it is copied into value first.
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        sqlite3_finalize(stmt);
    }
    // Also needed after a failed open, which can still leave a handle.
    sqlite3_close(db);
    return value;
}

}  // namespace testsupport
