// The process-wide repository lock: joining, exclusion across threads, commit once, commit on exceptions, and a
// failed commit that is never silent.
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "Page.h"
#include "RepositoryHarness.h"

using coretest::RepositoryHarness;
using Journal = std::vector<std::string>;
using memstore::StoreError;

// Each test drives real locks against a repository that sits on an in-memory store, then judges
// them by the store's journal of begin, commit and rollback entries, its rows and its list of
// violations. A lock's work is finished by its destructor, so the tests put locks in inner blocks
// and assert after the closing brace.
class LockTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(LockTest);
    CPPUNIT_TEST(currentTransactionIsTheOwnersContext);
    CPPUNIT_TEST(nestedLocksCommitOnce);
    CPPUNIT_TEST(secondThreadWaitsForTheRelease);
    CPPUNIT_TEST(eachRepositoryInTurnGetsItsOwnTransaction);
    CPPUNIT_TEST(releaseThenDestructorReleasesOnce);
    CPPUNIT_TEST(closeCommitsAndTheLockCommitsNothingMore);
    CPPUNIT_TEST(exceptionCommitsWhatWasDoneAndTheProcessGoesOn);
    CPPUNIT_TEST(documentLeftByAnExceptionKeepsItsOwnRow);
    CPPUNIT_TEST(exceptionCaughtInsideTheScopeStillCommits);
    CPPUNIT_TEST(failingBeginLeavesTheGateOpen);
    CPPUNIT_TEST(failingCommitDoesNotBlockLaterLocks);
    CPPUNIT_TEST(failedCommitTurnsTheRepositoryReadOnly);
    CPPUNIT_TEST(lockOnASecondRepositoryIsRefused);
    CPPUNIT_TEST_SUITE_END();

