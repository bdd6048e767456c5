#include "DocumentRepositoryLock.h"

#include <exception>

#include "CondThreadMutex.h"
#include "DocumentRepository.h"
#include "ScopeGuard.h"
#include "ThreadMutex.h"

namespace {

// One lock state per process, shared by all repositories: the guard, the entry gate (open at start) and, per
// thread, the current transaction.
struct LockState {
    qmbase::ThreadMutex guard;
    qmbase::CondThreadMutex gate{&guard, true};
};

LockState& lockState() {
    static LockState state;
    return state;
}

thread_local DocumentRepositoryTransaction* currentTransaction = nullptr;

}  // namespace

DocumentRepositoryTransaction::DocumentRepositoryTransaction(DocumentRepository* repository,
                                                             PersistentTransactionContextI* context, int mode)
    : repository_(repository), context_(context), mode_(mode) {}

void DocumentRepositoryTransaction::commit() { repository_->endTransaction(this); }

void DocumentRepositoryTransaction::rollback() { repository_->abortTransaction(this); }

PersistentTransactionContextI* DocumentRepositoryTransaction::takePersistentContext() {
    PersistentTransactionContextI* context = context_;
    context_ = nullptr;
    return context;
}

DocumentRepositoryLock::DocumentRepositoryLock(DocumentRepository* repository, int /*mode*/)
    : repository_(repository), mode_(1), uncaughtAtStart_(std::uncaught_exceptions()) {
    LockState& state = lockState();
    qmbase::ThreadMutexGuard guard(state.guard);
    if (currentTransaction) {
        transaction_ = currentTransaction;
        owner_ = false;
        return;
    }
    owner_ = true;
    state.gate.wait();
    // Passing the gate closed it; a failure to begin must open it again or every later lock would wait forever.
    zcore::ScopeGuard reopen([&state] { state.gate.signal(); });
    owned_ = repository_->beginTransaction(mode_);
    reopen.dismiss();
    transaction_ = owned_.get();
    currentTransaction = transaction_;
}

DocumentRepositoryLock::~DocumentRepositoryLock() {
    try {
        finish(std::uncaught_exceptions() > uncaughtAtStart_);
    } catch (...) {
        // A destructor must not throw; the slot and the gate were restored by finish.
    }
}

void DocumentRepositoryLock::release() { finish(false); }

DocumentRepositoryTransaction* DocumentRepositoryLock::getCurrentTransaction() { return currentTransaction; }

void DocumentRepositoryLock::finish(bool rollback) {
    LockState& state = lockState();
    qmbase::ThreadMutexGuard guard(state.guard);
    if (!transaction_) return;
    if (!owner_) {
        transaction_ = nullptr;
        return;
    }
    // Whatever the store does below, the thread leaves the lock and the gate opens, so the process goes on.
    zcore::ScopeGuard leave([&] {
        currentTransaction = nullptr;
        transaction_ = nullptr;
        owned_.reset();
        state.gate.signal();
    });
    if (rollback) {
        owned_->rollback();
    } else if (owned_->isCommitPending()) {
        owned_->commit();
    }
}
