// One repository's SQLite database (the file `db`) together with its content-file store (the folder `data`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Env.h"
#include "PersistenceInterfaces.h"
#include "SqliteFileRepository.h"
#include "SqliteUndo.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

struct sqlite3;
struct sqlite3_stmt;
class SqliteDatabase;
class CommitGateVfs;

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
    explicit SqliteDatabase(qmdisk::Env* env);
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
    // thrown as SqliteException. What a transaction leaves in the undo folder is settled when it ends; a clean-up
    // that fails then is logged, not thrown (the transaction has ended either way), and is finished before the
    // next transaction begins (which throws SqliteException while it cannot be) or at the next open. In a
    // transaction begun with write false every change, of a row or a content file, throws SqliteException.
    // Once SQLite has ended the transaction by itself (after a full disk, an I/O error and the like), every later
    // statement and file change of it throws SqliteException, and so does its commit, which rolls its files back:
    // nothing runs outside the transaction while it is open.
    void beginTransaction(bool write);
    void commit();
    void rollback();
    // Rewrites the counter row unchanged (its own transaction unless one is open).
    void touchAutoIds();

    // Content files follow the transaction, with one note per transaction in the undo folder (SqliteUndo.h). Before
    // the first file change of an object in a transaction (a writer, an import, a revert, a snapshot) an existing
    // object's files are kept under second names in the undo folder and a new one is noted. After the commit each
    // object keeps the files its row lists; after a rollback, or at the next open after a crash before the commit,
    // the kept files come back and a new object's files go. Throws SqliteException when the note or the second
    // names cannot be written. onlyWrites: the step only puts a whole file in place under a name that the row lists
    // (a writer or an import), so it leaves no file behind that the row does not list.
    void protectObject(int64_t id, bool onlyWrites = false);
    // An object made in this transaction: it has no files to keep. Touches no file.
    void noteNewObject(int64_t id);
    // The object's row is about to list fewer files (the object or one of its views is removed): the files it no
    // longer lists go once the transaction has committed, and stay otherwise.
    void noteDroppedFiles(int64_t id);
    // A file imported by moving it: it goes once the transaction has committed, and stays otherwise.
    void removeAfterCommit(const std::string& path);
    // A step of this transaction damaged an object's files and could not put them back: the commit is refused
    // with reason (and rolled back, which brings every kept file back).
    void refuseCommit(const std::string& reason);

    SqliteFileRepository& getFileRepository() { return files_; }
    sqlite3* handle() const { return db_; }
    // Throws SqliteException when the open transaction was begun to read only, or has ended (checkTransaction).
    void checkWritable();
    // Throws SqliteException when SQLite has ended the open transaction by itself; nothing without one.
    void checkTransaction();
    // A statement answered rc (an error): when that ended the open transaction, nothing more may run in it.
    void statementFailed(int rc);

    // Statement cache for SqliteStatement: a statement is compiled once and reused. inUse points at the cache
    // entry's flag, or is null for a throw-away copy made while the cached one is busy higher up the stack.
    sqlite3_stmt* acquireStatement(const char* sql, bool*& inUse);
    void returnStatement(sqlite3_stmt* stmt, bool* inUse);

