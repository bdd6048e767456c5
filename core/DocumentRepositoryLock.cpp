#include "DocumentRepositoryLock.h"

#include <exception>
#include <string>

#include "CondThreadMutex.h"
#include "DocumentRepository.h"
#include "Logs.h"
#include "ScopeGuard.h"
#include "ThreadMutex.h"
#include "ZeltrovaException.h"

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
                                                             PersistentTransactionContextI* context, int mode,
                                                             bool storesChanges)
    : repository_(repository), context_(context), mode_(mode), storesChanges_(storesChanges) {}

void DocumentRepositoryTransaction::commit() { repository_->endTransaction(this); }

PersistentTransactionContextI* DocumentRepositoryTransaction::takePersistentContext() {
    PersistentTransactionContextI* context = context_;
    context_ = nullptr;
    return context;
}

DocumentRepositoryLock::DocumentRepositoryLock(DocumentRepository* repository, int /*mode*/)
    : repository_(repository), mode_(1) {
    LockState& state = lockState();
    qmbase::ThreadMutexGuard guard(state.guard);
    if (currentTransaction && currentTransaction->getRepository() != repository_) {
        ZeltrovaException refused;
        ZEX_ADD(refused, "A lock on a second repository while this thread holds one on another");
        throw refused;
    }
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
        finish();
    } catch (const std::exception& e) {
        // Nobody can be told here; finish has turned the repository read-only, so nothing is lost silently.
        ZSYSLOG(1, std::string("Repository commit failed, the repository stores nothing more until it is opened "
                               "again: ") + e.what());
    } catch (...) {
        ZSYSLOG(1, "Repository commit failed, the repository stores nothing more until it is opened again");
    }
}

void DocumentRepositoryLock::release() { finish(); }

DocumentRepositoryTransaction* DocumentRepositoryLock::getCurrentTransaction() { return currentTransaction; }

void DocumentRepositoryLock::finish() {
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
    if (!owned_->isCommitPending()) return;
    try {
        owned_->commit();
    } catch (const std::exception& e) {
        // The store has dropped the transaction's work, the model in memory still holds it.
        repository_->turnReadOnly(e.what());
        throw;
    } catch (...) {
        repository_->turnReadOnly("unknown failure");
        throw;
    }
}
