// What survives closing and reopening a repository: documents with their pages, contents and views, tasks with
// their bindings, changes and removals, and many documents in creation order.
#include <cppunit/extensions/HelperMacros.h>

#include "Document.h"
#include "DocumentTemplate.h"
#include "Page.h"
#include "ScratchRepository.h"

using namespace coreselfcheck;

namespace {

// The actions as the store gives them back: creation put each one at the front.
std::list<TaskAction> storedActions() {
    std::list<TaskAction> actions = testActions();
    actions.reverse();
    return actions;
}

}  // namespace

// Each test writes under a lock, lets go of that lock, calls reopen(), then takes a new lock and
// looks everything up again by id or iterator. Pointers obtained before reopen() are not used
// after it, so what the later assertions see has come back from the store.
class TestRepositoryPersistency : public CppUnit::TestFixture {
    // A test method runs only if it is listed here; declaring it in the class is not enough.
    CPPUNIT_TEST_SUITE(TestRepositoryPersistency);
    CPPUNIT_TEST(testPersistDocument);
    CPPUNIT_TEST(testPersistTaskWithoutDocument);
    CPPUNIT_TEST(testPersistTaskWithDocument);
    CPPUNIT_TEST(testModifyTaskAttributes);
    CPPUNIT_TEST(testRemoveTaskWithDocument);
    CPPUNIT_TEST(testDeletePersistTaskWithDocument);
    CPPUNIT_TEST(testDeletePersistTaskWithoutDocument);
    CPPUNIT_TEST(testPersistManyDocuments);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        repository_ = std::make_unique<ScratchRepository>(kRepositoryFolder);
        // The tests need an empty repository at this point, because they look up fixed ids such as
        // 1 and 2 and compare exact document counts.
        repository_->open(true);
    }

    // CppUnit also calls this after a failed assertion. The assertion throws, so the test's local
    // locks are already unwound when close() runs. The next test opens the same folder, so the
    // repository has to be closed and destroyed here.
    void tearDown() override {
        if (repository_) repository_->close();
        repository_.reset();
    }

    void testPersistDocument() {
        {
            // The inner block ends the lock's life before reopen() below; tx, doc and the page
            // pointers go out of scope with it.
            DocumentRepositoryLock lock(repo(), 1);
            DocumentRepositoryTransaction* tx = lock.getContext();
            Document* doc = repo()->createDocument(tx, "root", {{"ID", "11111111111111"}, {"TEST", "Nazdar"}});
            // No page number is given, so the page is appended as number 1. It moves to 2 when the
            // .bmp page is inserted below.
            Page* page = doc->createPage(tx, {{"extension", ".jpeg"}});
            writeContent(tx, *page, "ahoj");
            // createPageView() reports success through its return value and hands the view over
            // through the pointer's assignment address, so view may be dereferenced only after the
            // assertion has passed.
            ReferencedPtr<PageView> view;
            CPPUNIT_ASSERT(page->createPageView(tx, "Thumbnail", view.getAssigmentAddress()));
            writeContent(tx, *view, "small");
            CPPUNIT_ASSERT(view->setAttribute(tx, "MyAttr", "MyValue"));
            doc->createPage(tx, {{"Page.mode", "Hidden"}, {"extension", ".tif"}});
            // An explicit number inserts instead of appending. Before this call .jpeg is 1 and
            // .tif is 2; afterwards .bmp is 1, .jpeg is 2 and .tif is 3, which is the order
            // checked after the reopen.
            doc->createPage(tx, {{"Page.number", "1"}, {"extension", ".bmp"}});
            repo()->createDocument(tx, "TestDocument", {{"ID", "22222"}});
        }
        repository_->reopen();

        DocumentRepositoryLock lock(repo(), 1);
        DocumentRepositoryTransaction* tx = lock.getContext();
        CPPUNIT_ASSERT_EQUAL(size_t(2), countDocuments(*repo(), tx));
        Document* doc = repo()->getDocumentById(tx, 1);
        CPPUNIT_ASSERT(doc);
        CPPUNIT_ASSERT_EQUAL(std::string("root"), std::string(doc->getTemplate()->getName()));
        CPPUNIT_ASSERT_EQUAL(std::string("11111111111111"), valueOf(*doc, "ID"));
        CPPUNIT_ASSERT_EQUAL(std::string("Nazdar"), valueOf(*doc, "TEST"));
        // This attribute was not passed to createDocument(), yet it reads as "0" here, even while
        // this test holds a lock on the repository.
        CPPUNIT_ASSERT_EQUAL(std::string("0"), valueOf(*doc, "Document.lock"));
        CPPUNIT_ASSERT(doc->getTaskDocument() == nullptr);

        std::unique_ptr<PageIterator> pages = doc->createPageIterator(tx);
        Page* bmp = pages->next();
        Page* jpeg = pages->next();
        Page* tif = pages->next();
        // The fourth next() runs only if the first three gave pages, and it must return null, so
        // the document has exactly three pages. The hidden .tif page is iterated and numbered like
        // the others.
        CPPUNIT_ASSERT(bmp && jpeg && tif && pages->next() == nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string(".bmp"), valueOf(*bmp, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*jpeg, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string(".tif"), valueOf(*tif, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string("1"), valueOf(*bmp, "Page.number"));
        CPPUNIT_ASSERT_EQUAL(std::string("2"), valueOf(*jpeg, "Page.number"));
        CPPUNIT_ASSERT_EQUAL(std::string("3"), valueOf(*tif, "Page.number"));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), readContent(tx, *jpeg));
        ReferencedPtr<PageView> view;
        CPPUNIT_ASSERT(jpeg->getPageView(tx, "Thumbnail", view.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(std::string("small"), readContent(tx, *view));
        AttributeMap attributes;
        CPPUNIT_ASSERT(view->getAttributes(tx, attributes));
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the comma in the initializer would otherwise split the macro argument.
        CPPUNIT_ASSERT((attributes == AttributeMap{{"MyAttr", "MyValue"}}));

        Document* second = repo()->getDocumentById(tx, 2);
        CPPUNIT_ASSERT(second);
        CPPUNIT_ASSERT_EQUAL(std::string("TestDocument"), std::string(second->getTemplate()->getName()));
        CPPUNIT_ASSERT_EQUAL(std::string("22222"), valueOf(*second, "ID"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), second->getPageCount());
    }

    // A task bound to no document stays stored but is not loaded again; internal ids count from 1 anew.
    void testPersistTaskWithoutDocument() {
        {
            DocumentRepositoryLock lock(repo(), 1);
            CPPUNIT_ASSERT(repo()->createTask(lock.getContext(), testTaskDescription()));
        }
        repository_->reopen();
        DocumentRepositoryLock lock(repo(), 1);
        // Nothing is loaded under id 1, although a task was created before the reopen.
        CPPUNIT_ASSERT(repo()->getTaskById(lock.getContext(), 1) == nullptr);
        Task* task = repo()->createTask(lock.getContext(), testTaskDescription());
        CPPUNIT_ASSERT(task);
        // The earlier task did not use up a number in this session, so the new one is 1 again. The
        // literal is unsigned because CPPUNIT_ASSERT_EQUAL needs both arguments to have the same
        // type.
        CPPUNIT_ASSERT_EQUAL(1u, task->getInternalId());
    }

    void testPersistTaskWithDocument() {
        {
            DocumentRepositoryLock lock(repo(), 1);
            DocumentRepositoryTransaction* tx = lock.getContext();
            Task* task = repo()->createTask(tx, testTaskDescription());
            Document* doc = repo()->createDocument(tx, "root", {{"ID", "11111111111111"}});
            // The two flags differ on purpose of the check below: if they were swapped or merged
            // in storage, one of the getAllowDelete() and getAllowCommit() assertions would fail.
            CPPUNIT_ASSERT(task->bindDocument(tx, *doc, true, false, "No nazdar"));
        }
        repository_->reopen();

        DocumentRepositoryLock lock(repo(), 1);
        DocumentRepositoryTransaction* tx = lock.getContext();
        Document* doc = repo()->getDocumentById(tx, 1);
        CPPUNIT_ASSERT(doc);
        TaskDocument* binding = doc->getTaskDocument();
        CPPUNIT_ASSERT(binding);
        // The links are checked in both directions: document to binding and back, binding to task
        // and back, and the task found by id must be the very same object as the one reached
        // through the binding.
        CPPUNIT_ASSERT(&binding->getDocument() == doc);
        CPPUNIT_ASSERT(binding->getAllowDelete());
        CPPUNIT_ASSERT(!binding->getAllowCommit());
        CPPUNIT_ASSERT_EQUAL(std::string("No nazdar"), binding->getCondAttributes());
        Task* task = binding->getTask();
        CPPUNIT_ASSERT(repo()->getTaskById(tx, 1) == task);
        CPPUNIT_ASSERT(task->getTaskDocument() == binding);
        TaskValues expected = testTaskValues();
        // Only the order of the actions differs from the values used at creation, so that one
        // member is replaced before the comparison.
        expected.actions = storedActions();
        CPPUNIT_ASSERT_EQUAL(expected, valuesOf(*task));
        // The loaded binding can be undone, and that too is stored.
        CPPUNIT_ASSERT(task->unbindDocument(tx, *doc));
        // This lock belongs to the whole function, not to an inner block, so it must be released
        // by hand before reopen(). From here on tx, doc, binding and task must not be used.
        lock.release();
        repository_->reopen();
        DocumentRepositoryLock again(repo(), 1);
        CPPUNIT_ASSERT(repo()->getDocumentById(again.getContext(), 1)->getTaskDocument() == nullptr);
        // The document is still there, but its former task is now bound to nothing and so is not
        // loaded, as in testPersistTaskWithoutDocument().
        CPPUNIT_ASSERT(repo()->getTaskById(again.getContext(), 1) == nullptr);
    }

    void testModifyTaskAttributes() {
        {
            DocumentRepositoryLock lock(repo(), 1);
            DocumentRepositoryTransaction* tx = lock.getContext();
            Task* task = repo()->createTask(tx, testTaskDescription());
            CPPUNIT_ASSERT(task->bindDocument(tx, *repo()->createDocument(tx, "root", {}), true, true, "No nazdar"));
            // The setters take no transaction; the changes are handed over together by
            // updateAttributes(tx) at the end. The task is already bound by then, so this also
            // covers changing a bound task, and the binding must come through unharmed.
            task->setCreationDate("CREATIONDATE1");
            task->setDescription("DESCRIPTION1");
            task->setExpirationDate("EXPIRATIONDATE1");
            task->setPriority("PRIORITY1");
            task->setName("NAME1");
            task->setSendConfirmation(false);
            task->setTaskId("ID1");
            task->setInternalState(TASK_STATE_CLOSED);
            CPPUNIT_ASSERT(task->updateAttributes(tx));
        }
        repository_->reopen();

        DocumentRepositoryLock lock(repo(), 1);
        Task* task = repo()->getTaskById(lock.getContext(), 1);
        CPPUNIT_ASSERT(task);
        // The values follow the member order of TaskValues, not the order of the setter calls. The
        // actions were not modified, so they are expected as at creation, in stored order.
        const TaskValues expected{"ID1",       "NAME1",         "DESCRIPTION1",    TASK_STATE_CLOSED,
                                  "PRIORITY1", "CREATIONDATE1", "EXPIRATIONDATE1", false,
                                  storedActions()};
        CPPUNIT_ASSERT_EQUAL(expected, valuesOf(*task));
        CPPUNIT_ASSERT(task->getTaskDocument());
        CPPUNIT_ASSERT_EQUAL(std::string("No nazdar"), task->getTaskDocument()->getCondAttributes());
    }

    // Removed before the close: neither the task nor its document comes back; another bound pair is untouched.
    void testRemoveTaskWithDocument() {
        {
            DocumentRepositoryLock lock(repo(), 1);
            DocumentRepositoryTransaction* tx = lock.getContext();
            // Created first, this pair comes before the "kept" one, so its removal leaves a gap at
            // the front that the check after the reopen has to cope with.
            Task* removed = bindNewTask(tx, "removed");
            bindNewTask(tx, "kept");
            CPPUNIT_ASSERT(repo()->removeTask(tx, removed));
        }
        repository_->reopen();
        checkOnlyKeptPairIsLeft();
    }

    // Removed after a reopen, as loaded: gone after the next reopen.
    void testDeletePersistTaskWithDocument() {
        {
            DocumentRepositoryLock lock(repo(), 1);
            bindNewTask(lock.getContext(), "removed");
            bindNewTask(lock.getContext(), "kept");
        }
        repository_->reopen();
        {
            DocumentRepositoryLock lock(repo(), 1);
            // The "removed" document was created first, so it is the one with id 1 after loading.
            // Its task is reached through the binding, since the pointer returned by bindNewTask()
            // belongs to the time before the reopen.
            Document* doc = repo()->getDocumentById(lock.getContext(), 1);
            CPPUNIT_ASSERT(doc && doc->getTaskDocument());
            CPPUNIT_ASSERT(repo()->removeTask(lock.getContext(), doc->getTaskDocument()->getTask()));
        }
        repository_->reopen();
        checkOnlyKeptPairIsLeft();
    }

    // Removing a task bound to no document takes nothing else with it.
    void testDeletePersistTaskWithoutDocument() {
        {
            DocumentRepositoryLock lock(repo(), 1);
            DocumentRepositoryTransaction* tx = lock.getContext();
            Task* unbound = repo()->createTask(tx, testTaskDescription());
            bindNewTask(tx, "kept");
            CPPUNIT_ASSERT(repo()->removeTask(tx, unbound));
        }
        repository_->reopen();
        DocumentRepositoryLock lock(repo(), 1);
        // Only bindNewTask() created a document, so it has id 1 even though its task was the
        // second one created.
        Document* doc = repo()->getDocumentById(lock.getContext(), 1);
        CPPUNIT_ASSERT(doc && doc->getTaskDocument());
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), doc->getTaskDocument()->getTask()->getTaskId());
    }

    // Made in one transaction, they come back in creation order.
    void testPersistManyDocuments() {
        constexpr int kDocuments = 1000;
        {
            DocumentRepositoryLock lock(repo(), 1);
            for (int k = 0; k < kDocuments; ++k) {
                // Even k uses "TestDocument" and odd k uses "root", so neighbours differ in
                // template as well as in "ID", and a mix-up between them shows.
                CPPUNIT_ASSERT(repo()->createDocument(lock.getContext(), k % 2 ? "root" : "TestDocument",
                                                      {{"ID", std::to_string(k)}}));
            }
        }
        repository_->reopen();
        DocumentRepositoryLock lock(repo(), 1);
        DocumentIterator* it = repo()->getDocumentIterator(lock.getContext());
        int k = 0;
        while (Document* doc = it->next()) {
            CPPUNIT_ASSERT_EQUAL(std::to_string(k), valueOf(*doc, "ID"));
            CPPUNIT_ASSERT_EQUAL(std::string(k % 2 ? "root" : "TestDocument"),
                                 std::string(doc->getTemplate()->getName()));
            // Document ids start at 1 while k starts at 0: the document with "ID" "0" has id 1,
            // and the last one, "999", has id 1000.
            CPPUNIT_ASSERT_EQUAL(static_cast<uint32_t>(k + 1), doc->getId());
            ++k;
        }
        // The iterator is given back while the lock is still held, since the call needs its
        // transaction.
        repo()->releaseDocumentIterator(lock.getContext(), it);
        // Without this count the test would pass on an empty or shortened iteration, because the
        // loop checks only the documents it gets.
        CPPUNIT_ASSERT_EQUAL(kDocuments, k);
    }

