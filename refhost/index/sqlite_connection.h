// Owned SQLite handles: a connection and its prepared statements, each
// finalised or closed when its owner goes. Every failure throws
// SqliteError with SQLite's own message; values reach SQL only as bound
// parameters.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace refhost {
namespace index {

class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One prepared statement of a connection that outlives it.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters count from 1, as in SQL's ?1.
    void Bind(int index, std::int64_t value);
    void Bind(int index, double value);
    void Bind(int index, const std::string& value);

    // True while a row is there to read; false once the statement is done.
    bool Step();
    // Runs it again from the start, its bindings kept.
    void Reset();

    bool IsNull(int column) const;
    std::int64_t Int(int column) const;
    double Real(int column) const;
    std::string Text(int column) const;

private:
    void Check(int result, const char* what) const;

    sqlite3_stmt* statement_ = nullptr;
};

class SqliteConnection {
public:
    // Opens path with the flags of sqlite3_open_v2 (SQLITE_OPEN_READONLY,
    // ...); throws when it cannot.
    SqliteConnection(const std::string& path, int flags);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* Get() const { return db_; }
    // Runs statements without results (PRAGMA, BEGIN, ...).
    void Execute(const char* sql);
    SqliteStatement Prepare(const std::string& sql) const { return SqliteStatement(db_, sql); }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace index
}  // namespace refhost
