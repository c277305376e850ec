// Owned SQLite handles: a connection and its prepared statements, each
// finalised or closed when its owner goes. Every failure throws
// SqliteError with SQLite's own message; values reach SQL only as bound
// parameters.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace refhost {
namespace index {

class SqliteError : public std::runtime_error {
public:
    // what: what could not be done and why; code: SQLite's result code,
    // for a caller that tells its failures apart (a full disk from the
    // rest); reason: SQLite's own words alone.
    explicit SqliteError(const std::string& what, int code = SQLITE_ERROR, std::string reason = std::string())
        : std::runtime_error(what), code_(code), reason_(reason.empty() ? what : std::move(reason))
    {
    }

    int Code() const { return code_; }
    const std::string& Reason() const { return reason_; }

private:
    int code_;
    std::string reason_;
};

// One prepared statement of a connection that outlives it.
class SqliteStatement {
public:
    // flags are those of sqlite3_prepare_v3: SQLITE_PREPARE_PERSISTENT for
    // a statement kept and run again for as long as its connection lives.
    SqliteStatement(sqlite3* db, const std::string& sql, unsigned int flags = 0);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters count from 1, as in SQL's ?1.
    void Bind(int index, std::int64_t value);
    void Bind(int index, double value);
    void Bind(int index, const std::string& value);

    // Binds parameters in order, from 1 after Clear; what is skipped, or
    // an empty optional, stays NULL.
    SqliteStatement& Add(int value) { return AddInteger(value); }
    SqliteStatement& Add(long value) { return AddInteger(value); }
    SqliteStatement& Add(long long value) { return AddInteger(value); }
    SqliteStatement& Add(double value);
    SqliteStatement& Add(const std::string& value);
    SqliteStatement& Skip();
    template <typename T>
    SqliteStatement& Add(const std::optional<T>& value)
    {
        if (!value) {
            return Skip();
        }
        if constexpr (std::is_floating_point<T>::value) {
            return Add(static_cast<double>(*value));
        } else if constexpr (std::is_integral<T>::value) {
            return AddInteger(static_cast<std::int64_t>(*value));
        } else {
            return Add(*value);
        }
    }

    // True while a row is there to read; false once the statement is done.
    bool Step();
    // sqlite3_step's own result, for a caller that tells its failures
    // apart (a full disk from the rest).
    int StepResult();
    // Runs it again from the start, its bindings kept.
    void Reset();
    // Runs it again from the start, every parameter NULL and the next Add
    // binding the first.
    SqliteStatement& Clear();

    bool IsNull(int column) const;
    std::int64_t Int(int column) const;
    double Real(int column) const;
    std::string Text(int column) const;

private:
    SqliteStatement& AddInteger(std::int64_t value);
    void Check(int result, const char* what) const;

    sqlite3_stmt* statement_ = nullptr;
    int next_ = 1;
};

class SqliteConnection {
public:
    // Opens path with the flags of sqlite3_open_v2 (SQLITE_OPEN_READONLY,
    // ...); throws when it cannot.
    SqliteConnection(const std::string& path, int flags);
    ~SqliteConnection();
    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* Get() const { return db_; }
    // Runs statements without results (PRAGMA, BEGIN, ...); a failure
    // throws with SQLite's message and result code.
    void Execute(const char* sql);
    void Execute(const std::string& sql) { Execute(sql.c_str()); }
    // SQLite's message of the last failure.
    std::string Error() const { return sqlite3_errmsg(db_); }
    SqliteStatement Prepare(const std::string& sql) const { return SqliteStatement(db_, sql); }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace index
}  // namespace refhost
