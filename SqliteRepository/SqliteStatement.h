// A prepared statement taken from its database's cache for one scope and reset (bindings cleared) on leaving it.
// Values are only ever bound as parameters. Every SQLite error throws SqliteException, and so does every statement
// of a transaction that SQLite has ended by itself (SqliteDatabase::checkTransaction).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3_stmt;
class SqliteDatabase;

class SqliteStatement {
public:
    // sql is compiled once per database and kept; a statement still in use higher up the stack gets a fresh copy.
    SqliteStatement(SqliteDatabase& db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters count from 1. Texts and blobs are copied.
    SqliteStatement& bindInt(int index, int64_t value);
    SqliteStatement& bindBool(int index, bool value) { return bindInt(index, value ? 1 : 0); }
    SqliteStatement& bindText(int index, std::string_view text);
    SqliteStatement& bindBlob(int index, std::string_view bytes);
    SqliteStatement& bindNull(int index);

    // One step: true with a row at hand, false when done.
    bool step();
    // Steps to the end; for statements without rows.
    void run();
    // Rows changed by the last run of a writing statement.
    int changes() const;

    // Columns count from 0.
    bool isNull(int column) const;
    int64_t columnInt(int column) const;
    bool columnBool(int column) const { return columnInt(column) != 0; }
    // The bytes of a text or blob column; empty for NULL.
    std::string columnBytes(int column) const;

private:
    void check(int rc);

    SqliteDatabase& db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool* inUse_ = nullptr;
};