public:
    // The journal is cleared after opening, so the tests can compare it as a whole and see just
    // the transactions of their own locks.
    void setUp() override {
        harness_ = std::make_unique<RepositoryHarness>();
        harness_->open();
        harness_->store.clearJournal();
    }
    // The harness goes first, so that the assertion also covers whatever its destruction does. A
    // transaction left current here would be joined by the next test's first lock.
    void tearDown() override {
        harness_.reset();
        CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == nullptr);
    }

    // The transaction is current exactly as long as the lock: null before it, the lock's own
    // context during it, and null again after the block.
    void currentTransactionIsTheOwnersContext() {
        CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == nullptr);
        {
            DocumentRepositoryLock lock(repo(), 0);
            CPPUNIT_ASSERT(lock.getContext() != nullptr);
            CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == lock.getContext());
            // The lock was requested with 0, yet the context has to report mode 1.
            CPPUNIT_ASSERT_EQUAL(1, lock.getContext()->getMode());
            CPPUNIT_ASSERT(lock.getContext()->getPersistentContext() != nullptr);
        }
        CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == nullptr);
    }

    // The inner lock joins the outer transaction, so two locks and two documents must leave one
    // begin and one commit.
    void nestedLocksCommitOnce() {
        {
            DocumentRepositoryLock outer(repo(), 1);
            {
                DocumentRepositoryLock inner(repo(), 0);
                CPPUNIT_ASSERT(inner.getContext() == outer.getContext());
                createDocument(inner.getContext());
            }
            // The inner lock is gone at this point and a document has been created, but the
            // journal must still hold nothing beyond the begin. A commit here would mean that the
            // inner lock ended a transaction it had merely joined.
            CPPUNIT_ASSERT((store().journal() == Journal{"begin"}));
            CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == outer.getContext());
            createDocument(outer.getContext());
        }
        CPPUNIT_ASSERT((store().journal() == Journal{"begin", "commit"}));
        CPPUNIT_ASSERT_EQUAL(size_t(2), store().data.documents.size());
        CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == nullptr);
    }

    // A read-mode lock held by this thread keeps a second thread's lock out until it is released.
    void secondThreadWaitsForTheRelease() {
        std::atomic<bool> entered{false};
        // Declared outside the block because it is joined after the first lock is gone. Joining
        // while the lock is held would wait forever for a thread that is itself waiting for the
        // lock.
        std::thread second;
        // Tags are kept per thread and appended to journal entries, which lets the final
        // comparison tell whose begin and commit came first.
        memstore::MemoryStore::tag("first");
        {
            DocumentRepositoryLock lock(repo(), 0);
            second = std::thread([&] {
                memstore::MemoryStore::tag("second");
                DocumentRepositoryLock other(repo(), 0);
                entered = true;
                createDocument(other.getContext());
            });
            // Give the second thread every chance to get in; it must not.
            for (int i = 0; i < 20 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            CPPUNIT_ASSERT(!entered);
            createDocument(lock.getContext());
        }
        second.join();
        // The tag stays with this thread after the test ends, and the other tests compare journals
        // without "first" in the entries.
        memstore::MemoryStore::tag("");
        CPPUNIT_ASSERT(entered);
        CPPUNIT_ASSERT((store().journal() == Journal{"begin first", "commit first", "begin second", "commit second"}));
        // The store notes a violation when a transaction is used from a thread that did not open
        // it, so an empty list shows that the second thread worked in its own.
        CPPUNIT_ASSERT(store().violations().empty());
    }

    // Ten repositories are open at the same time, but the locks follow one another. Each lock is
    // destroyed at the end of its loop pass, which frees the thread for a transaction on the next
    // repository.
    void eachRepositoryInTurnGetsItsOwnTransaction() {
        std::vector<std::unique_ptr<RepositoryHarness>> harnesses;
        for (int i = 0; i < 10; ++i) {
            harnesses.push_back(std::make_unique<RepositoryHarness>());
            harnesses.back()->open();
            harnesses.back()->store.clearJournal();
        }
        for (auto& h : harnesses) {
            DocumentRepositoryLock lock(h->repository.get(), 1);
            CPPUNIT_ASSERT(lock.getContext()->getRepository() == h->repository.get());
            CPPUNIT_ASSERT(h->repository->createDocument(lock.getContext(), "root", {}) != nullptr);
        }
        // Checked in a second loop, after the last lock, so that a commit that went to the wrong
        // repository would show up as a surplus in one journal and a gap in another.
        for (auto& h : harnesses) {
            CPPUNIT_ASSERT((h->store.journal() == Journal{"begin", "commit"}));
            CPPUNIT_ASSERT_EQUAL(size_t(1), h->store.data.documents.size());
        }
    }

    // The first release commits and clears the context. The second call and the destructor then
    // have nothing left to end, so the journal keeps a single commit.
    void releaseThenDestructorReleasesOnce() {
        {
            DocumentRepositoryLock lock(repo(), 1);
            lock.release();
            CPPUNIT_ASSERT(lock.getContext() == nullptr);
            CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == nullptr);
            lock.release();
        }
        CPPUNIT_ASSERT((store().journal() == Journal{"begin", "commit"}));
    }

    void closeCommitsAndTheLockCommitsNothingMore() {
        DocumentRepositoryLock lock(repo(), 1);
        // The first close hands back the persistent repository, and the second one returns null.
        // The lock's context stays usable between them but has no commit pending any more.
        CPPUNIT_ASSERT(repo()->close(lock.getContext()) == harness_->persistent.get());
        CPPUNIT_ASSERT(!lock.getContext()->isCommitPending());
        CPPUNIT_ASSERT(repo()->close(lock.getContext()) == nullptr);
        lock.release();
        // The repository is destroyed before the journal is compared, so a commit made by its
        // destructor would be caught as well.
        harness_->repository.reset();
        CPPUNIT_ASSERT((store().journal() == Journal{"begin", "commit"}));
    }

    // The store throws in the middle of an operation: what was done is committed, so that the store keeps what
    // the model in memory holds, and locking goes on.
    void exceptionCommitsWhatWasDoneAndTheProcessGoesOn() {
        store().throwAt("document.setAttributes", 2);
        bool thrown = false;
        try {
            // Both locks are left by the same exception, the inner one first. The journal must
            // show one commit for the pair and no rollback.
            DocumentRepositoryLock outer(repo(), 1);
            DocumentRepositoryLock inner(repo(), 1);
            createDocument(inner.getContext());  // first write succeeds
            createDocument(inner.getContext());  // second write throws
        } catch (const StoreError&) {
            thrown = true;
        }
        CPPUNIT_ASSERT(thrown);
        CPPUNIT_ASSERT((store().journal() == Journal{"begin", "commit"}));
        CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == nullptr);
        // Counts live handles rather than rows: the handle of the document whose creation failed
        // must have been freed, while the first document keeps its own.
        CPPUNIT_ASSERT_EQUAL(1, store().live(memstore::Kind::Document));
        {
            DocumentRepositoryLock lock(repo(), 1);
            createDocument(lock.getContext());
        }
        CPPUNIT_ASSERT((store().journal() == Journal{"begin", "commit", "begin", "commit"}));
        CPPUNIT_ASSERT_EQUAL(2, store().live(memstore::Kind::Document));
        CPPUNIT_ASSERT(store().violations().empty());
    }

    // A document made in a scope that an exception left stays loaded; it must keep addressing its own row and
    // never the row of a document made afterwards.
    void documentLeftByAnExceptionKeepsItsOwnRow() {
        Document* leftover = nullptr;
        try {
            DocumentRepositoryLock lock(repo(), 1);
            leftover = repo()->createDocument(lock.getContext(), "root", {{"TEST", "leftover"}});
            throw std::runtime_error("caller's failure");
        } catch (const std::runtime_error&) {
        }
        CPPUNIT_ASSERT(leftover != nullptr);
        Document* later = nullptr;
        {
            DocumentRepositoryLock lock(repo(), 1);
            later = repo()->createDocument(lock.getContext(), "root", {{"TEST", "later"}});
            CPPUNIT_ASSERT(later != nullptr);
        }
        {
            DocumentRepositoryLock lock(repo(), 1);
            leftover->setAttribute(lock.getContext(), "TEST", "changed");
            CPPUNIT_ASSERT(leftover->storeAttributes(lock.getContext()));
            CPPUNIT_ASSERT(repo()->removeDocument(lock.getContext(), leftover));
        }
        // Reopening drops the loaded documents, so the count and the value below come from the
        // stored rows.
        harness_->reopen();
        DocumentRepositoryLock lock(repo(), 1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), coretest::countDocuments(*repo(), lock.getContext()));
        DocumentIterator* it = repo()->getDocumentIterator(lock.getContext());
        Document* kept = it->next();
        // The iterator is given back before the document is used, since releasing the one does not
        // end the life of the other.
        repo()->releaseDocumentIterator(lock.getContext(), it);
        CPPUNIT_ASSERT_EQUAL(std::string("later"), coretest::valueOf(*kept, "TEST"));
    }

    // Only a lock that is itself left by the exception rolls back; a caller that handled it commits.
    void exceptionCaughtInsideTheScopeStillCommits() {
        store().throwAt("document.setAttributes", 2);
        {
            DocumentRepositoryLock outer(repo(), 1);
            createDocument(outer.getContext());
            try {
                DocumentRepositoryLock inner(repo(), 1);
                createDocument(inner.getContext());
                // CPPUNIT_FAIL throws an exception type of its own, so the handler for StoreError
                // below does not swallow it.
                CPPUNIT_FAIL("the store should have thrown");
            } catch (const StoreError&) {
            }
        }
        CPPUNIT_ASSERT((store().journal() == Journal{"begin", "commit"}));
        // There are two rows although the second creation threw: the row was made first, and the
        // failure came only when its attributes were written.
        CPPUNIT_ASSERT_EQUAL(size_t(2), store().data.documents.size());
    }

    // The store raises this fault before it opens or records anything, so the begin and commit
    // compared at the end belong to the other thread's lock alone.
    void failingBeginLeavesTheGateOpen() {
        store().throwAt("beginTransaction", 1);
        CPPUNIT_ASSERT_THROW(DocumentRepositoryLock(repo(), 1), StoreError);
        CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == nullptr);
        // A different thread is needed here, because a lock on the same thread could join a
        // leftover transaction and hide a gate that was never opened.
        runOnAnotherThread();
        CPPUNIT_ASSERT((store().journal() == Journal{"begin", "commit"}));
    }

    void failingCommitDoesNotBlockLaterLocks() {
        // Just the next commit fails. A second attempt would succeed and be recorded as "commit",
        // so the second "rollback" in the journal shows that the later lock did not try to store
        // anything.
        store().fail("commitTransaction", 1, 1, true);
        {
            DocumentRepositoryLock lock(repo(), 1);
            createDocument(lock.getContext());
            CPPUNIT_ASSERT_THROW(lock.release(), StoreError);
            // The release threw but still let go of the context, so the destructor at the end of
            // the block has nothing to end a second time.
            CPPUNIT_ASSERT(lock.getContext() == nullptr);
        }
        runOnAnotherThread();
        // The later lock got in; the repository is read-only since the failure, so its transaction stored nothing.
        CPPUNIT_ASSERT((store().journal() == Journal{"begin", "rollback", "begin", "rollback"}));
    }

    // A commit that fails where nobody can be told (the destructor) is never taken for success: the repository
    // stores nothing more until it is opened again, which then shows what the store holds. An explicit release
    // throws the failure and has the same effect. No write path gets past that rule, whichever it is.
    void failedCommitTurnsTheRepositoryReadOnly() {
        using Write = std::function<void(DocumentRepositoryTransaction*, Document*)>;
        // One entry for each way of writing, all with the same signature so that a single loop can
        // run them. The names serve as assertion messages, and a new write path needs an entry
        // here to be covered.
        const std::pair<const char*, Write> writes[] = {
            {"createDocument",
             [this](auto* tx, Document*) {
                 repo()->createDocument(tx, "root", {{"TEST", "y"}});
             }},
            {"storeAttributes",
             [](auto* tx, Document* d) {
                 d->setAttribute(tx, "TEST", "y");
                 d->storeAttributes(tx);
             }},
            {"createPage", [](auto* tx, Document* d) { d->createPage(tx, {}); }},
            {"removePage", [](auto* tx, Document* d) { d->removePage(tx, d->createPageIterator(tx)->next()); }},
            {"removeAllPages", [](auto* tx, Document* d) { d->removeAllPages(tx, true); }},
            {"removeDocument", [this](auto* tx, Document* d) { repo()->removeDocument(tx, d); }},
        };
        // The first round lets the destructor meet the failing commit, and the second round calls
        // release, which must throw. Everything after that is the same for both.
        for (bool explicitRelease : {false, true}) {
            // Lifts the read-only state that the previous round left behind. The stored rows
            // survive the reopening, so the second round starts with documents from the first.
            harness_->reopen();
            store().clearFaults();
            {
                DocumentRepositoryLock lock(repo(), 1);
                Document* kept = repo()->createDocument(lock.getContext(), "root", {{"TEST", "kept"}});
                CPPUNIT_ASSERT(kept->createPage(lock.getContext(), {}) != nullptr);
            }
            // A last value of 0 leaves the range open, so commits keep failing until the faults
            // are cleared.
            store().fail("commitTransaction", 1, 0, true);
            {
                DocumentRepositoryLock lock(repo(), 1);
                createDocument(lock.getContext());
                if (explicitRelease) CPPUNIT_ASSERT_THROW(lock.release(), StoreError);
            }
            // Cleared before the writes are tried: from here the store would accept a commit, so
            // only the repository's own refusal can keep the dump unchanged.
            store().clearFaults();
            const std::string stored = dump(store().data);
            // Each write gets a lock of its own and looks the document up again. The dump is
            // compared after the release, when a commit would already have reached the store.
            for (const auto& [name, write] : writes) {
                DocumentRepositoryLock lock(repo(), 1);
                DocumentIterator* it = repo()->getDocumentIterator(lock.getContext());
                Document* kept = it->next();
                repo()->releaseDocumentIterator(lock.getContext(), it);
                if (kept) write(lock.getContext(), kept);
                lock.release();
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, stored, dump(store().data));
            }
            const size_t documents = store().data.documents.size();
            harness_->reopen();
            DocumentRepositoryLock lock(repo(), 1);
            CPPUNIT_ASSERT_EQUAL(documents, coretest::countDocuments(*repo(), lock.getContext()));
            // Writing works again after the reopening, which shows that the read-only state
            // belongs to the opened repository and not to the store.
            CPPUNIT_ASSERT(repo()->createDocument(lock.getContext(), "root", {}) != nullptr);
        }
    }

    // The thread's transaction belongs to one repository; a lock on another one would silently work in it.
    void lockOnASecondRepositoryIsRefused() {
        RepositoryHarness other;
        other.open();
        DocumentRepositoryLock lock(repo(), 1);
        CPPUNIT_ASSERT_THROW(DocumentRepositoryLock(other.repository.get(), 1), ZeltrovaException);
        // The refused lock must leave the first transaction current and untouched, and the same
        // thread can still join it through a further lock on the first repository.
        CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == lock.getContext());
        DocumentRepositoryLock same(repo(), 1);
        CPPUNIT_ASSERT(same.getContext() == lock.getContext());
    }

