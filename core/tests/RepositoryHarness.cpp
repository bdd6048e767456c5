/*
 * Opens and closes a document repository over an in-memory store for the test suites, and turns
 * observer callbacks into strings that can be compared. Opening parses the descriptions, wraps the
 * store and hands both to the repository factory; closing works under a lock of its own and drops
 * the store wrapper last. LockedRepository keeps one more lock on top of that, so this lock has to
 * be given up before the repository is closed or reopened.
 */
#include "RepositoryHarness.h"

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "DocumentTemplate.h"
#include "Page.h"
#include "PageTemplate.h"
#include "Task.h"

namespace coretest {

xmlNodePtr Descriptions::add(const std::string& text) {
    // The list never moves its elements, so nodes returned earlier stay valid while more texts are
    // added. The caller gets a bare pointer into a document owned here, usable only while this
    // holder lives.
    qmxml::XMLDocPtr& doc = docs_.emplace_back();
    CPPUNIT_ASSERT_MESSAGE(text, doc.loadBuffer(text.data(), text.size()));
    return doc.getRootElement().get();
}

std::vector<std::string> messagesOf(const ZeltrovaException& ex) { return ex.messages(); }

RepositoryHarness::~RepositoryHarness() {
    if (repository) close();
}

bool RepositoryHarness::open(ZeltrovaException& ex, const std::vector<std::string>& extraDescriptions,
                             std::unique_ptr<UnknownDocumentHandlerI> handler) {
    Descriptions xml;
    std::list<xmlNodePtr> documents{xml.add(kDocumentDescription)};
    for (const std::string& text : extraDescriptions) documents.push_back(xml.add(text));
    persistent = std::make_unique<memstore::MemoryRepository>(store);
    repository = DocumentRepositoryFactory().createRepository(persistent.get(), documents, xml.add(kRootDescription),
                                                              xml.add(kPageDescription), std::move(handler), ex);
    // A failed open leaves both pointers null, so the destructor has nothing to close and open can
    // be called again.
    if (!repository) persistent.reset();
    return repository != nullptr;
}

void RepositoryHarness::open() {
    ZeltrovaException ex;
    const bool ok = open(ex);
    CPPUNIT_ASSERT_MESSAGE(ex.format(), ok);
}

void RepositoryHarness::close() {
    {
        DocumentRepositoryLock lock(repository.get(), 1);
        CPPUNIT_ASSERT(repository->close(lock.getContext()) == persistent.get());
        // The lock object is still in scope when the repository is destroyed, so it must let go of
        // it first.
        lock.release();
        repository.reset();
    }
    persistent.reset();
}

LockedRepository::LockedRepository() {
    harness.open();
    relock();
}

// Runs before the harness member is destroyed, whose destructor closes the repository under a new
// lock.
LockedRepository::~LockedRepository() { unlock(); }

void LockedRepository::unlock() {
    lock.reset();
    tx = nullptr;
}

void LockedRepository::relock() {
    // The repository pointer is read again each time, because a reopen replaces the object.
    lock = std::make_unique<DocumentRepositoryLock>(harness.repository.get(), 1);
    tx = lock->getContext();
}

namespace {
std::string numbered(const char* name, uint32_t id) { return std::string(name) + " " + std::to_string(id); }
}  // namespace

void RecordingObserver::documentCreated(DocumentRepositoryTransaction*, Document* d) {
    events.push_back(numbered("documentCreated", d->getId()));
}
void RecordingObserver::documentRemoved(DocumentRepositoryTransaction*, Document* d) {
    events.push_back(numbered("documentRemoved", d->getId()));
}
void RecordingObserver::documentChanged(DocumentRepositoryTransaction*, Document* d) {
    events.push_back(numbered("documentChanged", d->getId()));
}
void RecordingObserver::documentLocked(DocumentRepositoryTransaction*, Document* d) {
    events.push_back(numbered("documentLocked", d->getId()));
}
void RecordingObserver::documentUnlocked(DocumentRepositoryTransaction*, Document* d) {
    events.push_back(numbered("documentUnlocked", d->getId()));
}
void RecordingObserver::pageCreated(DocumentRepositoryTransaction*, Page* p) {
    events.push_back(numbered("pageCreated", p->getId()));
}
void RecordingObserver::pageRemoved(DocumentRepositoryTransaction*, Page* p) {
    events.push_back(numbered("pageRemoved", p->getId()));
}
void RecordingObserver::pageChanged(DocumentRepositoryTransaction*, Page* p) {
    events.push_back(numbered("pageChanged", p->getId()));
}
void RecordingObserver::taskChanged(DocumentRepositoryTransaction*, Task* t) {
    events.push_back(numbered("taskChanged", t->getInternalId()));
}
void RecordingObserver::taskCreated(DocumentRepositoryTransaction*, Task* t) {
    events.push_back(numbered("taskCreated", t->getInternalId()));
}
void RecordingObserver::taskRemoved(DocumentRepositoryTransaction*, Task* t) {
    events.push_back(numbered("taskRemoved", t->getInternalId()));
}

size_t RecordingObserver::count(const std::string& prefix) const {
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. A short prefix counts several kinds: "pageC" takes in both "pageCreated 1" and
    // "pageChanged 1".
    for (const std::string& event : events) n += event.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace coretest