private:
    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };

    enum class Outcome { Committed, RolledBack, Unknown };

    // What a transaction that committed in this process leaves to settle, known without reading the undo folder:
    // the noted objects with the files that their rows list (read before the commit), the files imported by
    // moving, and the second names that it gave in the undo folder.
    struct CommittedWork {
        std::set<int64_t> objects;
        std::map<int64_t, std::set<std::string>> listed;  // of the objects whose rows could be read before
        std::vector<std::string> sources;
        std::vector<std::string> keptNames;
    };

    // Hands out the counter that read selects (rowid, value) and advances it with write (value, rowid).
    bool nextId(const char* read, const char* write, int64_t& id);
    // COMMIT while the content syncs run beside it; throws SqliteException when either failed.
    void commitBesideSyncs();
    // Finishes what the undo folder holds: after a commit, after a rollback, or (Unknown) as the note and the
    // object counter tell. False, with the reason, when a file cannot be put back or removed, or the note cannot
    // be read: the note and the kept files then stay. Throws SqliteException when the rows cannot be read. After a
    // commit it always answers true: files that could not be removed are logged and go to the leftovers.
    bool settleFiles(Outcome outcome, std::string& reason);
    // After a rollback, or a transaction that did not commit: puts back each object's kept files and removes what
    // it made, naming the folders it changed in changed. False with the reason when a file cannot be put back or
    // removed.
    bool undoObjects(const std::map<int64_t, UndoNote::Kind>& objects, Outcome outcome, const UndoNote::Contents& note,
                     std::set<std::string>& changed, std::string& reason);
    // Tries again to remove the files of the leftovers that no row lists; what still fails stays, silently.
    void retryLeftovers();
    // Forgets the transaction that ended and settles after it; a failure is logged and left for later.
    void settleAfter(Outcome outcome);
    // The end of a committed transaction: each object keeps what its row lists (as listed, else read now), moved
    // sources go, then the notes (removed, or emptied for this version's) and the kept second names. Files that
    // cannot be removed are logged and go to the leftovers. notes lists the previous version's commit token last.
    void finishCommitted(const CommittedWork& work, const std::vector<std::string>& notes);
    // The first step of finishCommitted: each noted object keeps what its row lists, the folders changed named in
    // changed. Answers the objects whose files could not all be removed (each logged).
    std::set<int64_t> keepListedFiles(const CommittedWork& work, std::set<std::string>& changed);
    // Adds stuck to the leftovers and writes the list; false, logged, when it cannot be written (the leftovers
    // then stay as they were).
    bool noteLeftovers(const std::set<int64_t>& stuck);
    // The files that the object's row lists (content, views, snapshot copies); false when there is no row.
    bool listedFiles(int64_t id, std::set<std::string>& names);
    int64_t objectCounter();
    // Makes the VFS and opens the connection on it (db_); false with the reasons in error, and nothing left open.
    bool connect(const Zeltrova::u8string& path, ZeltrovaException& error);
    // After a failed open: closes the statements, the connection and the VFS, and adds the closing entry to error.
    void abandonOpen(const Zeltrova::u8string& path, ZeltrovaException& error);
    // True when every table and index exists and the counter row is usable, so open has nothing to write.
    bool schemaIsComplete();
    // Creates what the schema lacks, and the counter row or its task counter, in one transaction. Throws
    // SqliteException.
    void createSchema();
    // At open: removes writers' temporary files, reads the leftovers, settles what the undo folder holds and tries
    // the leftovers again. Throws SqliteException when the undo folder cannot be settled.
    void recoverFiles();
    void exec(const char* sql);
    void finalizeStatements();

    std::unique_ptr<CommitGateVfs> vfs_;  // the connection's VFS, from open to close
    sqlite3* db_ = nullptr;
    SqliteFileRepository files_;
    UndoNote note_;
    std::set<int64_t> newObjects_;             // made in this transaction
    std::map<int64_t, UndoNote::Kind> noted_;  // named by this transaction's note
    std::set<int64_t> untidy_;                 // objects whose files a step other than a write changed
    CommittedWork committed_;                  // of this transaction, once its commit is under way
    std::vector<std::string> sources_;         // files imported by moving in this transaction
    std::vector<std::string> keptNames_;       // second names given in this transaction
    bool writable_ = true;                     // false in a transaction begun to read only
    bool inTransaction_ = false;               // from beginTransaction to the end of commit or rollback
    std::string ended_;                        // why SQLite ended the open transaction by itself
    std::string refusal_;                      // why this transaction must not commit
    std::string unsettled_;                    // why the last clean-up could not finish
    std::set<int64_t> leftovers_;              // objects with files to remove after committed transactions
    std::map<std::string, CachedStatement, std::less<>> statements_;
};
