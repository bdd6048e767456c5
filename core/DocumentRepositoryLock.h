// The process-wide repository lock and the transaction that each outermost lock begins and ends.
// Every repository, document, page, page view and task operation takes the transaction of a lock that the
// caller holds on its stack (getContext). Nested locks on one thread join the thread's current transaction.
#pragma once

#include <memory>

#include "PersistenceInterfaces.h"

class DocumentRepository;

// One unit of work on a repository, wrapping one persistent transaction.
class DocumentRepositoryTransaction {
public:
    // storesChanges false: a transaction of a read-only repository, whose work the store never keeps.
    DocumentRepositoryTransaction(DocumentRepository* repository, PersistentTransactionContextI* context, int mode,
                                  bool storesChanges = true);
    virtual ~DocumentRepositoryTransaction() = default;
    DocumentRepositoryTransaction(const DocumentRepositoryTransaction&) = delete;
    DocumentRepositoryTransaction& operator=(const DocumentRepositoryTransaction&) = delete;

    // Ends the persistent transaction (DocumentRepository::endTransaction): commits it, or rolls it back when the
    // transaction stores no changes; throws what the store throws.
    virtual void commit();

    // Null once committed or rolled back.
    PersistentTransactionContextI* getPersistentContext() const { return context_; }
    // Gives the context to whoever ends it; the transaction holds none afterwards.
    PersistentTransactionContextI* takePersistentContext();
    bool isCommitPending() const { return commitPending_; }
    // For a repository that committed on its own (DocumentRepository::close).
    void cancelCommit() { commitPending_ = false; }
    DocumentRepository* getRepository() const { return repository_; }
    int getMode() const { return mode_; }
    bool storesChanges() const { return storesChanges_; }

private:
    DocumentRepository* repository_;
    PersistentTransactionContextI* context_;
    int mode_;
    bool storesChanges_;
    bool commitPending_ = true;
};

// The persistent context of transaction, null for none.
inline PersistentTransactionContextI* persistentContextOf(const DocumentRepositoryTransaction* transaction) {
    return transaction ? transaction->getPersistentContext() : nullptr;
}

// Scoped lock. Every lock is a write lock and excludes every lock of another thread, on any repository.
class DocumentRepositoryLock {
public:
    // Blocks until acquired. mode is recorded as 1 whatever is given. A thread that holds a lock on another
    // repository is refused with a ZeltrovaException: it would work in that repository's transaction.
    DocumentRepositoryLock(DocumentRepository* repository, int mode);
    // Releases when still held, committing also while an exception unwinds, so that the store keeps what the
    // model in memory holds. Never throws: a failed commit goes to the system log and turns the repository
    // read-only until it is opened again.
    virtual ~DocumentRepositoryLock();
    DocumentRepositoryLock(const DocumentRepositoryLock&) = delete;
    DocumentRepositoryLock& operator=(const DocumentRepositoryLock&) = delete;

    // Gives the lock up: the owner commits (when pending) and opens the gate. A second call does nothing.
    // Must come before the repository is deleted. A failed commit is thrown (the lock is given up all the same)
    // and turns the repository read-only.
    void release();
    // The transaction to pass to every operation; null after release.
    DocumentRepositoryTransaction* getContext() const { return transaction_; }
    // The calling thread's current transaction, null when it holds no lock.
    static DocumentRepositoryTransaction* getCurrentTransaction();

private:
    void finish();

    DocumentRepository* repository_;
    int mode_;
    DocumentRepositoryTransaction* transaction_ = nullptr;
    bool owner_ = false;
    std::unique_ptr<DocumentRepositoryTransaction> owned_;  // set on the owner lock
};
