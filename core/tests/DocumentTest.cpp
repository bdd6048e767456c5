// Documents in a repository: attributes, "Document.id_internal", locking, creating, iterating, removing,
// closing and loading again, and the store failing underneath.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "DocumentTemplate.h"
#include "Page.h"
#include "RepositoryHarness.h"

using coretest::RepositoryHarness;
using coretest::valueOf;
using memstore::Kind;
using Messages = std::vector<std::string>;

// Every test starts with an open repository over an empty in-memory store. The store belongs to
// the harness and keeps its data when the repository is closed, which lets the tests compare
// memory with storage and load again what was written.
class DocumentTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DocumentTest);
    CPPUNIT_TEST(createdDocumentIsStoredUnlocked);
    CPPUNIT_TEST(attributeSetRules);
    CPPUNIT_TEST(internalIdIsTheNumberInTenDigits);
    CPPUNIT_TEST(lockAndUnlockChangeMemoryOnly);
    CPPUNIT_TEST(storeRefusingADocumentRegistersNothing);
    CPPUNIT_TEST(storeRefusingAPageObjectRegistersNothing);
    CPPUNIT_TEST(iteratorStepsBackOverRemovedDocuments);
    CPPUNIT_TEST(removeDocumentRemovesItsPagesFromTheStore);
    CPPUNIT_TEST(closeReleasesEverythingAndReopenLoadsItBack);
    CPPUNIT_TEST(loadFailuresReleaseWhatWasLoaded);
    CPPUNIT_TEST(storeThrowingMidOperationLeavesNothingBehind);
    CPPUNIT_TEST_SUITE_END();

