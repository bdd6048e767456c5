/*
 * Opens a repository folder under two locks and serves the documents and tasks of its SQLite
 * database as heap-allocated handles. Both locks are taken before the database is opened and given
 * up after it is closed, so the folder stays locked for as long as the database is in use.
 * Creation reserves an id, inserts a row and returns a handle with that id; removal deletes row
 * and handle, while release frees the handle alone. A transaction begins on the shared database
 * object and ends through the context handed out for it. The iterator and the visitor walk both
 * page through documents by ascending id.
 */
#include "SqliteRepository.h"

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "SqliteArrays.h"
#include "SqliteDocument.h"
#include "SqliteStatement.h"
#include "SqliteTask.h"
#include "qmdisk.h"

namespace {

// Documents are read in batches so the walk holds no statement open while the visitor works on the database.
constexpr int kVisitBatch = 256;

}  // namespace

SqliteRepository::~SqliteRepository() {
    // opened_ is set only at the very end of open, and a failed open has given back its own locks,
    // so there is nothing to close then.
    if (opened_) close();
}

bool SqliteRepository::open(const Zeltrova::u8string& folder, ZeltrovaException& error) {
    if (folder.empty()) {
        ZEX_ADD(error, "Empty path");
        return false;
    }
    // This comes before the locks because the folder must exist before it can be locked.
    if (!database_.getFileRepository().init(Zeltrova::pstring(folder), Zeltrova::pstring("data"), error)) {
        ZEX_ADD(error, "Cannot initialize file repository. Path:" + folder);
        return false;
    }
    const Zeltrova::u8string file(qmdisk::File(folder).append("db").getPath());
    // One owner per folder: two owners would each believe their own picture of the store, and one would settle
    // the other's undo note. The lock is held on the folder itself, which cannot be removed or replaced while it
    // holds the data; the file `lock`, which the previous version locked, is locked as well, so that neither
    // version opens a folder that the other owns. Neither is `db`: closing a descriptor of it would drop every lock
    // that SQLite holds on it in this process.
    qmdisk::Env* env = database_.getFileRepository().getEnv();
    const std::string lockPath = qmdisk::File(folder).append("lock").getPath();
    // errno is looked at straight after the failed lock call, before another call can change it.
    // EWOULDBLOCK means that someone else holds the lock; other values are reported as a failed
    // step with the path.
    const auto take = [&](std::unique_ptr<qmdisk::FileLock>& held, const std::string& path, bool isFolder) {
        held = isFolder ? env->lockFolder(path) : env->lockFile(path);
        if (held) return true;
        if (errno == EWOULDBLOCK) {
            ZEX_ADD(error, "Repository is in use: " + folder);
        } else {
            ZEX_ADD(error, qmbase::failedStep("Cannot lock the repository:", path));
        }
        return false;
    };
    // The folder is locked first, and the file is not tried when that fails. If only the file is
    // taken by another owner, the folder lock already held is dropped again here.
    if (!take(folderLock_, folder, true) || !take(lockFileLock_, lockPath, false)) {
        releaseLocks();
        return false;
    }
    uint64_t size = 0;
    // A missing or zero-byte `db` is accepted only when there are no content files, as in a new
    // repository; otherwise existing files would be paired with a database that knows none of
    // them. A size that cannot be read does not count as empty, and the open goes on.
    if ((!env->exists(file) || (env->getFileSize(file, size) && size == 0)) &&
        database_.getFileRepository().holdsContent()) {
        releaseLocks();
        ZEX_ADD(error, "The repository's database is missing or empty but its content folder holds files: " + folder);
        return false;
    }
    if (!database_.open(file, error)) {
        releaseLocks();
        ZEX_ADD(error, "Cannot open database. File: " + file);
        return false;
    }
    opened_ = true;
    return true;
}

bool SqliteRepository::close() {
    // The database is closed while the locks are still held; the other way round, a second owner
    // could enter the folder too early.
    database_.close();
    releaseLocks();
    opened_ = false;
    return true;
}

void SqliteRepository::releaseLocks() {
    // Resetting an empty pointer does nothing, so this also serves an open that got only one of
    // the locks.
    lockFileLock_.reset();
    folderLock_.reset();
}

// Null when no id can be reserved. A failing insert throws before the handle is allocated, so
// nothing leaks; the caller owns the result.
PersistentDocumentI* SqliteRepository::createDocument(PersistentTransactionContextI*, const std::string& type) {
    int64_t id = 0;
    if (!database_.nextDocumentId(id)) return nullptr;
    SqliteStatement(database_, "INSERT INTO dbDocument(id, documentType) VALUES(?, ?)")
        .bindInt(1, id)
        .bindText(2, type)
        .run();
    return new SqliteDocument(database_, id);
}

bool SqliteRepository::removeTask(PersistentTransactionContextI*, PersistentTaskI* task) {
    auto* own = dynamic_cast<SqliteTask*>(task);
    // The handle is freed only once its row is deleted. On false, or when the removal throws, it
    // still belongs to the caller.
    if (!own || !own->remove()) return false;
    delete own;
    return true;
}

bool SqliteRepository::removeDocument(PersistentTransactionContextI*, PersistentDocumentI* document) {
    // Ours from here on, also when the removal throws.
    std::unique_ptr<SqliteDocument> own(dynamic_cast<SqliteDocument*>(document));
    // False means null or another implementation's object, which is not deleted here.
    if (!own) return false;
    own->remove();
    return true;
}

