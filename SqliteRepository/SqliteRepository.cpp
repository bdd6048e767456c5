#include "SqliteRepository.h"

#include <memory>
#include <utility>
#include <vector>

#include "SqliteArrays.h"
#include "SqliteDocument.h"
#include "SqliteStatement.h"
#include "qmdisk.h"

namespace {

// Documents are read in batches so the walk holds no statement open while the visitor works on the database.
constexpr int kVisitBatch = 256;

}  // namespace

SqliteRepository::~SqliteRepository() {
    if (opened_) close();
}

bool SqliteRepository::open(const Zeltrova::u8string& folder, ZeltrovaException& error) {
    if (folder.empty()) {
        ZEX_ADD(error, "Empty path");
        return false;
    }
    if (!database_.getFileRepository().init(Zeltrova::pstring(folder), Zeltrova::pstring("data"), error)) {
        ZEX_ADD(error, "Cannot initialize file repository. Path:" + folder);
        return false;
    }
    const Zeltrova::u8string file(qmdisk::File(folder).append("db").getPath());
    if (!database_.open(file, error)) {
        ZEX_ADD(error, "Cannot open database. File: " + file);
        return false;
    }
    opened_ = true;
    return true;
}

bool SqliteRepository::close() {
    database_.close();
    opened_ = false;
    return true;
}

PersistentDocumentI* SqliteRepository::createDocument(PersistentTransactionContextI*, const std::string& type) {
    int64_t id = 0;
    if (!database_.nextDocumentId(id)) return nullptr;
    SqliteStatement(database_, "INSERT INTO dbDocument(id, documentType) VALUES(?, ?)")
        .bindInt(1, id)
        .bindText(2, type)
        .run();
    return new SqliteDocument(database_, id);
}

// Stored tasks come with their own classes in the next change; until then none is made or removed.
bool SqliteRepository::removeTask(PersistentTransactionContextI*, PersistentTaskI*) { return false; }

bool SqliteRepository::removeDocument(PersistentTransactionContextI*, PersistentDocumentI* document) {
    auto* own = dynamic_cast<SqliteDocument*>(document);
    if (!own) return false;
    own->remove();
    delete own;
    return true;
}

bool SqliteRepository::releaseTask(PersistentTaskI*) { return true; }

bool SqliteRepository::releaseDocument(PersistentDocumentI* document) {
    delete dynamic_cast<SqliteDocument*>(document);
    return true;
}

PersistentDocumentIteratorI* SqliteRepository::createDocumentIterator() {
    return new SqliteDocumentIterator(database_);
}

PersistentTaskI* SqliteRepository::createTask(PersistentTransactionContextI*, const std::string&, const std::string&,
                                              const std::string&, int, const std::string&, const std::string&,
                                              const std::string&, bool, const std::list<TaskAction>&) {
    return nullptr;
}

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
        if (batch.empty()) return true;
        for (auto& [id, type] : batch) {
            lastId = id;
            if (!visitor->visit(ctx, new SqliteDocument(database_, id, type))) return false;
        }
    }
}

PersistentTransactionContextI* SqliteRepository::beginTransaction(bool write) {
    database_.beginTransaction(write);
    return new SqliteTransactionContext(&database_, write);
}

void SqliteRepository::commitTransaction(PersistentTransactionContextI* ctx) {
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
    own->close();
    delete own;
    return true;
}

PersistentDocumentI* SqliteDocumentIterator::next() {
    SqliteStatement select(database_, "SELECT id, documentType FROM dbDocument WHERE id > ? ORDER BY id LIMIT 1");
    select.bindInt(1, lastId_);
    if (!select.step()) return nullptr;
    lastId_ = select.columnInt(0);
    return new SqliteDocument(database_, lastId_, select.columnBytes(1));
}
