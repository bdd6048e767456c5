// One repository at a time, freshly made for each check: documents and their iteration, pages and their order,
// snapshots and views, tasks and bindings, removal, and locking.
#include <cppunit/extensions/HelperMacros.h>

#include "Document.h"
#include "DocumentTemplate.h"
#include "Page.h"
#include "ScratchRepository.h"

using namespace coreselfcheck;

namespace {

// Fails on any page notification between documentLocked and documentUnlocked and counts the others.
class TestLockDocumentObserver : public DocumentRepositoryObserver {
public:
    void documentCreated(DocumentRepositoryTransaction*, Document*) override { ++count; }
    void documentRemoved(DocumentRepositoryTransaction*, Document*) override { ++count; }
    void documentChanged(DocumentRepositoryTransaction*, Document*) override { ++count; }
    void documentLocked(DocumentRepositoryTransaction*, Document*) override {
        // The flag follows the notifications and not the document, so page() judges by the order
        // in which the observer is told.
        locked = true;
        ++count;
    }
    void documentUnlocked(DocumentRepositoryTransaction*, Document*) override {
        locked = false;
        ++count;
    }
    void pageCreated(DocumentRepositoryTransaction*, Page*) override { page(); }
    void pageRemoved(DocumentRepositoryTransaction*, Page*) override { page(); }
    void pageChanged(DocumentRepositoryTransaction*, Page*) override { page(); }
    void taskChanged(DocumentRepositoryTransaction*, Task*) override { ++count; }
    void taskCreated(DocumentRepositoryTransaction*, Task*) override { ++count; }
    void taskRemoved(DocumentRepositoryTransaction*, Task*) override { ++count; }

    // True between documentLocked and documentUnlocked.
    bool locked = false;
    // Page notifications that arrived under a lock. They are counted without failing;
    // testLockDocument asserts that the number is 0.
    int pagesWhileLocked = 0;
    int pages = 0;
    // Every notification, pages included, so it is at least as large as pages.
    int count = 0;

private:
    void page() {
        if (locked) ++pagesWhileLocked;
        ++pages;
        ++count;
    }
};

// Records the task and document notifications in order.
class TaskChangeObserver : public TestLockDocumentObserver {
public:
    // Replaces the counting of the base class, so the two recorded kinds do not raise count. The
    // other kinds are still counted but leave no entry in events.
    void documentChanged(DocumentRepositoryTransaction*, Document* d) override {
        events.push_back("documentChanged " + std::to_string(d->getId()));
    }
    void taskChanged(DocumentRepositoryTransaction*, Task* t) override {
        events.push_back("taskChanged " + std::to_string(t->getInternalId()));
    }
    // One entry for each notification, made of its kind and number, such as "taskChanged 1".
    std::vector<std::string> events;
};

// Registers an observer for one scope.
class Observing {
public:
    // Neither pointer is owned. The observer must be declared before this object, so that it is
    // still alive when the destructor removes it.
    Observing(DocumentRepository* repository, DocumentRepositoryObserver* observer)
        : manager_(repository->getObserverManager()), observer_(observer) {
        manager_->addObserver(observer_);
    }
    // Runs also when a failed assertion leaves the scope by exception, so the manager is not left
    // with a pointer to a dead observer.
    ~Observing() { manager_->removeObserver(observer_); }

private:
    ObserverManager* manager_;
    DocumentRepositoryObserver* observer_;
};

}  // namespace