private:
    // Asked of the harness on each call, so no test helper holds on to a repository pointer across
    // a reopening.
    DocumentRepository* repo() { return harness_->repository.get(); }
    // The stored documents and objects, as text.
    static std::string dump(const memstore::Data& data) {
        std::string text;
        for (const auto& [id, row] : data.documents) {
            text += "document " + std::to_string(id) + " " + row.type + ":";
            for (const auto& [name, value] : row.attributes) text += " " + std::string(name) + "=" + std::string(value);
            for (int64_t object : row.objects) text += " object " + std::to_string(object);
            text += "\n";
        }
        for (const auto& [id, row] : data.objects) {
            text += "object " + std::to_string(id) + ":";
            for (const auto& [name, value] : row.current.attributes) {
                text += " " + std::string(name) + "=" + std::string(value);
            }
            text += "\n";
        }
        return text + std::to_string(data.tasks.size()) + " tasks";
    }
    memstore::MemoryStore& store() { return harness_->store; }
    // Asserts success itself, so a repository that refuses by returning null fails the test at
    // once. A StoreError passes through to the caller.
    void createDocument(DocumentRepositoryTransaction* transaction) {
        CPPUNIT_ASSERT(repo()->createDocument(transaction, "root", {{"TEST", "x"}}) != nullptr);
    }
    // A lock taken on another thread gets through (the gate is open).
    void runOnAnotherThread() {
        // The join makes the helper synchronous: when it returns, the other thread's transaction
        // has ended and is in the journal. With the gate still closed it would not return.
        std::thread([&] { DocumentRepositoryLock lock(repo(), 1); }).join();
    }

    // Made anew by setUp, so fault counters, rows and journal do not carry over from one test to
    // the next.
    std::unique_ptr<RepositoryHarness> harness_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(LockTest);
