#include "SqliteDatabase.h"

#include <sqlite3.h>

#include <cstdlib>
#include <vector>

#include "SqliteArrays.h"
#include "SqliteError.h"
#include "SqliteStatement.h"
#include "qmdisk.h"

namespace {

// The record types as tables. Owner links cascade on delete (a document's objects, a task's binding); plain links
// become NULL when their target goes, so no row ever names a removed one. A document's objects are the dbObject
// rows that name it, in id order (ids only grow, so that is creation order). Arrays inside a record are BLOBs
// (SqliteArrays.h). dbAttribute and dbTaskAction are element types of those arrays; their tables stay empty.
// The child column of every link is indexed so that cascades and look-ups by link never scan a whole table.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS dbAutoIds(
  documentId INTEGER NOT NULL,
  objectId INTEGER NOT NULL,
  taskId INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS dbAttribute(
  name TEXT,
  value TEXT);
CREATE TABLE IF NOT EXISTS dbObject(
  id INTEGER PRIMARY KEY,
  attributes BLOB,
  snapshots BLOB,
  views BLOB,
  document INTEGER REFERENCES dbDocument(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS dbDocument(
  id INTEGER PRIMARY KEY,
  documentType TEXT,
  attributes BLOB,
  documentTask INTEGER REFERENCES dbTaskDocument(id) ON DELETE SET NULL);
CREATE TABLE IF NOT EXISTS dbTask(
  id INTEGER PRIMARY KEY,
  name TEXT,
  description TEXT,
  taskId TEXT,
  internalState INTEGER NOT NULL DEFAULT 0,
  sendConfirmation INTEGER NOT NULL DEFAULT 0,
  priority TEXT,
  creationDate TEXT,
  expirationDate TEXT,
  actions BLOB,
  documentTask INTEGER REFERENCES dbTaskDocument(id) ON DELETE SET NULL);
CREATE TABLE IF NOT EXISTS dbTaskDocument(
  id INTEGER PRIMARY KEY,
  condAttrs TEXT,
  document INTEGER REFERENCES dbDocument(id) ON DELETE SET NULL,
  allowDelete INTEGER NOT NULL DEFAULT 0,
  allowCommit INTEGER NOT NULL DEFAULT 0,
  task INTEGER REFERENCES dbTask(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS dbTaskAction(
  name TEXT,
  description TEXT,
  actionCode TEXT);
CREATE INDEX IF NOT EXISTS dbObject_document ON dbObject(document);
CREATE INDEX IF NOT EXISTS dbDocument_documentTask ON dbDocument(documentTask);
CREATE INDEX IF NOT EXISTS dbTask_documentTask ON dbTask(documentTask);
CREATE INDEX IF NOT EXISTS dbTaskDocument_document ON dbTaskDocument(document);
CREATE INDEX IF NOT EXISTS dbTaskDocument_task ON dbTaskDocument(task);
)sql";

// The counter row is the first row; a damaged file with several rows still hands out ids from one of them.
constexpr const char* kNextDocumentId =
    "UPDATE dbAutoIds SET documentId = documentId + 1 WHERE rowid = (SELECT min(rowid) FROM dbAutoIds) "
    "RETURNING documentId - 1";
constexpr const char* kNextObjectId =
    "UPDATE dbAutoIds SET objectId = objectId + 1 WHERE rowid = (SELECT min(rowid) FROM dbAutoIds) "
    "RETURNING objectId - 1";
constexpr const char* kNextTaskId =
    "UPDATE dbAutoIds SET taskId = taskId + 1 WHERE rowid = (SELECT min(rowid) FROM dbAutoIds) "
    "RETURNING taskId - 1";

// How long a statement or a commit waits for another connection's lock (an outside reader such as the sqlite3
// shell) before it fails with "database is locked".
constexpr int kBusyTimeoutMs = 5000;

// Notes in the undo folder: "<base>.@" per object ("kept": its files are linked beside it; "new": it did not
// exist before), and "commit" with the value the object counter has once the transaction committed.
constexpr char kCommitNote[] = "commit";
constexpr char kKept[] = "kept";
constexpr char kNew[] = "new";

// SQLite's own message for a connection, or for a failed open without one.
std::string messageOf(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

}  // namespace

SqliteDatabase::SqliteDatabase(qmdisk::Env* env) : files_(env) {}

SqliteDatabase::~SqliteDatabase() { close(); }

bool SqliteDatabase::open(const Zeltrova::u8string& path, ZeltrovaException& error) {
    if (db_) {
        ZEX_ADD(error, "Database if already opened.\nFile: " + path);
        return false;
    }
    const std::string file = path.toAcp();
    const int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        ZEX_ADD(error, messageOf(db_, rc));
        sqlite3_close_v2(db_);
        db_ = nullptr;
        ZEX_ADD(error, "Cannot open database.\nFile: " + path);
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    try {
        // A file that is no database fails here, at its first read.
        exec("PRAGMA journal_mode=DELETE");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        // A complete database is only read, so that an outside reader never makes an open fail.
        if (!schemaIsComplete()) {
            exec("BEGIN IMMEDIATE");
            exec(kSchema);
            bool haveRow = false;
            int64_t rowid = 0, taskId = 0;
            {
                SqliteStatement counters(*this, "SELECT rowid, taskId FROM dbAutoIds ORDER BY rowid LIMIT 1");
                if ((haveRow = counters.step())) {
                    rowid = counters.columnInt(0);
                    taskId = counters.columnInt(1);
                }
            }
            if (!haveRow) {
                SqliteStatement(*this, "INSERT INTO dbAutoIds(documentId, objectId, taskId) VALUES(1, 1, 1)").run();
            } else if (taskId == 0) {
                SqliteStatement(*this, "UPDATE dbAutoIds SET taskId = 1 WHERE rowid = ?").bindInt(1, rowid).run();
            }
            exec("COMMIT");
        }
        // What a crash left: temporary files of writers, and the files of an unfinished transaction.
        files_.clearTemporary();
        settleFiles();
    } catch (const SqliteException& e) {
        ZEX_ADD(error, e.what());
        finalizeStatements();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        ZEX_ADD(error, "Cannot open database.\nFile: " + path);
        return false;
    }
    return true;
}

bool SqliteDatabase::schemaIsComplete() {
    // Every table and index of the schema, and a counter row whose task counter is set.
    SqliteStatement objects(*this,
                            "SELECT count(*) FROM sqlite_master WHERE name IN ('dbAutoIds', 'dbAttribute', 'dbObject', "
                            "'dbDocument', 'dbTask', 'dbTaskDocument', 'dbTaskAction', 'dbObject_document', "
                            "'dbDocument_documentTask', 'dbTask_documentTask', 'dbTaskDocument_document', "
                            "'dbTaskDocument_task')");
    if (!objects.step() || objects.columnInt(0) != 12) return false;
    SqliteStatement counters(*this, "SELECT taskId FROM dbAutoIds ORDER BY rowid LIMIT 1");
    return counters.step() && counters.columnInt(0) != 0;
}

bool SqliteDatabase::close() {
    if (!db_) return true;
    files_.syncFolders();  // files written outside a transaction
    if (!sqlite3_get_autocommit(db_)) {
        try {
            commit();
        } catch (const SqliteException&) {
            // commit has rolled back; a close must not throw.
        }
    }
    finalizeStatements();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return true;
}

bool SqliteDatabase::nextId(const char* sql, int64_t& id) {
    SqliteStatement next(*this, sql);
    if (!next.step()) return false;
    id = next.columnInt(0);
    return true;
}

bool SqliteDatabase::nextDocumentId(int64_t& id) { return nextId(kNextDocumentId, id); }
bool SqliteDatabase::nextObjectId(int64_t& id) { return nextId(kNextObjectId, id); }
bool SqliteDatabase::nextTaskId(int64_t& id) { return nextId(kNextTaskId, id); }

void SqliteDatabase::beginTransaction(bool write) {
    SqliteStatement(*this, write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED").run();
}

void SqliteDatabase::commit() {
    try {
        // The files that the rows name must keep their names once the rows are durable.
        if (!files_.syncFolders()) throw SqliteException(SQLITE_IOERR, "cannot sync the content folders");
        if (kept_) {
            // Whether the transaction committed is read back from the counter after a crash: it reaches the
            // token only with this commit. Ids need not be dense, so one is spent on it.
            int64_t token = 0;
            nextObjectId(token);
            writeNote(kCommitNote, std::to_string(token + 1), true);
        }
        SqliteStatement(*this, "COMMIT").run();
    } catch (const SqliteException&) {
        // A commit that could not finish (disk full, I/O error, busy) must not leave the transaction open for
        // whatever comes next.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        settleFiles();
        throw;
    }
    settleFiles();
}

void SqliteDatabase::rollback() {
    // SQLite may have rolled back by itself already (after some I/O errors).
    if (!sqlite3_get_autocommit(db_)) SqliteStatement(*this, "ROLLBACK").run();
    settleFiles();
}

void SqliteDatabase::writeNote(const std::string& name, const std::string& text, bool durable) {
    qmdisk::Env* env = files_.getEnv();
    const std::string path = qmdisk::joinPath(files_.undoFolder(), name);
    // A durable note appears whole or not at all (a crash while writing it leaves only the ".new" file, which
    // settling removes); a note that is not durable is one short write, and an empty one means nothing changed.
    const std::string written = durable ? path + ".new" : path;
    std::unique_ptr<qmdisk::WritableFile> file = env->newWritableFile(written);
    bool ok = file && file->append(text) && (!durable || file->sync()) && file->close();
    if (ok && durable) ok = env->renameFile(written, path);
    if (!ok || (durable && !env->syncDir(files_.undoFolder()))) {
        // Without its note the change could not be undone after a crash: refuse it.
        throw SqliteException(SQLITE_IOERR, "cannot write " + path);
    }
}

void SqliteDatabase::protectObject(int64_t id) {
    if (noted_.count(id)) return;
    if (!files_.linkToUndo(id)) {
        throw SqliteException(SQLITE_IOERR, "cannot keep the files of object " + std::to_string(id));
    }
    // The links are in place before the note says so, and both are durable before anything changes.
    writeNote(SqliteFileRepository::baseName(id) + SqliteFileRepository::kNoteSuffix, kKept, true);
    noted_.insert(id);
    kept_ = true;
}

void SqliteDatabase::noteNewObject(int64_t id) {
    // Files of an earlier object of this id that never committed (a crash, a rollback) are not this one's.
    files_.removeAllFiles(id);
    if (noted_.count(id)) return;
    // Not synced: after a power loss without it, the files are removed when the id is handed out again.
    writeNote(SqliteFileRepository::baseName(id) + SqliteFileRepository::kNoteSuffix, kNew, false);
    noted_.insert(id);
}

int64_t SqliteDatabase::objectCounter() {
    SqliteStatement counter(*this, "SELECT objectId FROM dbAutoIds ORDER BY rowid LIMIT 1");
    return counter.step() ? counter.columnInt(0) : 0;
}

bool SqliteDatabase::listedFiles(int64_t id, std::set<std::string>& names) {
    SqliteStatement select(*this, "SELECT snapshots, views FROM dbObject WHERE id = ?");
    select.bindInt(1, id);
    if (!select.step()) return false;
    const std::string base = SqliteFileRepository::baseName(id);
    names.insert(base);
    for (const DbView& view : decodeViews(select.columnBytes(1))) names.insert(base + ".v_" + view.name);
    const DbSnapshots snapshots = decodeSnapshots(select.columnBytes(0));
    for (size_t k = 1; k <= snapshots.size(); ++k) {
        const std::string saved = base + "." + std::to_string(k);
        names.insert(saved);
        for (const DbView& view : snapshots[k - 1].views) names.insert(saved + ".v_" + view.name);
    }
    return true;
}

void SqliteDatabase::settleFiles() {
    noted_.clear();
    kept_ = false;
    qmdisk::Env* env = files_.getEnv();
    const std::string undo = files_.undoFolder();
    std::vector<std::string> names;
    if (!env->getChildren(undo, names) || names.empty()) return;
    std::string token;
    const bool haveToken = qmdisk::readFileToString(env, qmdisk::joinPath(undo, kCommitNote), token) && !token.empty();
    const bool tokenReached = haveToken && objectCounter() >= std::strtoll(token.c_str(), nullptr, 10);
    const std::string suffix = SqliteFileRepository::kNoteSuffix;
    for (const std::string& name : names) {
        if (name.size() != 16 + suffix.size() || name.compare(16, suffix.size(), suffix) != 0) continue;
        const int64_t id = static_cast<int64_t>(std::strtoull(name.substr(0, 16).c_str(), nullptr, 16));
        std::string kind;
        qmdisk::readFileToString(env, qmdisk::joinPath(undo, name), kind);
        std::set<std::string> listed;
        const bool hasRow = listedFiles(id, listed);
        // Without a token nothing was kept, so only new objects are noted and their row tells.
        const bool committed = haveToken ? tokenReached : kind == kNew && hasRow;
        // A note cut short by a crash (empty) was written before anything changed: the files stay as they are.
        if (committed) {
            // A new object's files were cleared when it was made; a kept one drops what its row no longer lists.
            if (kind == kKept) files_.keepOnly(id, listed);
        } else if (kind == kKept) {
            files_.restoreFromUndo(id);
        } else if (kind == kNew) {
            files_.removeAllFiles(id);
        }
        // The note goes first: a crash from here on leaves at most links that nothing refers to.
        env->removeFile(qmdisk::joinPath(undo, name));
    }
    for (const std::string& name : names) {
        if (name != kCommitNote) env->removeFile(qmdisk::joinPath(undo, name));
    }
    env->removeFile(qmdisk::joinPath(undo, kCommitNote));
}

void SqliteDatabase::touchAutoIds() {
    SqliteStatement(*this,
                    "UPDATE dbAutoIds SET documentId = documentId, objectId = objectId, taskId = taskId")
        .run();
}

void SqliteDatabase::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throwSqliteError(db_);
}

sqlite3_stmt* SqliteDatabase::acquireStatement(const char* sql, bool*& inUse) {
    if (!db_) throw SqliteException(SQLITE_MISUSE, "database is not open");
    auto it = statements_.find(std::string_view(sql));
    if (it == statements_.end()) it = statements_.emplace(sql, CachedStatement{}).first;
    CachedStatement& entry = it->second;
    if (!entry.inUse && entry.stmt) {
        entry.inUse = true;
        inUse = &entry.inUse;
        return entry.stmt;
    }
    const bool keep = !entry.inUse;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr) != SQLITE_OK) {
        throwSqliteError(db_);
    }
    if (!keep) {
        inUse = nullptr;
        return stmt;
    }
    entry.stmt = stmt;
    entry.inUse = true;
    inUse = &entry.inUse;
    return stmt;
}

void SqliteDatabase::returnStatement(sqlite3_stmt* stmt, bool* inUse) {
    if (!inUse) {
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    *inUse = false;
}

void SqliteDatabase::finalizeStatements() {
    for (auto& [sql, entry] : statements_) sqlite3_finalize(entry.stmt);
    statements_.clear();
}
