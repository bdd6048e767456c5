// The one exception type for database failures: carries SQLite's own message (sqlite3_errmsg) and result code.
#pragma once

#include <stdexcept>
#include <string>

struct sqlite3;

class SqliteException : public std::runtime_error {
public:
    SqliteException(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    // The extended SQLite result code, or SQLITE_CORRUPT for a malformed array inside a record.
    int code() const { return code_; }

private:
    int code_;
};

// Throws the connection's current error.
[[noreturn]] void throwSqliteError(sqlite3* db);
