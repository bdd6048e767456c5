/*
 * Borrows a prepared statement from its database for the life of the object and turns SQLite error
 * codes into exceptions. Values are bound first, then step or run executes, and columns may be
 * read only while the last step returned true. The destructor hands the statement back together
 * with its in-use flag.
 */
#include "SqliteStatement.h"

#include <sqlite3.h>

#include "SqliteDatabase.h"
#include "SqliteError.h"

SqliteStatement::SqliteStatement(SqliteDatabase& db, const char* sql) : db_(db) {
    stmt_ = db_.acquireStatement(sql, inUse_);
}

SqliteStatement::~SqliteStatement() { db_.returnStatement(stmt_, inUse_); }

void SqliteStatement::check(int rc) {
    if (rc != SQLITE_OK) throwSqliteError(db_.handle());
}

SqliteStatement& SqliteStatement::bindInt(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bindText(int index, std::string_view text) {
    // A non-null pointer keeps an empty text from being stored as NULL.
    check(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bindBlob(int index, std::string_view bytes) {
    // As with texts, a null pointer would store NULL instead of an empty blob.
    check(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool SqliteStatement::step() {
    db_.checkTransaction();
    // Only statements that can write need a writable transaction; reads pass in either kind.
    if (!sqlite3_stmt_readonly(stmt_)) db_.checkWritable();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The database object is told of the failure before the exception leaves this scope.
    db_.statementFailed(rc);
    throwSqliteError(db_.handle());
}

void SqliteStatement::run() {
    while (step()) {
    }
}

int SqliteStatement::changes() const { return sqlite3_changes(db_.handle()); }

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t SqliteStatement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::columnBytes(int column) const {
    // The pointer is fetched before the size, so that both describe the same form of the value.
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (!data || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}
