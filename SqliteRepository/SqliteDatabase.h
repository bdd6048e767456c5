// One repository's SQLite database (the file `db`) together with its content-file store (the folder `data`).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Env.h"
#include "PersistenceInterfaces.h"
#include "SqliteFileRepository.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

struct sqlite3;
struct sqlite3_stmt;
class SqliteDatabase;

// The handle of one open transaction on one database.
class SqliteTransactionContext : public PersistentTransactionContextI {
public:
    SqliteTransactionContext(SqliteDatabase* database, bool write) : database_(database), write_(write) {}
    ~SqliteTransactionContext() override = default;

    // The context behind a handle; null for null or a handle of another implementation.
    static SqliteTransactionContext* from(PersistentTransactionContextI* ctx) {
        return dynamic_cast<SqliteTransactionContext*>(ctx);
    }
    SqliteDatabase* getDatabase() const { return database_; }
    // Recorded from beginTransaction; nothing acts on it.
    bool isWrite() const { return write_; }

private:
    SqliteDatabase* database_;
    bool write_;
};

class SqliteDatabase {
public:
    explicit SqliteDatabase(qmdisk::Env* env = qmdisk::Env::Default());
    // Closes the database when open; never throws.
    virtual ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Opens or creates the database file with its schema and counter row; adds an entry and answers false on
    // failure (also when already open).
    bool open(const Zeltrova::u8string& path, ZeltrovaException& error);
    // Closes when open; work of a transaction still open is committed if it can be, else dropped. Always true.
    bool close();
    bool isOpen() const { return db_ != nullptr; }

    // Hand out the next id of a counter and advance it, inside the current transaction. False without a counter
    // row, id untouched.
    bool nextDocumentId(int64_t& id);
    bool nextObjectId(int64_t& id);
    bool nextTaskId(int64_t& id);

    // Transactions on this connection. Commit is durable when it returns; a failed commit is rolled back and
    // thrown as SqliteException.
    void beginTransaction(bool write);
    void commit();
    void rollback();
    // Rewrites the counter row unchanged (its own transaction unless one is open).
    void touchAutoIds();

    // Content files follow the transaction. Before the first file change of an existing object in a
    // transaction (a writer, an import, a revert, a snapshot, a view or object removal) its files are kept under second names in the undo
    // folder; a new object first loses whatever files carry its id. After the commit each object keeps the files
    // its row lists; after a rollback, or at the next open after a crash before the commit, the kept files come
    // back and a new object's files go.
    void protectObject(int64_t id);
    void noteNewObject(int64_t id);

    SqliteFileRepository& getFileRepository() { return files_; }
    sqlite3* handle() const { return db_; }

    // Statement cache for SqliteStatement: a statement is compiled once and reused. inUse points at the cache
    // entry's flag, or is null for a throw-away copy made while the cached one is busy higher up the stack.
    sqlite3_stmt* acquireStatement(const char* sql, bool*& inUse);
    void returnStatement(sqlite3_stmt* stmt, bool* inUse);

private:
    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };

    bool nextId(const char* sql, int64_t& id);
    // Writes a note of the undo folder: durable ones are synced with the folder before any file changes.
    void writeNote(const std::string& name, const std::string& text, bool durable);
    // Finishes what the undo folder holds (after every commit and rollback, and at open).
    void settleFiles();
    // The files that the object's row lists (content, views, snapshot copies); false when there is no row.
    bool listedFiles(int64_t id, std::set<std::string>& names);
    int64_t objectCounter();
    // True when every table and index exists and the counter row is usable, so open has nothing to write.
    bool schemaIsComplete();
    void exec(const char* sql);
    void finalizeStatements();

    sqlite3* db_ = nullptr;
    SqliteFileRepository files_;
    std::set<int64_t> noted_;    // objects with a note in the undo folder in this transaction
    bool kept_ = false;          // some object's files were kept: the commit leaves a token
    std::map<std::string, CachedStatement, std::less<>> statements_;
};
