#include "SqliteDatabase.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "CommitGateVfs.h"
#include "Logs.h"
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

// The counter row is the first row; a damaged file with several rows still hands out ids from one of them. The
// counter is read, then its row written by rowid: one row for certain, so SQLite needs no statement journal, whose
// bookkeeping grows with the database and costs more than the rest of making an object.
struct Counter {
    const char* read;
    const char* write;
};
constexpr Counter kDocumentCounter{"SELECT rowid, documentId FROM dbAutoIds ORDER BY rowid LIMIT 1",
                                   "UPDATE dbAutoIds SET documentId = ? WHERE rowid = ?"};
constexpr Counter kObjectCounter{"SELECT rowid, objectId FROM dbAutoIds ORDER BY rowid LIMIT 1",
                                 "UPDATE dbAutoIds SET objectId = ? WHERE rowid = ?"};
constexpr Counter kTaskCounter{"SELECT rowid, taskId FROM dbAutoIds ORDER BY rowid LIMIT 1",
                               "UPDATE dbAutoIds SET taskId = ? WHERE rowid = ?"};

// How long a statement or a commit waits for another connection's lock (an outside reader such as the sqlite3
// shell) before it fails with "database is locked".
constexpr int kBusyTimeoutMs = 5000;

// SQLite's own message for a connection, or for a failed open without one.
std::string messageOf(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

// Work on the threads that the database keeps for its syncs; wait answers what it answered, false when it threw.
// It is waited for at the latest when this goes.
class SideWork {
public:
    SideWork(qmbase::Workers& threads, std::function<bool()> work) : set_(threads) {
        set_.add([this, work = std::move(work)] {
            try {
                ok_ = work();
            } catch (...) {
                ok_ = false;
            }
        });
    }
    SideWork(const SideWork&) = delete;
    SideWork& operator=(const SideWork&) = delete;

    bool wait() {
        set_.wait();
        return ok_;
    }

private:
    bool ok_ = false;
    qmbase::JobSet set_;  // last, so that it waits before ok_ goes
};

// A gate set for the length of a scope.
class GateInScope {
public:
    GateInScope(CommitGateVfs& vfs, std::function<bool()> gate) : vfs_(vfs) { vfs_.setGate(std::move(gate)); }
    ~GateInScope() { vfs_.setGate(nullptr); }
    GateInScope(const GateInScope&) = delete;
    GateInScope& operator=(const GateInScope&) = delete;

private:
    CommitGateVfs& vfs_;
};

// What an undo note names: per object what became of it (kept files decide over being new or dropped), and the
// files imported by moving.
struct NotedWork {
    std::map<int64_t, UndoNote::Kind> objects;
    std::vector<std::string> sources;
};

NotedWork sortNote(const UndoNote::Contents& note) {
    NotedWork noted;
    for (const UndoNote::Record& record : note.records) {
        if (record.kind == UndoNote::Kind::Source) {
            noted.sources.push_back(record.path);
            continue;
        }
        UndoNote::Kind& kind = noted.objects.emplace(record.id, record.kind).first->second;
        if (record.kind == UndoNote::Kind::Kept) kind = UndoNote::Kind::Kept;
    }
    return noted;
}

// The names in the undo folder: the notes (the previous version's commit token last), and the second names that
// the files kept there have.
struct UndoNames {
    std::vector<std::string> notes, kept;
};

UndoNames sortUndoNames(const std::vector<std::string>& names) {
    UndoNames undo;
    for (bool token : {false, true}) {
        for (const std::string& name : names) {
            if (UndoNote::isNote(name) && (name == "commit") == token) undo.notes.push_back(name);
        }
    }
    for (const std::string& name : names) {
        if (!UndoNote::isNote(name)) undo.kept.push_back(name);
    }
    return undo;
}

// Makes what was put back or removed durable before the note goes, so that no later sync of the undo folder can
// make the note's removal durable without it.
bool syncFolders(SqliteFileRepository& files, const std::set<std::string>& changed, std::string& reason) {
    for (const std::string& folder : changed) {
        if (!files.getEnv()->syncDir(folder)) {
            reason = qmbase::failedStep("cannot sync", folder);
            return false;
        }
    }
    return true;
}

// Removes the notes, then the second names that nothing refers to any more. This version's note stays, emptied, so
// that the next transaction need not make its name durable.
bool clearUndoFolder(SqliteFileRepository& files, const std::vector<std::string>& notes,
                     const std::vector<std::string>& kept, std::string& reason) {
    const std::string folder = files.undoFolder();
    for (const std::string& name : notes) {
        const std::string path = qmdisk::joinPath(folder, name);
        if (name == UndoNote::kName ? !files.emptyFile(path) : !files.removeIfExists(path)) {
            reason = qmbase::failedStep(name == UndoNote::kName ? "cannot empty" : "cannot remove", path);
            return false;
        }
    }
    for (const std::string& name : kept) files.getEnv()->removeFile(qmdisk::joinPath(folder, name));
    return true;
}

// Moved sources are in the store now: each goes from its place, its folder named in changed. One that cannot be
// removed stays as a copy.
void removeSources(SqliteFileRepository& files, const std::vector<std::string>& sources,
                   std::set<std::string>& changed) {
    for (const std::string& source : sources) {
        if (files.removeIfExists(source)) {
            const size_t slash = source.find_last_of('/');
            changed.insert(slash == std::string::npos ? "." : slash == 0 ? "/" : source.substr(0, slash));
        } else {
            ZSYSLOG(2, "A file moved into the repository could not be removed from its place: " + source);
        }
    }
}

// After a commit: makes what was removed durable before the note goes, so that no later sync of the undo folder can
// make the note's removal durable without it. Syncs every folder, logging each that fails; false when one did.
bool syncRemovals(qmdisk::Env* env, const std::set<std::string>& changed) {
    bool synced = true;
    for (const std::string& folder : changed) {
        if (env->syncDir(folder)) continue;
        synced = false;
        ZSYSLOG(2, "After a committed transaction " + qmbase::failedStep("cannot sync", folder) +
                       "; tried again after later transactions and at the next open");
    }
    return synced;
}

}  // namespace

