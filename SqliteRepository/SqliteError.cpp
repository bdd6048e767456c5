/*
 * Must run right after the failing call, since a later call on the same connection may replace the
 * code and message read here.
 */
#include "SqliteError.h"

#include <sqlite3.h>

void throwSqliteError(sqlite3* db) {
    throw SqliteException(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}