bool SqliteRepository::releaseTask(PersistentTaskI* task) {
    // The cast gives null for a foreign object and deleting null does nothing, so the result is
    // true either way. The row stays.
    delete dynamic_cast<SqliteTask*>(task);
    return true;
}

bool SqliteRepository::releaseDocument(PersistentDocumentI* document) {
    delete dynamic_cast<SqliteDocument*>(document);
    return true;
}

PersistentDocumentIteratorI* SqliteRepository::createDocumentIterator() {
    // The iterator keeps a reference to database_ and must not outlive this repository.
    return new SqliteDocumentIterator(database_);
}

PersistentTaskI* SqliteRepository::createTask(PersistentTransactionContextI*, const std::string& taskId,
                                              const std::string& name, const std::string& description,
                                              int internalState, const std::string& priority,
                                              const std::string& creationDate, const std::string& expirationDate,
                                              bool sendConfirmation, const std::list<TaskAction>& actions) {
    int64_t id = 0;
    if (!database_.nextTaskId(id)) return nullptr;
    // Each action goes to the front, so the stored array (and a later load) lists them in reverse.
    DbTaskActions stored;
    stored.reserve(actions.size());
    // Actions A, B, C are stored as C, B, A.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        stored.push_back({it->getName(), it->getDescription(), it->getActionCode()});
    }
    SqliteStatement(database_,
                    "INSERT INTO dbTask(id, name, description, taskId, internalState, sendConfirmation, priority, "
                    "creationDate, expirationDate, actions) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bindInt(1, id)
        .bindText(2, name)
        .bindText(3, description)
        .bindText(4, taskId)
        .bindInt(5, encodeTaskState(internalState))
        .bindBool(6, sendConfirmation)
        .bindText(7, priority)
        .bindText(8, creationDate)
        .bindText(9, expirationDate)
        .bindBlob(10, encodeActions(stored))
        .run();
    return new SqliteTask(database_, id);
}

// False when the visitor is null or stops the walk, true once no document is left.
bool SqliteRepository::visitDocuments(PersistentTransactionContextI* ctx, PersistentDocumentVisitorI* visitor) {
    if (!visitor) return false;
    int64_t lastId = 0;
    for (;;) {
        std::vector<std::pair<int64_t, std::string>> batch;
        {
            SqliteStatement select(database_,
                                   "SELECT id, documentType FROM dbDocument WHERE id > ? ORDER BY id LIMIT ?");
            select.bindInt(1, lastId).bindInt(2, kVisitBatch);
            while (select.step()) batch.emplace_back(select.columnInt(0), select.columnBytes(1));
        }
        // Only an empty batch ends the walk: 600 documents come as 256, 256 and 88, and a fourth
        // query finds nothing.
        if (batch.empty()) return true;
        for (auto& [id, type] : batch) {
            // The place is kept as an id and not as an offset, so a visitor that removes documents
            // does not make the next batch skip others.
            lastId = id;
            // The walk never frees the handle; it is the visitor's from here on.
            if (!visitor->visit(ctx, new SqliteDocument(database_, id, type))) return false;
        }
    }
}

PersistentTransactionContextI* SqliteRepository::beginTransaction(bool write) {
    // Begun before the context is allocated, so a begin that throws leaves no context behind.
    database_.beginTransaction(write);
    return new SqliteTransactionContext(&database_, write);
}

void SqliteRepository::commitTransaction(PersistentTransactionContextI* ctx) {
    // The smart pointer frees the context on every way out, also when commit throws, so the caller
    // must not use it again.
    std::unique_ptr<SqliteTransactionContext> context(SqliteTransactionContext::from(ctx));
    if (!context) return;
    context->getDatabase()->commit();
}

void SqliteRepository::rollbackTransaction(PersistentTransactionContextI* ctx) {
    std::unique_ptr<SqliteTransactionContext> context(SqliteTransactionContext::from(ctx));
    if (!context) return;
    context->getDatabase()->rollback();
}

void SqliteRepository::touchAutoIds() { database_.touchAutoIds(); }

PersistentRepositoryI* SqliteRepositoryFactory::create(const Zeltrova::u8string& folder, ZeltrovaException& error) {
    auto repository = std::make_unique<SqliteRepository>(env_);
    if (!repository->open(folder, error)) {
        ZEX_ADD(error, "Cannot open repository: " + folder);
        return nullptr;
    }
    return repository.release();
}

bool SqliteRepositoryFactory::destroy(PersistentRepositoryI* repository) {
    auto* own = dynamic_cast<SqliteRepository*>(repository);
    if (!own) return false;
    // close clears opened_, so the destructor does not close a second time.
    own->close();
    delete own;
    return true;
}

PersistentDocumentI* SqliteDocumentIterator::next() {
    SqliteStatement select(database_, "SELECT id, documentType FROM dbDocument WHERE id > ? ORDER BY id LIMIT 1");
    // lastId_ starts at 0, so only ids above 0 are found. It stays put when null is returned, and
    // a later call can still find a document added since.
    select.bindInt(1, lastId_);
    if (!select.step()) return nullptr;
    lastId_ = select.columnInt(0);
    return new SqliteDocument(database_, lastId_, select.columnBytes(1));
}
