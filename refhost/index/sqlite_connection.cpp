/*
 * Ties the lifetime of SQLite's C handles to C++ objects and turns failing result codes into
 * exceptions. A connection prepares statements; a statement then goes through binding, stepping
 * and column reads, and has to be reset before it is bound again. The statement keeps its own
 * position for chained binding, which moves along with the handle. Column values are meaningful
 * only after a step that reported a row.
 */
#include "refhost/index/sqlite_connection.h"

#include <utility>

namespace refhost {
namespace index {

SqliteStatement::SqliteStatement(sqlite3* db, const std::string& sql, unsigned int flags)
{
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), flags, &statement_,
                           nullptr) != SQLITE_OK) {
        throw SqliteError(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db));
    }
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(statement_);
}

// The source is left with a null handle, which sqlite3_finalize accepts as a no-op, so its
// destructor does no harm.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), next_(other.next_)
{
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept
{
    // Without this test, assigning a statement to itself would finalise the handle it is about to
    // keep.
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
        next_ = other.next_;
    }
    return *this;
}

void SqliteStatement::Check(int result, const char* what) const
{
    if (result != SQLITE_OK) {
        // No connection pointer is stored, so the message is fetched through the statement's own
        // handle.
        throw SqliteError(std::string(what) + ": " + sqlite3_errmsg(sqlite3_db_handle(statement_)));
    }
}

void SqliteStatement::Bind(int index, std::int64_t value)
{
    Check(sqlite3_bind_int64(statement_, index, value), "cannot bind a number");
}

void SqliteStatement::Bind(int index, double value)
{
    Check(sqlite3_bind_double(statement_, index, value), "cannot bind a number");
}

void SqliteStatement::Bind(int index, const std::string& value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may be
    // a temporary.
    Check(sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT),
          "cannot bind a text");
}

SqliteStatement& SqliteStatement::AddInteger(std::int64_t value)
{
    Bind(next_++, value);
    return *this;
}

SqliteStatement& SqliteStatement::Add(double value)
{
    Bind(next_++, value);
    return *this;
}

SqliteStatement& SqliteStatement::Add(const std::string& value)
{
    Bind(next_++, value);
    return *this;
}

SqliteStatement& SqliteStatement::Skip()
{
    // After Clear, Add(5).Skip().Add(7) binds ?1 and ?3 and leaves ?2 NULL.
    ++next_;
    return *this;
}

int SqliteStatement::StepResult()
{
    return sqlite3_step(statement_);
}

bool SqliteStatement::Step()
{
    const int result = StepResult();
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    // Every other result ends here, a busy database included; callers that want to handle one
    // themselves use StepResult.
    throw SqliteError(std::string("cannot run a statement: ") +
                      sqlite3_errmsg(sqlite3_db_handle(statement_)));
}

void SqliteStatement::Reset()
{
    sqlite3_reset(statement_);
}

SqliteStatement& SqliteStatement::Clear()
{
    // The reset comes before any new binding, because SQLite refuses to bind a statement that is
    // still in the middle of a run.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    next_ = 1;
    return *this;
}

bool SqliteStatement::IsNull(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t SqliteStatement::Int(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

double SqliteStatement::Real(int column) const
{
    return sqlite3_column_double(statement_, column);
}

std::string SqliteStatement::Text(int column) const
{
    const unsigned char* text = sqlite3_column_text(statement_, column);
    // The length is asked for after the text, since that call may convert the value; using it
    // keeps embedded zero bytes. NULL reads as an empty string, so only IsNull tells them apart.
    const int length = sqlite3_column_bytes(statement_, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(length))
                           : std::string();
}

SqliteConnection::SqliteConnection(const std::string& path, int flags)
{
    const int result = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (result != SQLITE_OK) {
        // The message is copied before the close frees it. A failed open usually still yields a
        // handle, and the destructor does not run when a constructor throws.
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(result);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError("cannot open " + path + ": " + message, result, message);
    }
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr))
{
}

SqliteConnection::~SqliteConnection()
{
    // The v2 close waits for statements not yet finalised instead of failing with SQLITE_BUSY.
    sqlite3_close_v2(db_);
}

void SqliteConnection::Execute(const char* sql)
{
    char* message = nullptr;
    const int result = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        const std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw SqliteError(text, result);
    }
}

}  // namespace index
}  // namespace refhost
