// The metadata index's tables: one SQLite database for every indexed share,
// under the server's state folder. The indexer is its only writer; the
// search reads it. The database is a cache of what the shares hold:
// deleting it loses nothing, it is built again.
#pragma once

#include <string>

namespace refhost {
namespace index {

// The version of the tables below, kept in PRAGMA user_version. A database
// of another version is migrated or built anew by the writer.
constexpr int kSchemaVersion = 3;

// The statements that create the tables of kSchemaVersion in an empty
// database, run as one script (sqlite3_exec). Triggers keep the word,
// name and place tables in step with "picture", so every writer of a
// picture row keeps them right without doing so itself.
std::string SchemaSql();

// The script that takes a database of version to the next one, or "" when
// there is none (a database of that version is made anew).
std::string MigrationSql(int version);

}  // namespace index
}  // namespace refhost