SqliteDatabase::SqliteDatabase(qmdisk::Env* env) : files_(env), note_(files_) {
    files_.setBeforeContent([this] { return note_.makeDurable(); });
}

SqliteDatabase::~SqliteDatabase() {
    close();
    // Writers may outlive the database; their syncs must not reach it any more.
    files_.setBeforeContent(nullptr);
}

bool SqliteDatabase::open(const Zeltrova::u8string& path, ZeltrovaException& error) {
    if (db_) {
        ZEX_ADD(error, "Database if already opened.\nFile: " + path);
        return false;
    }
    if (!connect(path, error)) return false;
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    try {
        // A file that is no database fails here, at its first read.
        exec("PRAGMA journal_mode=DELETE");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        // A complete database is only read, so that an outside reader never makes an open fail.
        if (!schemaIsComplete()) createSchema();
        recoverFiles();
    } catch (const SqliteException& e) {
        ZEX_ADD(error, e.what());
        abandonOpen(path, error);
        return false;
    }
    return true;
}

bool SqliteDatabase::connect(const Zeltrova::u8string& path, ZeltrovaException& error) {
    const std::string file = path.toAcp();
    try {
        // Named after this object, which is the only one to open through it.
        vfs_ = std::make_unique<CommitGateVfs>("zeltrova-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    } catch (const std::runtime_error& e) {
        ZEX_ADD(error, e.what());
        ZEX_ADD(error, "Cannot open database.\nFile: " + path);
        return false;
    }
    const int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_->name());
    if (rc != SQLITE_OK) {
        ZEX_ADD(error, messageOf(db_, rc));
        abandonOpen(path, error);
        return false;
    }
    return true;
}