// Each check runs on an emptied folder under one lock, taken in setUp and held until tearDown, so
// all its steps share the transaction tx_. Many checks look twice, once at the objects in memory
// and once at the persistent objects behind them, because a change may reach one and miss the
// other. The fresh folder is also what lets checks name document and task numbers outright.
class TestRepository : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestRepository);
    CPPUNIT_TEST(testIterator);
    CPPUNIT_TEST(testPageOrdering);
    CPPUNIT_TEST(testMultipleSnapshots);
    CPPUNIT_TEST(testCreateSnapshot);
    CPPUNIT_TEST(testCreateView);
    CPPUNIT_TEST(testSnapshotWithViews);
    CPPUNIT_TEST(testCreateTask);
    CPPUNIT_TEST(testCreateDocument);
    CPPUNIT_TEST(testBindDocumentToTask);
    CPPUNIT_TEST(testUnbindDocumentFromTask);
    CPPUNIT_TEST(testRemoveDocumentWithTask);
    CPPUNIT_TEST(testRemoveDocumentWithoutTask);
    CPPUNIT_TEST(testRemoveTaskWithoutDocument);
    CPPUNIT_TEST(testRemoveTaskWithDocument);
    CPPUNIT_TEST(testLockDocument);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        repository_ = std::make_unique<ScratchRepository>(kRepositoryFolder);
        repository_->open(true);
        // The lock needs the opened repository, and tx_ is valid only as long as this lock is
        // held.
        lock_ = std::make_unique<DocumentRepositoryLock>(repo(), 1);
        tx_ = lock_->getContext();
    }

    void tearDown() override {
        // The lock goes first: close takes a lock of its own and then deletes the repository,
        // which releasing a lock still touches.
        lock_.reset();
        if (repository_) repository_->close();
        repository_.reset();
    }

    // Ascending document numbers; an iterator standing on a removed document goes on with the one after it.
    void testIterator() {
        DocumentIterator* it = repo()->getDocumentIterator(tx_);
        CPPUNIT_ASSERT(it->next() == nullptr);
        repo()->releaseDocumentIterator(tx_, it);

        Document* a = createRoot();
        Document* b = createRoot();
        Document* c = createRoot();
        Document* d = createRoot();
        CPPUNIT_ASSERT(a->getId() < b->getId() && b->getId() < c->getId() && c->getId() < d->getId());
        it = repo()->getDocumentIterator(tx_);
        // A new iterator stands before the first document, so there is no current one until next
        // is called.
        CPPUNIT_ASSERT(it->current() == nullptr);
        CPPUNIT_ASSERT(it->next() == a);
        // The iterator stands on a when it is removed and has nothing before it to fall back to.
        // The following next must still give b.
        CPPUNIT_ASSERT(repo()->removeDocument(tx_, a));  // the first one
        CPPUNIT_ASSERT(it->next() == b);
        CPPUNIT_ASSERT(it->next() == c);
        CPPUNIT_ASSERT(repo()->removeDocument(tx_, c));  // one in the middle
        // With c gone the iterator has stepped back to b, which is why the next step gives d and
        // does not skip it.
        CPPUNIT_ASSERT(it->current() == b);
        CPPUNIT_ASSERT(it->next() == d);
        CPPUNIT_ASSERT(it->next() == nullptr);
        // Past the end there is no current document either.
        CPPUNIT_ASSERT(it->current() == nullptr);
        repo()->releaseDocumentIterator(tx_, it);

        // A second walk confirms that b and d are what is left, independently of the first
        // iterator's history.
        it = repo()->getDocumentIterator(tx_);
        CPPUNIT_ASSERT(it->next() == b);
        CPPUNIT_ASSERT(it->next() == d);
        CPPUNIT_ASSERT(it->next() == nullptr);
        repo()->releaseDocumentIterator(tx_, it);
    }

    // Numbers given as pages come and go, shown pages before hidden ones, in memory and in the store.
    void testPageOrdering() {
        Document* doc = createRoot();
        // Page iterators are owned by the caller and free themselves, unlike document iterators,
        // which go back to the repository.
        std::unique_ptr<PageIterator> empty = doc->createPageIterator(tx_);
        CPPUNIT_ASSERT(empty->next() == nullptr);

        // No number is asked for, so the page goes to the end and is number 1 for now.
        Page* first = doc->createPage(tx_, {{"Page.mode", "Normal"}});
        // Asking for 1 puts this page in front and moves the first one to 2.
        Page* second = doc->createPage(tx_, {{"Page.mode", "Normal"}, {"Page.number", "1"}});
        // A hidden page cannot stand before a shown one. It asks for 1 but lands behind the two
        // shown pages, at 3.
        Page* hidden = doc->createPage(tx_, {{"Page.mode", "Hidden"}, {"Page.number", "1"}});
        // Here 3 is a place among the hidden pages, so it is granted and the earlier hidden page
        // moves to 4.
        Page* lastHidden = doc->createPage(tx_, {{"Page.mode", "Hidden"}, {"Page.number", "3"}});
        checkNumbers({{second, "1"}, {first, "2"}, {lastHidden, "3"}, {hidden, "4"}});

        // Removing number 2 closes the gap: 3 becomes 2 and 4 becomes 3.
        CPPUNIT_ASSERT(doc->removePage(tx_, first));
        checkNumbers({{second, "1"}, {lastHidden, "2"}, {hidden, "3"}});
        CPPUNIT_ASSERT(doc->removePage(tx_, lastHidden));
        checkNumbers({{second, "1"}, {hidden, "2"}});
        // Number 0 is no valid place, so the page goes behind the last shown one, at 2, and pushes
        // the hidden page from 2 to 3.
        Page* zero = doc->createPage(tx_, {{"Page.mode", "Normal"}, {"Page.number", "0"}});
        checkNumbers({{second, "1"}, {zero, "2"}, {hidden, "3"}});

        // The iterator must follow the numbers and not the order of creation, in which hidden came
        // before zero.
        std::unique_ptr<PageIterator> it = doc->createPageIterator(tx_);
        CPPUNIT_ASSERT(it->next() == second);
        CPPUNIT_ASSERT(it->next() == zero);
        CPPUNIT_ASSERT(it->next() == hidden);
        CPPUNIT_ASSERT(it->next() == nullptr);
    }

    void testMultipleSnapshots() {
        Page* page = createRoot()->createPage(tx_, {{"extension", ".jpeg"}});
        writeContent(tx_, *page, "ahoj");
        // Snapshots pile up. After the second one the pile holds ".jpeg" with "ahoj" and then
        // ".tif" with "cau", while the page itself goes on to ".bmp" with "nazdar".
        CPPUNIT_ASSERT(page->createSnapshot(tx_));
        setState(*page, ".tif", "cau");
        CPPUNIT_ASSERT(page->createSnapshot(tx_));
        setState(*page, ".bmp", "nazdar");
        CPPUNIT_ASSERT_EQUAL(std::string("nazdar"), readContent(tx_, *page));

        // A revert takes the newest snapshot and uses it up, so the next one reaches the older
        // state.
        CPPUNIT_ASSERT(page->revert(tx_));
        CPPUNIT_ASSERT_EQUAL(std::string(".tif"), valueOf(*page, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string("cau"), readContent(tx_, *page));
        CPPUNIT_ASSERT(page->revert(tx_));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*page, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), readContent(tx_, *page));
        // Both snapshots are spent. A further revert returns false and leaves the page at ".jpeg".
        CPPUNIT_ASSERT(!page->canRevert(tx_));
        CPPUNIT_ASSERT(!page->revert(tx_));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), storedAttribute(*page, "extension"));
    }

    void testCreateSnapshot() {
        Page* page = createRoot()->createPage(tx_, {{"extension", ".jpeg"}});
        writeContent(tx_, *page, "ahoj");
        // A page that has content but no snapshot has nothing to go back to.
        CPPUNIT_ASSERT(!page->canRevert(tx_));
        CPPUNIT_ASSERT(!page->revert(tx_));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*page, "extension"));

        CPPUNIT_ASSERT(page->createSnapshot(tx_));
        setState(*page, ".tif", "something else");
        // Shows that the new value had reached the store, so the stored ".jpeg" after the revert
        // must have been written back by it.
        CPPUNIT_ASSERT_EQUAL(std::string(".tif"), storedAttribute(*page, "extension"));
        CPPUNIT_ASSERT(page->canRevert(tx_));
        CPPUNIT_ASSERT(page->revert(tx_));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*page, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), storedAttribute(*page, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), readContent(tx_, *page));
    }

    void testCreateView() {
        Page* page = createRoot()->createPage(tx_, {});
        ReferencedPtr<PageView> view;
        CPPUNIT_ASSERT(!page->getPageView(tx_, "FinalFileFormat", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(page->createPageView(tx_, "FinalFileFormat", view.getAssigmentAddress()));
        ReferencedPtr<PageView> found;
        CPPUNIT_ASSERT(page->getPageView(tx_, "FinalFileFormat", found.getAssigmentAddress()));
        ReferencedPtr<PageView> twice;
        // View names are unique within a page, so creating a second one of the same name is
        // refused.
        CPPUNIT_ASSERT(!page->createPageView(tx_, "FinalFileFormat", twice.getAssigmentAddress()));

        // The length is given because the first byte is zero; without it the string would end
        // there and be empty. The last two bytes are in hex because 8 and 9 are not octal digits.
        const std::string tenBytes("\0\1\2\3\4\5\6\7\x8\x9", 10);
        writeContent(tx_, *view, tenBytes);
        CPPUNIT_ASSERT(view->setAttribute(tx_, "MyAttr", "MyValue"));
        // Fetched again through the page, so that the reading below does not go through the
        // reference that did the writing.
        CPPUNIT_ASSERT(page->getPageView(tx_, "FinalFileFormat", found.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(uint64_t(10), found->getSize(tx_));
        CPPUNIT_ASSERT_EQUAL(tenBytes, readContent(tx_, *found));
        AttributeMap attributes;
        CPPUNIT_ASSERT(found->getAttributes(tx_, attributes));
        CPPUNIT_ASSERT((attributes == AttributeMap{{"MyAttr", "MyValue"}}));

        CPPUNIT_ASSERT(page->removePageView(tx_, "FinalFileFormat"));
        CPPUNIT_ASSERT(!page->getPageView(tx_, "FinalFileFormat", found.getAssigmentAddress()));
        // A view made again under a removed name starts empty and does not take over the ten old
        // bytes.
        CPPUNIT_ASSERT(page->createPageView(tx_, "FinalFileFormat", view.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(uint64_t(0), view->getSize(tx_));
    }

    // A revert brings back the views of the snapshot, with their contents and attributes, and drops later ones.
    void testSnapshotWithViews() {
        Page* page = createRoot()->createPage(tx_, {});
        writeContent(tx_, *page, "ahoj");
        ReferencedPtr<PageView> final, thumbnail, later;
        CPPUNIT_ASSERT(page->createPageView(tx_, "FinalFileFormat", final.getAssigmentAddress()));
        // Every content written to a view here starts at a different byte, so a mixed-up view
        // shows at once.
        writeContent(tx_, *final, bytesFrom(0));
        CPPUNIT_ASSERT(final->setAttribute(tx_, "MyAttr", "MyValue"));
        CPPUNIT_ASSERT(page->createPageView(tx_, "Thumbnail", thumbnail.getAssigmentAddress()));
        writeContent(tx_, *thumbnail, bytesFrom(10));
        // From here the three kinds of change follow that a revert must undo: a view rewritten, a
        // view removed and a view added.
        CPPUNIT_ASSERT(page->createSnapshot(tx_));

        writeContent(tx_, *thumbnail, bytesFrom(20));
        CPPUNIT_ASSERT(page->removePageView(tx_, "FinalFileFormat"));
        CPPUNIT_ASSERT(!page->getPageView(tx_, "FinalFileFormat", final.getAssigmentAddress()));
        CPPUNIT_ASSERT(page->createPageView(tx_, "Final", later.getAssigmentAddress()));
        writeContent(tx_, *later, bytesFrom(30));

        CPPUNIT_ASSERT(page->canRevert(tx_));
        CPPUNIT_ASSERT(page->revert(tx_));
        // The view "Final" was made after the snapshot, so the revert must drop it.
        CPPUNIT_ASSERT(!page->getPageView(tx_, "Final", later.getAssigmentAddress()));
        CPPUNIT_ASSERT(page->getPageView(tx_, "FinalFileFormat", final.getAssigmentAddress()));
        AttributeMap attributes;
        CPPUNIT_ASSERT(final->getAttributes(tx_, attributes));
        CPPUNIT_ASSERT((attributes == AttributeMap{{"MyAttr", "MyValue"}}));
        CPPUNIT_ASSERT_EQUAL(bytesFrom(0), readContent(tx_, *final));
        CPPUNIT_ASSERT(page->getPageView(tx_, "Thumbnail", thumbnail.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(uint64_t(10), thumbnail->getSize(tx_));
        // The old and the new thumbnail are both ten bytes long, so the size alone cannot tell
        // them apart. The bytes must run from 10 again and not from 20.
        CPPUNIT_ASSERT_EQUAL(bytesFrom(10), readContent(tx_, *thumbnail));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), readContent(tx_, *page));
    }

    void testCreateTask() {
        Task* task = repo()->createTask(tx_, testTaskDescription());
        CPPUNIT_ASSERT(task);
        // Numbering starts at 1 in a fresh repository. The unsigned literal is needed because the
        // macro compares two values of one type.
        CPPUNIT_ASSERT_EQUAL(1u, task->getInternalId());
        CPPUNIT_ASSERT_EQUAL(testTaskValues(), valuesOf(*task));
        CPPUNIT_ASSERT(task->getTaskDocument() == nullptr);
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == task);

        // The same description again, with the same task id "ID", still makes a separate task. The
        // internal id tells the two apart.
        Task* next = repo()->createTask(tx_, testTaskDescription());
        CPPUNIT_ASSERT_EQUAL(2u, next->getInternalId());
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 2) == next);
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 3) == nullptr);
    }

    void testCreateDocument() {
        // The ID is longer than the size of 10 in kDocumentDescription, and the checks below
        // expect it whole in memory and in the store.
        Document* doc = repo()->createDocument(tx_, "root", {{"ID", "11111111111111"}, {"TEST", "Nazdar"}});
        CPPUNIT_ASSERT(doc);
        CPPUNIT_ASSERT_EQUAL(std::string("root"), std::string(doc->getTemplate()->getName()));
        CPPUNIT_ASSERT(doc->getTaskDocument() == nullptr);
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, doc->getId()) == doc);
        CPPUNIT_ASSERT_EQUAL(std::string("11111111111111"), valueOf(*doc, "ID"));
        CPPUNIT_ASSERT_EQUAL(std::string("Nazdar"), valueOf(*doc, "TEST"));
        // Nobody passed this attribute in; a new document has it from the start with the value
        // "0".
        CPPUNIT_ASSERT_EQUAL(std::string("0"), valueOf(*doc, "Document.lock"));
        // Stored at once, with the same values.
        AttributeMap stored;
        // Asks the persistent document directly, past the attributes held in memory.
        CPPUNIT_ASSERT(doc->getPersistentDocument()->getAttributes(tx_->getPersistentContext(), stored));
        CPPUNIT_ASSERT_EQUAL(std::string("11111111111111"), std::string(stored["ID"]));
        CPPUNIT_ASSERT_EQUAL(std::string("Nazdar"), std::string(stored["TEST"]));
        CPPUNIT_ASSERT_EQUAL(std::string("0"), std::string(stored["Document.lock"]));

        // A lock among the initial attributes does not make a locked document.
        Document* unlocked = repo()->createDocument(tx_, "TestDocument", {{"Document.lock", "1"}});
        // The "1" passed in must be overridden both in the attribute and in what isLocked answers.
        CPPUNIT_ASSERT_EQUAL(std::string("0"), valueOf(*unlocked, "Document.lock"));
        CPPUNIT_ASSERT(!unlocked->isLocked(tx_));
    }

    void testBindDocumentToTask() {
        Task* task = repo()->createTask(tx_, testTaskDescription());
        Document* doc = createRoot();
        CPPUNIT_ASSERT(task->bindDocument(tx_, *doc, true, true, "No nazdar"));
        TaskDocument* binding = task->getTaskDocument();
        CPPUNIT_ASSERT(binding);
        // Task and document point to one shared TaskDocument, so both ends must give the same
        // pointer.
        CPPUNIT_ASSERT(doc->getTaskDocument() == binding);
        CPPUNIT_ASSERT(&binding->getDocument() == doc);
        CPPUNIT_ASSERT(binding->getTask() == task);
        CPPUNIT_ASSERT(binding->getAllowDelete());
        CPPUNIT_ASSERT(binding->getAllowCommit());
        CPPUNIT_ASSERT_EQUAL(std::string("No nazdar"), binding->getCondAttributes());
        // The new document is free, so the refusal comes from the task, which holds at most one
        // binding. The old binding must survive the attempt.
        CPPUNIT_ASSERT(!task->bindDocument(tx_, *createRoot(), true, true, "No nazdar"));
        CPPUNIT_ASSERT(task->getTaskDocument() == binding);
    }

    void testUnbindDocumentFromTask() {
        Task* task = repo()->createTask(tx_, testTaskDescription());
        Document* doc = createRoot();
        CPPUNIT_ASSERT(task->bindDocument(tx_, *doc, true, true, "No nazdar"));
        TaskChangeObserver observer;
        {
            // The observer is registered for this block alone, so creating and binding before it,
            // and binding again after it, leave no entries.
            Observing observing(repo(), &observer);
            CPPUNIT_ASSERT(task->unbindDocument(tx_, *doc));
        }
        CPPUNIT_ASSERT(task->getTaskDocument() == nullptr);
        CPPUNIT_ASSERT(doc->getTaskDocument() == nullptr);
        // The task is reported before the document. Both numbers are 1 because each is the first
        // of its kind in this repository.
        CPPUNIT_ASSERT((observer.events == std::vector<std::string>{"taskChanged 1", "documentChanged 1"}));
        // With the binding gone there is nothing to undo, so the second call returns false.
        CPPUNIT_ASSERT(!task->unbindDocument(tx_, *doc));
        // Unbound, it can be bound again.
        CPPUNIT_ASSERT(task->bindDocument(tx_, *doc, false, false, ""));
    }

    void testRemoveDocumentWithTask() {
        Task* task = repo()->createTask(tx_, testTaskDescription());
        Document* doc = createRoot();
        doc->createPage(tx_, {});
        // Read beforehand, because the document must not be looked into once it is removed.
        const uint32_t id = doc->getId();
        CPPUNIT_ASSERT(task->bindDocument(tx_, *doc, true, true, "No nazdar"));
        CPPUNIT_ASSERT(repo()->removeDocument(tx_, doc));
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, id) == nullptr);
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == task);
        // Removing a document keeps its task and only clears the binding, which leaves the task
        // free for another document.
        CPPUNIT_ASSERT(task->getTaskDocument() == nullptr);
        CPPUNIT_ASSERT(task->bindDocument(tx_, *createRoot(), true, true, ""));
    }

    void testRemoveDocumentWithoutTask() {
        Document* doc = createRoot();
        Document* other = createRoot();
        doc->createPage(tx_, {});
        const uint32_t id = doc->getId();
        CPPUNIT_ASSERT(repo()->removeDocument(tx_, doc));
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, id) == nullptr);
        // The stale pointer is merely passed in again, and the repository must answer false.
        CPPUNIT_ASSERT(!repo()->removeDocument(tx_, doc));
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, other->getId()) == other);
        // Only the other document is left, so the removal took exactly one.
        CPPUNIT_ASSERT_EQUAL(size_t(1), countDocuments(*repo(), tx_));
    }

    void testRemoveTaskWithoutDocument() {
        Task* task = repo()->createTask(tx_, testTaskDescription());
        Task* other = repo()->createTask(tx_, testTaskDescription());
        CPPUNIT_ASSERT(repo()->removeTask(tx_, task));
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == nullptr);
        // A task that was removed already is refused in the same way as a removed document.
        CPPUNIT_ASSERT(!repo()->removeTask(tx_, task));
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 2) == other);
    }

    void testRemoveTaskWithDocument() {
        Task* task = repo()->createTask(tx_, testTaskDescription());
        Document* doc = createRoot();
        doc->createPage(tx_, {});
        Document* kept = createRoot();
        const uint32_t id = doc->getId();
        CPPUNIT_ASSERT(task->bindDocument(tx_, *doc, true, true, "No nazdar"));
        // Unlike removing a document, which spares its task, removing a task takes the bound
        // document with it. The document was bound with deletion allowed.
        CPPUNIT_ASSERT(repo()->removeTask(tx_, task));
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == nullptr);
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, id) == nullptr);
        // An unbound document must not be touched by the removal.
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, kept->getId()) == kept);
    }

    // Page notifications are held back while the document is locked; locking stores nothing.
    void testLockDocument() {
        Document* doc = createRoot();
        TestLockDocumentObserver observer;
        // Registered after createRoot, so the document's own creation is not counted.
        Observing observing(repo(), &observer);
        CPPUNIT_ASSERT(!doc->isLocked(tx_));
        doc->lock(tx_);
        CPPUNIT_ASSERT(doc->isLocked(tx_));
        // The store still says "0" while the document is locked in memory.
        CPPUNIT_ASSERT_EQUAL(std::string("0"), storedAttribute(*doc, "Document.lock"));
        CPPUNIT_ASSERT(doc->removePage(tx_, doc->createPage(tx_, {})));
        // The one notification is documentLocked. The page made and removed under the lock has not
        // been reported.
        CPPUNIT_ASSERT_EQUAL(1, observer.count);
        doc->unlock(tx_);
        CPPUNIT_ASSERT(!doc->isLocked(tx_));
        // The same steps without the lock must be reported, which shows that the silence before
        // came from the lock.
        CPPUNIT_ASSERT(doc->removePage(tx_, doc->createPage(tx_, {})));
        CPPUNIT_ASSERT_EQUAL(0, observer.pagesWhileLocked);
        // At least the creation and the removal after the unlock. Lower bounds leave room for
        // further notifications.
        CPPUNIT_ASSERT(observer.pages >= 2);
        // One for locking, one for unlocking and two for the page make 4.
        CPPUNIT_ASSERT(observer.count >= 4);
    }