private:
    // The pointer is asked for on each use, so no test carries one across reopen().
    DocumentRepository* repo() const { return repository_->get(); }

    // A new task with that task id bound to a new document with a page and "ID" = the task id.
    Task* bindNewTask(DocumentRepositoryTransaction* tx, const std::string& taskId) {
        Task* task = repo()->createTask(tx, testTaskDescription());
        // Replaces the id from the shared description, so that several tasks made from it can be
        // told apart after loading.
        task->setTaskId(taskId);
        CPPUNIT_ASSERT(task->updateAttributes(tx));
        Document* doc = repo()->createDocument(tx, "root", {{"ID", taskId}});
        doc->createPage(tx, {});
        CPPUNIT_ASSERT(task->bindDocument(tx, *doc, true, true, ""));
        return task;
    }

    // Takes its own lock, so callers must have let go of theirs and reopened the repository first.
    void checkOnlyKeptPairIsLeft() {
        DocumentRepositoryLock lock(repo(), 1);
        DocumentRepositoryTransaction* tx = lock.getContext();
        CPPUNIT_ASSERT_EQUAL(size_t(1), countDocuments(*repo(), tx));
        // Ids are counted anew on loading: the "kept" document was created second, but as the only
        // one left it is now number 1.
        Document* doc = repo()->getDocumentById(tx, 1);
        CPPUNIT_ASSERT(doc);
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), valueOf(*doc, "ID"));
        CPPUNIT_ASSERT(doc->getTaskDocument());
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), doc->getTaskDocument()->getTask()->getTaskId());
        // With one task loaded and numbering from 1, id 2 must be free; a removed task that came
        // back would take a second number.
        CPPUNIT_ASSERT(repo()->getTaskById(tx, 2) == nullptr);
    }

    std::unique_ptr<ScratchRepository> repository_;
};

// Registered twice: in the default registry for a full run, and under a name so that a runner can
// pick this suite alone.
CPPUNIT_TEST_SUITE_REGISTRATION(TestRepositoryPersistency);
CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(TestRepositoryPersistency, "Persistency");
