// The entry of the persistence layer: a factory that opens a repository folder (database file `db`, content
// folder `data`, the file `lock` that the previous version locked) and the repository behind PersistentRepositoryI.
// No lock of its own: callers hold the core's process-wide repository lock.
#pragma once

#include <cstdint>
#include <memory>

#include "Env.h"
#include "PersistenceInterfaces.h"
#include "SqliteDatabase.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

class SqliteRepository : public PersistentRepositoryI {
public:
    // env carries every content-file operation (tests pass one that injects faults).
    explicit SqliteRepository(qmdisk::Env* env) : database_(env) {}
    // Closes the repository when open; never throws.
    ~SqliteRepository() override;

    // Opens the folder (created with every missing level) and owns it until close: a second open, in this process or
    // another, is refused ("Repository is in use"), whatever has become of the file `lock`. A folder whose content
    // folder holds files while its `db` is missing or empty is refused. False with entries in error.
    bool open(const Zeltrova::u8string& folder, ZeltrovaException& error);
    // Closes the database; always true.
    bool close();

    PersistentDocumentI* createDocument(PersistentTransactionContextI* ctx, const std::string& type) override;
    bool removeTask(PersistentTransactionContextI* ctx, PersistentTaskI* task) override;
    bool removeDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document) override;
    bool releaseTask(PersistentTaskI* task) override;
    bool releaseDocument(PersistentDocumentI* document) override;
    PersistentDocumentIteratorI* createDocumentIterator() override;
    PersistentTaskI* createTask(PersistentTransactionContextI* ctx, const std::string& taskId, const std::string& name,
                                const std::string& description, int internalState, const std::string& priority,
                                const std::string& creationDate, const std::string& expirationDate,
                                bool sendConfirmation, const std::list<TaskAction>& actions) override;
    // Hands the documents out in creation order.
    bool visitDocuments(PersistentTransactionContextI* ctx, PersistentDocumentVisitorI* visitor) override;
    PersistentTransactionContextI* beginTransaction(bool write) override;
    // Durable when it returns. A failed commit is rolled back, the context deleted, and SqliteException thrown.
    void commitTransaction(PersistentTransactionContextI* ctx) override;
    void rollbackTransaction(PersistentTransactionContextI* ctx) override;
    void touchAutoIds() override;

    SqliteDatabase& getDatabase() { return database_; }

private:
    void releaseLocks();

    SqliteDatabase database_;
    std::unique_ptr<qmdisk::FileLock> folderLock_;    // held on the folder itself while open
    std::unique_ptr<qmdisk::FileLock> lockFileLock_;  // held on its file `lock` while open
    bool opened_ = false;
};

class SqliteRepositoryFactory {
public:
    explicit SqliteRepositoryFactory(qmdisk::Env* env) : env_(env) {}
    virtual ~SqliteRepositoryFactory() = default;

    // An open repository on the folder, owned by the caller until destroy; null with entries in error.
    PersistentRepositoryI* create(const Zeltrova::u8string& folder, ZeltrovaException& error);
    // Closes and deletes a repository of this factory; false for null or one of another implementation.
    bool destroy(PersistentRepositoryI* repository);

private:
    qmdisk::Env* env_;
};

// Walks the documents by ascending id; each step queries anew, so documents made meanwhile are found too.
class SqliteDocumentIterator : public PersistentDocumentIteratorI {
public:
    explicit SqliteDocumentIterator(SqliteDatabase& database) : database_(database) {}
    PersistentDocumentI* next() override;
    ~SqliteDocumentIterator() override = default;

private:
    int64_t lastId_ = 0;
    SqliteDatabase& database_;
};