// No statement is cached yet when the connection itself fails: finalizing them is then a no-op.
void SqliteDatabase::abandonOpen(const Zeltrova::u8string& path, ZeltrovaException& error) {
    finalizeStatements();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    vfs_.reset();
    ZEX_ADD(error, "Cannot open database.\nFile: " + path);
}

void SqliteDatabase::createSchema() {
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

// What a crash left: temporary files of writers, and the files of an unfinished transaction. A note that cannot be
// finished keeps its files and refuses the open: it may hold the only copy of a page.
void SqliteDatabase::recoverFiles() {
    files_.clearTemporary();
    std::string reason;
    leftovers_.clear();
    if (!files_.getFolder().empty() && !UndoNote::readLeftovers(files_, leftovers_, reason)) {
        // Only files that no row lists are at stake.
        ZSYSLOG(2, "The leftovers of earlier transactions are not known (" + reason + "); they stay");
    }
    if (!settleFiles(Outcome::Unknown, reason)) {
        throw SqliteException(SQLITE_IOERR, "Cannot finish the interrupted transaction kept in " +
                                                files_.undoFolder() + ": " + reason);
    }
    retryLeftovers();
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
    if (inTransaction_ || !sqlite3_get_autocommit(db_)) {
        try {
            commit();
        } catch (const SqliteException&) {
            // commit has rolled back; a close must not throw.
        }
    }
    finalizeStatements();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    vfs_.reset();
    return true;
}

bool SqliteDatabase::nextId(const char* read, const char* write, int64_t& id) {
    int64_t rowid = 0, value = 0;
    {
        SqliteStatement counter(*this, read);
        if (!counter.step()) return false;
        rowid = counter.columnInt(0);
        value = counter.columnInt(1);
    }
    SqliteStatement(*this, write).bindInt(1, value + 1).bindInt(2, rowid).run();
    id = value;
    return true;
}

bool SqliteDatabase::nextDocumentId(int64_t& id) { return nextId(kDocumentCounter.read, kDocumentCounter.write, id); }
bool SqliteDatabase::nextObjectId(int64_t& id) { return nextId(kObjectCounter.read, kObjectCounter.write, id); }
bool SqliteDatabase::nextTaskId(int64_t& id) { return nextId(kTaskCounter.read, kTaskCounter.write, id); }

void SqliteDatabase::beginTransaction(bool write) {
    if (!unsettled_.empty()) {
        std::string reason;
        if (!settleFiles(Outcome::Unknown, reason)) {
            throw SqliteException(SQLITE_IOERR, "the content files of the last transaction could not be settled in " +
                                                    files_.undoFolder() + ": " + reason +
                                                    "; open the repository again");
        }
        unsettled_.clear();
    }
    SqliteStatement(*this, write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED").run();
    writable_ = write;
    inTransaction_ = true;
    files_.startTransaction();
    ended_.clear();
}

void SqliteDatabase::checkTransaction() {
    if (!inTransaction_) return;
    // However it ended (an error of a statement whose exception a caller caught), a statement now would be stored
    // on its own, beside files that the rollback will put back.
    if (ended_.empty() && sqlite3_get_autocommit(db_)) ended_ = "ended without a commit";
    if (!ended_.empty()) {
        throw SqliteException(SQLITE_ABORT_ROLLBACK, "The database ended the transaction of this lock (" + ended_ +
                                                         "); nothing more is done in it and nothing of it is stored");
    }
}

void SqliteDatabase::statementFailed(int rc) {
    if (!inTransaction_ || !ended_.empty()) return;
    // After these SQLite may roll the whole transaction back, or leave it in a state that it advises to roll back.
    switch (rc & 0xFF) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_BUSY:
        case SQLITE_INTERRUPT:
            ended_ = sqlite3_errmsg(db_);
            return;
        default:
            if (sqlite3_get_autocommit(db_)) ended_ = sqlite3_errmsg(db_);
    }
}

void SqliteDatabase::checkWritable() {
    checkTransaction();
    // The core begins read-only transactions once a commit failed: its model then holds what the store lost, and
    // a write would build on that. Refused here, where every change begins, so that no write path can miss it.
    if (!writable_) {
        throw SqliteException(SQLITE_READONLY, "The repository stores nothing more since a commit failed; open it "
                                               "again to store changes");
    }
}

void SqliteDatabase::commit() {
    // A writer closed from here on would put content in place that this commit does not sync, or that its
    // rollback does not take back.
    files_.endTransaction();
    try {
        checkTransaction();
        if (!refusal_.empty()) throw SqliteException(SQLITE_IOERR, refusal_);
        if (note_.exists()) {
            // Whether the transaction committed is read back from the counter after a crash: it reaches the
            // token only with this commit. Ids need not be dense, so one is spent on it.
            int64_t token = 0;
            nextObjectId(token);
            note_.markCommit(token + 1);
            // What each noted object keeps, read while the transaction holds its rows; one that cannot be read now
            // is read again after the commit. An object made in this transaction and changed by writes only has
            // exactly the files that its row lists.
            for (const auto& [id, kind] : noted_) {
                if (kind == UndoNote::Kind::New && !untidy_.count(id)) continue;
                committed_.objects.insert(id);
                try {
                    std::set<std::string> listed;
                    listedFiles(id, listed);
                    committed_.listed.emplace(id, std::move(listed));
                } catch (const SqliteException&) {
                }
            }
        }
        // The files' bytes, then the note, then the folders that make the files' names durable, then the rows.
        if (note_.exists()) {
            commitBesideSyncs();
        } else {
            if (!files_.syncFolders()) throw SqliteException(SQLITE_IOERR, "cannot sync the content folders");
            SqliteStatement(*this, "COMMIT").run();
        }
    } catch (const SqliteException&) {
        // A commit that could not finish (disk full, I/O error, busy) must not leave the transaction open for
        // whatever comes next.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        settleAfter(Outcome::RolledBack);
        throw;
    }
    // Durable from here on: whatever the clean-up meets, the transaction has committed.
    settleAfter(Outcome::Committed);
}

// SQLite writes and syncs its journal while the syncs run, which under load costs as much as the syncs; the rows
// reach the database file only past the gate, once the syncs are done. A noted transaction always changes the
// counter row, so its commit writes the database file and passes the gate.
void SqliteDatabase::commitBesideSyncs() {
    SideWork syncs(files_.syncThreads(), [this] { return files_.syncFolders(); });
    GateInScope gate(*vfs_, [&syncs] { return syncs.wait(); });
    try {
        SqliteStatement(*this, "COMMIT").run();
    } catch (const SqliteException&) {
        if (syncs.wait()) throw;
    }
    if (!syncs.wait()) throw SqliteException(SQLITE_IOERR, "cannot sync the content folders");
}

void SqliteDatabase::rollback() {
    files_.endTransaction();
    inTransaction_ = false;
    try {
        // SQLite may have rolled back by itself already (after some I/O errors).
        if (!sqlite3_get_autocommit(db_)) SqliteStatement(*this, "ROLLBACK").run();
    } catch (const SqliteException&) {
        settleAfter(Outcome::Unknown);
        throw;
    }
    settleAfter(Outcome::RolledBack);
}

void SqliteDatabase::settleAfter(Outcome outcome) {
    writable_ = true;
    inTransaction_ = false;
    ended_.clear();
    const bool noted = note_.exists();
    note_.close();
    CommittedWork work = std::exchange(committed_, CommittedWork());
    work.sources = std::exchange(sources_, {});
    work.keptNames = std::exchange(keptNames_, {});
    newObjects_.clear();
    noted_.clear();
    untidy_.clear();
    refusal_.clear();
    if (outcome == Outcome::Committed && unsettled_.empty() && !files_.getFolder().empty()) {
        // This process knows what the transaction left: the undo folder need not be read back.
        if (noted) finishCommitted(work, {UndoNote::kName});
        retryLeftovers();
        return;
    }
    std::string reason;
    try {
        if (settleFiles(outcome, reason)) {
            unsettled_.clear();
            retryLeftovers();
            return;
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    unsettled_ = reason.empty() ? "unknown failure" : reason;
    ZSYSLOG(1, "The content files of a transaction that ended could not be settled in " + files_.undoFolder() + " (" +
                   unsettled_ + "); this is tried again before the next transaction and at the next open");
}

void SqliteDatabase::protectObject(int64_t id, bool onlyWrites) {
    checkWritable();
    if (!onlyWrites) untidy_.insert(id);
    const auto noted = noted_.find(id);
    if (noted != noted_.end() && noted->second != UndoNote::Kind::Dropped) return;
    if (newObjects_.count(id)) {
        note_.add({UndoNote::Kind::New, id, {}});
        noted_[id] = UndoNote::Kind::New;
        return;
    }
    // The second names are in place before the note names them.
    if (!files_.linkToUndo(id, keptNames_)) {
        throw SqliteException(SQLITE_IOERR, "cannot keep the files of object " + std::to_string(id));
    }
    note_.add({UndoNote::Kind::Kept, id, {}});
    noted_[id] = UndoNote::Kind::Kept;
}

void SqliteDatabase::noteNewObject(int64_t id) { newObjects_.insert(id); }

void SqliteDatabase::noteDroppedFiles(int64_t id) {
    checkWritable();
    untidy_.insert(id);
    // An object noted already is settled by its row as well.
    if (noted_.count(id)) return;
    note_.add({UndoNote::Kind::Dropped, id, {}});
    noted_[id] = UndoNote::Kind::Dropped;
}

void SqliteDatabase::removeAfterCommit(const std::string& path) {
    note_.add({UndoNote::Kind::Source, 0, path});
    sources_.push_back(path);
}

void SqliteDatabase::refuseCommit(const std::string& reason) {
    if (refusal_.empty()) refusal_ = reason;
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

bool SqliteDatabase::settleFiles(Outcome outcome, std::string& reason) {
    if (files_.getFolder().empty()) return true;  // a database opened without its content folder has no files
    std::vector<std::string> names;
    if (!UndoNote::pending(files_, names)) {
        reason = qmbase::failedStep("cannot list", files_.undoFolder());
        return false;
    }
    if (names.empty()) return true;
    UndoNote::Contents note;
    if (!UndoNote::read(files_, note, reason)) return false;
    const bool committed = outcome == Outcome::Committed ||
                           (outcome == Outcome::Unknown && note.commitMarked && objectCounter() >= note.token);
    NotedWork noted = sortNote(note);
    UndoNames undo = sortUndoNames(names);
    if (committed) {
        CommittedWork work;
        for (const auto& [id, kind] : noted.objects) work.objects.insert(id);
        work.sources = std::move(noted.sources);
        work.keptNames = std::move(undo.kept);
        finishCommitted(work, undo.notes);
        return true;
    }
    std::set<std::string> changed;
    return undoObjects(noted.objects, outcome, note, changed, reason) && syncFolders(files_, changed, reason) &&
           clearUndoFolder(files_, undo.notes, undo.kept, reason);
}

bool SqliteDatabase::undoObjects(const std::map<int64_t, UndoNote::Kind>& objects, Outcome outcome,
                                 const UndoNote::Contents& note, std::set<std::string>& changed, std::string& reason) {
    for (const auto& [id, kind] : objects) {
        std::set<std::string> listed;
        const bool hasRow = listedFiles(id, listed);
        bool ok = true;
        // The previous version left no token when its transaction only made new objects: their rows tell.
        if (outcome == Outcome::Unknown && note.previousVersion && !note.commitMarked && kind == UndoNote::Kind::New &&
            hasRow) {
            ok = files_.keepOnly(id, listed, changed, reason);
        } else if (kind == UndoNote::Kind::Kept) {
            ok = files_.restoreFromUndo(id, changed, reason);
        } else if (kind == UndoNote::Kind::New) {
            ok = files_.keepOnly(id, {}, changed, reason);
        }
        if (!ok) return false;
    }
    return true;
}

void SqliteDatabase::finishCommitted(const CommittedWork& work, const std::vector<std::string>& notes) {
    std::set<std::string> changed;
    // Objects with files that no row lists and that could not all be removed. Nothing waits for them: they are
    // kept in the leftover list and tried again later.
    std::set<int64_t> stuck = keepListedFiles(work, changed);
    removeSources(files_, work.sources, changed);
    // Removals that may not be durable: the objects' folders are synced again with the leftovers.
    if (!syncRemovals(files_.getEnv(), changed)) stuck.insert(work.objects.begin(), work.objects.end());
    if (!stuck.empty() && !noteLeftovers(stuck)) return;
    std::string reason;
    if (!clearUndoFolder(files_, notes, work.keptNames, reason)) {
        // Nothing is at stake: a committed note is settled again, to the same end, at the next open.
        ZSYSLOG(2, "After a committed transaction " + reason + "; it is settled again at the next open");
    }
}

std::set<int64_t> SqliteDatabase::keepListedFiles(const CommittedWork& work, std::set<std::string>& changed) {
    std::set<int64_t> stuck;
    for (const int64_t id : work.objects) {
        // Each object keeps exactly what its row lists: a removed one nothing, one without a view no view file.
        std::string why;
        try {
            const auto known = work.listed.find(id);
            std::set<std::string> read;
            if (known == work.listed.end()) listedFiles(id, read);
            if (files_.keepOnly(id, known == work.listed.end() ? read : known->second, changed, why)) continue;
        } catch (const std::exception& e) {
            why = e.what();
        }
        stuck.insert(id);
        ZSYSLOG(2, "Files that a committed transaction no longer needs could not all be removed (" + why +
                       "); they are kept and tried again after later transactions and at the next open");
    }
    return stuck;
}

bool SqliteDatabase::noteLeftovers(const std::set<int64_t>& stuck) {
    std::set<int64_t> leftovers = leftovers_;
    leftovers.insert(stuck.begin(), stuck.end());
    std::string reason;
    if (!UndoNote::writeLeftovers(files_, leftovers, reason)) {
        // The committed note stays and is settled again at the next open.
        ZSYSLOG(2, "The leftovers of a committed transaction could not be noted (" + reason + "); its note stays in " +
                       files_.undoFolder() + " until the next open");
        return false;
    }
    leftovers_ = std::move(leftovers);
    return true;
}

void SqliteDatabase::retryLeftovers() {
    if (leftovers_.empty() || files_.getFolder().empty()) return;
    std::set<int64_t> remaining;
    std::set<std::string> changed, folders;
    for (const int64_t id : leftovers_) {
        std::string why;
        try {
            std::set<std::string> listed;
            listedFiles(id, listed);
            if (files_.keepOnly(id, listed, changed, why)) {
                Zeltrova::pstring content;
                files_.getContentPath(id, content);
                folders.insert(content.substr(0, content.find_last_of('/')));
                continue;
            }
        } catch (const std::exception&) {
        }
        remaining.insert(id);
    }
    if (remaining == leftovers_) return;
    // An object leaves the list only once its removals are durable: a power loss must not bring back a file that
    // the list no longer names.
    for (const std::string& folder : folders) {
        if (!files_.getEnv()->syncDir(folder)) return;
    }
    std::string reason;
    if (UndoNote::writeLeftovers(files_, remaining, reason)) leftovers_ = std::move(remaining);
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