private:
    DocumentRepository* repo() const { return repository_->get(); }
    Document* createRoot() {
        // Every root gets the same attributes, so checks tell documents apart by pointer or number
        // and not by "ID".
        Document* doc = repo()->createDocument(tx_, "root", {{"ID", "11111111111111"}, {"TEST", "Nazdar"}});
        CPPUNIT_ASSERT(doc);
        return doc;
    }

    void setState(Page& page, const char* extension, const char* content) {
        page.setAttribute(tx_, "extension", extension);
        // Setting changes the page in memory; storing is a step of its own, which the checks on
        // stored values depend on.
        CPPUNIT_ASSERT(page.storeAttributes(tx_));
        writeContent(tx_, page, content);
    }

    // Every page's "Page.number" in memory and in the store.
    void checkNumbers(const std::vector<std::pair<Page*, std::string>>& expected) {
        for (const auto& [page, number] : expected) {
            CPPUNIT_ASSERT_EQUAL(number, valueOf(*page, "Page.number"));
            // Checked for every page listed, because one insertion or removal also renumbers pages
            // the caller did not touch.
            CPPUNIT_ASSERT_EQUAL(number, storedAttribute(*page, "Page.number"));
        }
    }

    std::string storedAttribute(Page& page, const char* name) {
        AttributeMap stored;
        // Goes through the context of the running transaction, so writes made earlier in the same
        // check are visible.
        CPPUNIT_ASSERT(page.getPersistentObject()->getAttributes(tx_->getPersistentContext(), stored));
        return stored[name];
    }
    std::string storedAttribute(Document& doc, const char* name) {
        AttributeMap stored;
        CPPUNIT_ASSERT(doc.getPersistentDocument()->getAttributes(tx_->getPersistentContext(), stored));
        return stored[name];
    }

    // Ten bytes counting up from first.
    static std::string bytesFrom(int first) {
        std::string bytes;
        // Starting at 10 gives the bytes 10 to 19, so starts that lie ten apart share no byte.
        for (int i = 0; i < 10; ++i) bytes += static_cast<char>(first + i);
        return bytes;
    }

    std::unique_ptr<ScratchRepository> repository_;
    // Declared after repository_ and therefore destroyed before it, the same order tearDown
    // follows.
    std::unique_ptr<DocumentRepositoryLock> lock_;
    // Borrowed from lock_, not owned.
    DocumentRepositoryTransaction* tx_ = nullptr;
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestRepository);
CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(TestRepository, "Repository");