public:
    // Opening is a separate step from building the harness, because some tests close the
    // repository and open it again over the same store.
    void setUp() override {
        h_ = std::make_unique<RepositoryHarness>();
        h_->open();
    }
    // CppUnit calls this after a failed check too, so a harness does not survive into the next
    // test.
    void tearDown() override { h_.reset(); }

    void createdDocumentIsStoredUnlocked() {
        // The lock supplies the transaction context that the repository calls need, and commits
        // when it goes out of scope. Pointers and context obtained under it are used within that
        // scope.
        DocumentRepositoryLock lock(repo(), 1);
        auto* tx = lock.getContext();
        // Document.lock is passed as "1" on purpose: creation overrides it, so the map expected
        // below holds "0", both in memory and in the store.
        Document* doc =
            repo()->createDocument(tx, "root", {{"ID", "11111111111111"}, {"TEST", "Nazdar"}, {"Document.lock", "1"}});
        CPPUNIT_ASSERT(doc);
        CPPUNIT_ASSERT(doc->getTaskDocument() == nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("root"), std::string(doc->getTemplate()->getName()));
        AttributeMap values;
        CPPUNIT_ASSERT(doc->getAttributes(values));
        const AttributeMap expected{{"Document.lock", "0"}, {"ID", "11111111111111"}, {"TEST", "Nazdar"}};
        CPPUNIT_ASSERT(values == expected);
        // The same map is expected in the store without a call to storeAttributes(): creating a
        // document already writes it.
        CPPUNIT_ASSERT(store().data.documents.begin()->second.attributes == expected);
        CPPUNIT_ASSERT_EQUAL(std::string("root"), store().data.documents.begin()->second.type);
        // Compared by address: looking up the number returns the very object that createDocument()
        // returned, not a second one for the same record.
        CPPUNIT_ASSERT(repo()->getDocumentById(tx, doc->getId()) == doc);

        // An unknown type is turned down with null and must not leave a record, so the store still
        // holds one document.
        CPPUNIT_ASSERT(repo()->createDocument(tx, "root-unknown", {}) == nullptr);
        CPPUNIT_ASSERT_EQUAL(size_t(1), store().data.documents.size());
        CPPUNIT_ASSERT(store().violations().empty());
    }

    void attributeSetRules() {
        DocumentRepositoryLock lock(repo(), 1);
        auto* tx = lock.getContext();
        Document* doc = repo()->createDocument(tx, "root", {});
        // Template attributes first, then free ones in the order their names were first set.
        doc->setAttribute(tx, "free2", "b");
        doc->setAttribute(tx, "free1", "a");
        // Differs from the template's ID only in case and therefore becomes a free attribute of
        // its own: ID stays empty while id reads "lower".
        doc->setAttribute(tx, "id", "lower");
        CPPUNIT_ASSERT_EQUAL(std::string("free2"), std::string(doc->findAttribute("free2")->getName()));
        // A null template is what marks a free attribute. Code that goes from an attribute to its
        // template has to allow for it.
        CPPUNIT_ASSERT(doc->findAttribute("free1")->getTemplate() == nullptr);
        CPPUNIT_ASSERT(doc->findAttribute("ID")->getTemplate() != nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string(""), valueOf(*doc, "ID"));
        CPPUNIT_ASSERT_EQUAL(std::string("lower"), valueOf(*doc, "id"));
        std::string untouched = "kept";
        // The return value is the only sign of a missing attribute: the output string keeps what
        // it held before the call.
        CPPUNIT_ASSERT(!doc->getAttribute("absent", untouched));
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), untouched);
        CPPUNIT_ASSERT(doc->findAttribute("absent") == nullptr);

        // A bulk set merges into the existing attributes. TEST and free1 change, and free2, which
        // is not in the map, keeps its "b".
        doc->setAttributes(tx, {{"TEST", "t"}, {"free1", "A"}});
        CPPUNIT_ASSERT_EQUAL(std::string("b"), valueOf(*doc, "free2"));
        CPPUNIT_ASSERT_EQUAL(std::string("A"), valueOf(*doc, "free1"));
        // Setting changes memory only.
        CPPUNIT_ASSERT(store().data.documents.begin()->second.attributes.count("free1") == 0);
        CPPUNIT_ASSERT(doc->storeAttributes(tx));
        // The whole set is written, not just the changes: Document.lock, ID, TEST, free2, free1
        // and id make six.
        CPPUNIT_ASSERT_EQUAL(size_t(6), store().data.documents.begin()->second.attributes.size());
    }

    void internalIdIsTheNumberInTenDigits() {
        DocumentRepositoryLock lock(repo(), 1);
        auto* tx = lock.getContext();
        Document* doc = nullptr;
        // Twelve documents take the number to two digits, so the check shows that the padding
        // shrinks with it: 12 becomes eight zeros followed by 12.
        for (int i = 0; i < 12; ++i) doc = repo()->createDocument(tx, "TestDocument", {});
        CPPUNIT_ASSERT_EQUAL(12u, doc->getId());
        CPPUNIT_ASSERT_EQUAL(std::string("0000000012"), valueOf(*doc, "Document.id_internal"));
        // The value is worked out when it is asked for. No attribute object stands behind it, so
        // findAttribute() returns null although a value can be read.
        CPPUNIT_ASSERT(doc->findAttribute("Document.id_internal") == nullptr);
        doc->setAttribute(tx, "Document.id_internal", "mine");
        // Once an attribute of that name has been set, it takes precedence over the computed
        // number.
        CPPUNIT_ASSERT_EQUAL(std::string("mine"), valueOf(*doc, "Document.id_internal"));
        // Never stored by itself.
        CPPUNIT_ASSERT(store().data.documents.rbegin()->second.attributes.count("Document.id_internal") == 0);
    }

    void lockAndUnlockChangeMemoryOnly() {
        DocumentRepositoryLock lock(repo(), 1);
        auto* tx = lock.getContext();
        Document* doc = repo()->createDocument(tx, "root", {});
        CPPUNIT_ASSERT(!doc->isLocked(tx));
        doc->lock(tx);
        CPPUNIT_ASSERT(doc->isLocked(tx));
        // The store still shows "0" while the document is locked in memory. A lock therefore does
        // not reach the database until the attributes are stored.
        CPPUNIT_ASSERT_EQUAL(std::string("0"),
                             std::string(store().data.documents.begin()->second.attributes["Document.lock"]));
        doc->unlock(tx);
        CPPUNIT_ASSERT(!doc->isLocked(tx));
        // The state is read from the attribute's text, and a value such as "yes" does not count as
        // locked.
        doc->setAttribute(tx, "Document.lock", "yes");
        CPPUNIT_ASSERT(!doc->isLocked(tx));
    }

    void storeRefusingADocumentRegistersNothing() {
        // Declared before the lock so that it outlives it. It is also removed from the manager
        // before the end of the test, since the manager would otherwise hold a pointer to a dead
        // local.
        coretest::RecordingObserver observer;
        DocumentRepositoryLock lock(repo(), 1);
        auto* tx = lock.getContext();
        repo()->getObserverManager()->addObserver(&observer);
        // Only the first createDocument call to reach the store is refused. The second attempt
        // below goes through, which shows that a refusal leaves the repository usable.
        store().fail("createDocument", 1);
        CPPUNIT_ASSERT(repo()->createDocument(tx, "root", {}) == nullptr);
        DocumentIterator* it = repo()->getDocumentIterator(tx);
        // The refused document must not have been entered in the repository's list before the
        // store turned it down.
        CPPUNIT_ASSERT(it->next() == nullptr);
        repo()->releaseDocumentIterator(tx, it);
        Document* doc = repo()->createDocument(tx, "root", {});
        CPPUNIT_ASSERT(doc);
        CPPUNIT_ASSERT(repo()->getDocumentById(tx, doc->getId()) == doc);
        // One live document object stands for the second attempt. Two would mean that the refused
        // one had been kept.
        CPPUNIT_ASSERT_EQUAL(1, store().live(Kind::Document));
        repo()->getObserverManager()->removeObserver(&observer);
        // No event was recorded for the refusal, nor for the document that was created after it.
        CPPUNIT_ASSERT(observer.events.empty());
    }

    void storeRefusingAPageObjectRegistersNothing() {
        coretest::RecordingObserver observer;
        DocumentRepositoryLock lock(repo(), 1);
        auto* tx = lock.getContext();
        Document* doc = repo()->createDocument(tx, "root", {});
        // Added once the document exists, so that the list of events concerns pages only.
        repo()->getObserverManager()->addObserver(&observer);
        store().fail("createObject", 1);
        CPPUNIT_ASSERT(doc->createPage(tx, {{"Page.mode", "Normal"}}) == nullptr);
        // The refusal must not show up in the page count, in the iteration or as an event: a page
        // that observers hear of has to exist.
        CPPUNIT_ASSERT_EQUAL(size_t(0), doc->getPageCount());
        CPPUNIT_ASSERT(doc->createPageIterator(tx)->next() == nullptr);
        CPPUNIT_ASSERT(observer.events.empty());

        Page* page = doc->createPage(tx, {{"Page.mode", "Normal"}});
        CPPUNIT_ASSERT(page);
        // The refused attempt has not used up a place in the page order. The id, in contrast, is
        // read from the page, so the test does not depend on whether a number was lost.
        CPPUNIT_ASSERT_EQUAL(std::string("1"), valueOf(*page, "Page.number"));
        CPPUNIT_ASSERT(repo()->getPageById(page->getId()) == page);
        CPPUNIT_ASSERT((observer.events == Messages{"pageCreated " + std::to_string(page->getId())}));
        repo()->getObserverManager()->removeObserver(&observer);
    }

    // An iterator has a place before the first document and one past the last, and current() is
    // null on both. They differ in what next() does: from the first it can still move on, from the
    // second it cannot.
    void iteratorStepsBackOverRemovedDocuments() {
        DocumentRepositoryLock lock(repo(), 1);
        auto* tx = lock.getContext();
        DocumentIterator* empty = repo()->getDocumentIterator(tx);
        CPPUNIT_ASSERT(empty->current() == nullptr);
        CPPUNIT_ASSERT(empty->next() == nullptr);
        CPPUNIT_ASSERT(empty->next() == nullptr);

        Document* a = repo()->createDocument(tx, "root", {});
        Document* b = repo()->createDocument(tx, "root", {});
        Document* c = repo()->createDocument(tx, "root", {});
        // An iterator past the end stays there, even when documents come after it.
        CPPUNIT_ASSERT(empty->next() == nullptr);
        repo()->releaseDocumentIterator(tx, empty);

        // Two iterators at different places show that a removal corrects each one by its own
        // position.
        DocumentIterator* it = repo()->getDocumentIterator(tx);
        DocumentIterator* other = repo()->getDocumentIterator(tx);
        CPPUNIT_ASSERT(it->current() == nullptr);
        CPPUNIT_ASSERT(it->next() == a);
        CPPUNIT_ASSERT(other->next() == a);
        CPPUNIT_ASSERT(it->next() == b);
        CPPUNIT_ASSERT(repo()->removeDocument(tx, b));
        // The iterator stood on b, so it moves back to a and its next step reaches c. Left on b it
        // would point to a deleted document, and moved forward to c it would skip it on the next
        // call.
        CPPUNIT_ASSERT(it->current() == a);
        CPPUNIT_ASSERT(it->next() == c);
        // Removing the first document while standing on it.
        CPPUNIT_ASSERT(repo()->removeDocument(tx, a));
        // There is nothing before a, so this iterator returns to its starting place: current() is
        // null, yet next() still finds c. The other one stands on c and is not affected.
        CPPUNIT_ASSERT(other->current() == nullptr);
        CPPUNIT_ASSERT(other->next() == c);
        CPPUNIT_ASSERT(it->next() == nullptr);
        CPPUNIT_ASSERT(it->next() == nullptr);
        CPPUNIT_ASSERT(it->current() == nullptr);
        repo()->releaseDocumentIterator(tx, it);
        // Not handed out (any more): ignored. An iterator never given back goes with the repository.
        repo()->releaseDocumentIterator(tx, it);
    }

    void removeDocumentRemovesItsPagesFromTheStore() {
        DocumentRepositoryLock lock(repo(), 1);
        auto* tx = lock.getContext();
        Document* doc = repo()->createDocument(tx, "root", {});
        // A second document with a page of its own, to show that the removal stops at the pages of
        // the document it was given.
        Document* kept = repo()->createDocument(tx, "root", {});
        Page* page = doc->createPage(tx, {});
        doc->createPage(tx, {});
        kept->createPage(tx, {});
        // Both numbers are copied now because the removal deletes the document and its pages,
        // after which neither pointer may be followed.
        const uint32_t id = doc->getId();
        const uint32_t pageId = page->getId();
        CPPUNIT_ASSERT(!repo()->removeDocument(tx, nullptr));
        CPPUNIT_ASSERT(repo()->removeDocument(tx, doc));
        CPPUNIT_ASSERT(repo()->getDocumentById(tx, id) == nullptr);
        CPPUNIT_ASSERT(repo()->getPageById(pageId) == nullptr);
        CPPUNIT_ASSERT_EQUAL(size_t(1), store().data.documents.size());
        // Of three stored page objects two go with their document, and the one that belongs to
        // kept remains.
        CPPUNIT_ASSERT_EQUAL(size_t(1), store().data.objects.size());
        // The removed document is no longer known (and was deleted: ASan would see a use).
        CPPUNIT_ASSERT(!repo()->removeDocument(tx, doc));
        CPPUNIT_ASSERT(store().violations().empty());
        // Counts the interface objects still held, not the records: the ones for the removed
        // document and its pages must have been released as well.
        CPPUNIT_ASSERT_EQUAL(1, store().live(Kind::Document));
        CPPUNIT_ASSERT_EQUAL(1, store().live(Kind::Object));
    }

    void closeReleasesEverythingAndReopenLoadsItBack() {
        {
            // The inner scope ends the lock, and with it the transaction, before the repository is
            // closed.
            DocumentRepositoryLock lock(repo(), 1);
            auto* tx = lock.getContext();
            Document* first = repo()->createDocument(tx, "root", {{"ID", "1"}});
            repo()->createDocument(tx, "TestDocument", {{"ID", "2"}, {"extra", "x"}});
            first->createPage(tx, {{"extension", ".tif"}});
            // Asking for number 1 puts this page in front of the first. The .tif page moves to 2,
            // and the .png page added next becomes 3, although its mode is Hidden.
            first->createPage(tx, {{"extension", ".jpeg"}, {"Page.number", "1"}});
            first->createPage(tx, {{"extension", ".png"}, {"Page.mode", "Hidden"}});
        }
        h_->close();
        // Closing gives back all interface objects, while the records stay in the store for the
        // next open().
        CPPUNIT_ASSERT_EQUAL(0, store().liveTotal());
        h_->open();

        DocumentRepositoryLock lock(repo(), 1);
        auto* tx = lock.getContext();
        // The pointers from before the close are gone, so the documents are fetched again by
        // number. The lowest numbers can be relied on because loading starts to count from 1.
        Document* first = repo()->getDocumentById(tx, 1);
        Document* second = repo()->getDocumentById(tx, 2);
        CPPUNIT_ASSERT(first && second);
        CPPUNIT_ASSERT_EQUAL(std::string("root"), std::string(first->getTemplate()->getName()));
        CPPUNIT_ASSERT_EQUAL(std::string("TestDocument"), std::string(second->getTemplate()->getName()));
        CPPUNIT_ASSERT_EQUAL(std::string("1"), valueOf(*first, "ID"));
        CPPUNIT_ASSERT_EQUAL(std::string("x"), valueOf(*second, "extra"));
        CPPUNIT_ASSERT_EQUAL(std::string("0"), valueOf(*second, "Document.lock"));
        // Pages come back in page order, with their stored numbers, numbered afresh in load order.
        std::unique_ptr<PageIterator> pages = first->createPageIterator(tx);
        Messages seen;
        while (Page* page = pages->next()) seen.push_back(valueOf(*page, "Page.number") + valueOf(*page, "extension"));
        CPPUNIT_ASSERT((seen == Messages{"1.jpeg", "2.tif", "3.png"}));
        CPPUNIT_ASSERT(repo()->getPageById(1) && repo()->getPageById(3));
        // Loading moves the counter on: with two documents loaded, a new one gets 3 and does not
        // collide with them.
        CPPUNIT_ASSERT(repo()->createDocument(tx, "root", {})->getId() == 3);
    }

    void loadFailuresReleaseWhatWasLoaded() {
        {
            DocumentRepositoryLock lock(repo(), 1);
            auto* tx = lock.getContext();
            // Three documents with two pages each, so that a fault can strike after some documents
            // and pages have already been loaded.
            for (int i = 0; i < 3; ++i) {
                Document* doc = repo()->createDocument(tx, "root", {});
                doc->createPage(tx, {});
                doc->createPage(tx, {});
            }
        }
        // The documents are loaded on opening, so the repository has to be closed before a load
        // can fail.
        h_->close();
        struct Case {
            const char* op;
            // Counts calls of that operation, so the faults hit the second document read and the
            // fourth page read, each time with earlier objects to be released.
            int nth;
            Messages messages;
        } cases[] = {
            {"document.getAttributes",
             2,
             {"Corrupted document", "Failed to check existing documents.", coretest::kCannotInitRepository}},
            {"object.getAttributes",
             4,
             {"Corrupted document", "Failed to check existing documents.", coretest::kCannotInitRepository}},
        };
        for (const Case& c : cases) {
            // Clearing first leaves just this row's fault armed.
            h_->store.clearFaults();
            h_->store.fail(c.op, c.nth);
            ZeltrovaException ex;
            CPPUNIT_ASSERT(!h_->open(ex));
            CPPUNIT_ASSERT_MESSAGE(ex.format(), c.messages == coretest::messagesOf(ex));
            // Objects loaded before the fault have to be released too, although no repository was
            // handed out that could be closed.
            CPPUNIT_ASSERT_EQUAL(0, store().liveTotal());
            CPPUNIT_ASSERT(store().violations().empty());
        }
        // A stored type that no template knows.
        h_->store.clearFaults();
        // The type is changed directly in the store, which gives a record that is readable but has
        // no template to build a document from.
        h_->store.data.documents.begin()->second.type = "vanished";
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!h_->open(ex));
        CPPUNIT_ASSERT((coretest::messagesOf(ex) == Messages{"Failed to create document, type: vanished",
                                                             "Failed to check existing documents.",
                                                             coretest::kCannotInitRepository}));
        CPPUNIT_ASSERT_EQUAL(0, store().liveTotal());
        h_->store.data.documents.begin()->second.type = "root";
        // With the type put back the same data has to load again: the failed attempts must not
        // have altered what is stored.
        h_->open();
    }

    // The store throws in the middle of an operation: the lock commits what was done, no interface object is
    // leaked or used twice (ASan watches), and a reopen loads exactly what the store holds.
    void storeThrowingMidOperationLeavesNothingBehind() {
        struct Case {
            const char* op;
            // Which call of the operation throws, counted from the moment the fault is armed. A
            // value above 1 lets earlier calls succeed, so that the work stops half done.
            int nth;
            std::function<void(DocumentRepository*, DocumentRepositoryTransaction*)> work;
        } cases[] = {
            {"document.setAttributes", 1,
             [](DocumentRepository* r, DocumentRepositoryTransaction* tx) { r->createDocument(tx, "root", {}); }},
            {"object.setAttributes", 3,
             [](DocumentRepository* r, DocumentRepositoryTransaction* tx) {
                 // Placing a page in front of the two existing ones changes their numbers as well,
                 // so there are several writes. The third one throws when two have already reached
                 // the store.
                 r->getDocumentById(tx, 1)->createPage(tx, {{"Page.number", "1"}});
             }},
            {"removeObject", 1,
             [](DocumentRepository* r, DocumentRepositoryTransaction* tx) {
                 Document* doc = r->getDocumentById(tx, 1);
                 doc->removePage(tx, doc->createPageIterator(tx)->next());
             }},
            {"object.setAttributes", 1,
             [](DocumentRepository* r, DocumentRepositoryTransaction* tx) {
                 // Removing the first page moves the second from 2 to 1, and the write of that new
                 // number is what throws here.
                 Document* doc = r->getDocumentById(tx, 1);
                 doc->removePage(tx, doc->createPageIterator(tx)->next());
             }},
            {"removeObject", 2,
             [](DocumentRepository* r, DocumentRepositoryTransaction* tx) {
                 // Document 1 has two pages. The first is already gone from the store when
                 // removing the second throws.
                 r->removeDocument(tx, r->getDocumentById(tx, 1));
             }},
            {"removeDocument", 1,
             [](DocumentRepository* r, DocumentRepositoryTransaction* tx) {
                 // Document 2 has no pages, so the fault strikes the removal of the document
                 // record itself.
                 r->removeDocument(tx, r->getDocumentById(tx, 2));
             }},
        };
        for (const Case& c : cases) {
            // A harness for each row instead of the shared one, because every fault leaves a
            // different state in the store.
            RepositoryHarness h;
            h.open();
            {
                // The rows count on this layout: document 1 has two pages and document 2 has none.
                // The scope ends the lock before the copy of the data is taken.
                DocumentRepositoryLock lock(h.repository.get(), 1);
                Document* doc = h.repository->createDocument(lock.getContext(), "root", {{"ID", "1"}});
                doc->createPage(lock.getContext(), {{"extension", "a"}});
                doc->createPage(lock.getContext(), {{"extension", "b"}});
                h.repository->createDocument(lock.getContext(), "root", {{"ID", "2"}});
            }
            const memstore::Data before = h.store.data;
            // Armed only after the set-up, so the writes made there do not count towards nth.
            h.store.throwAt(c.op, c.nth);
            try {
                // The lock lives inside the try block, so unwinding destroys it before the handler
                // is entered. Its commit is therefore already in the journal when that is checked
                // below.
                DocumentRepositoryLock lock(h.repository.get(), 1);
                c.work(h.repository.get(), lock.getContext());
                // Raises a CppUnit exception, which the handler for StoreError does not catch, so
                // a fault that never strikes fails the test.
                CPPUNIT_FAIL(std::string("no exception from ") + c.op);
            } catch (const memstore::StoreError&) {
            }
            // Work done before the exception is committed and not rolled back, which is why the
            // checks that follow compare with the store and not with the state before.
            CPPUNIT_ASSERT_MESSAGE(c.op, h.store.journal().back() == "commit");
            h.close();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.op, 0, h.store.liveTotal());
            // One more than before is allowed for the row that fails while creating: its record
            // may already have been stored when writing the attributes throws.
            CPPUNIT_ASSERT_MESSAGE(c.op, h.store.data.documents.size() <= before.documents.size() + 1);
            h.open();
            DocumentRepositoryLock lock(h.repository.get(), 1);
            DocumentIterator* it = h.repository->getDocumentIterator(lock.getContext());
            size_t documents = 0, pages = 0;
            // Visits every loaded document and adds up its pages. The two totals must equal the
            // record counts of the store, so neither a lost record nor one loaded twice goes
            // unnoticed.
            for (Document* d = it->next(); d; d = it->next(), ++documents) pages += d->getPageCount();
            h.repository->releaseDocumentIterator(lock.getContext(), it);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.op, h.store.data.documents.size(), documents);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.op, h.store.data.objects.size(), pages);
            CPPUNIT_ASSERT_MESSAGE(c.op, h.store.violations().empty());
        }
    }

private:
    // Asks the harness each time instead of keeping a pointer, since closing and opening replaces
    // the repository. The pointer does not own it.
    DocumentRepository* repo() { return h_->repository.get(); }
    memstore::MemoryStore& store() { return h_->store; }

    // Owns the store as well as the repository, so resetting it ends both.
    std::unique_ptr<RepositoryHarness> h_;
};

// As a member of the default registry the suite is part of "All Tests" and is not reached under
// another registry name.
CPPUNIT_TEST_SUITE_REGISTRATION(DocumentTest);
