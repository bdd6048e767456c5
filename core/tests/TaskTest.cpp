// Tasks: creation from a description, stored values and actions, binding rules, removal and reloading.
#include <cppunit/extensions/HelperMacros.h>

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "RepositoryHarness.h"
#include "Task.h"

using coretest::LockedRepository;
using coretest::RecordingObserver;
using Events = std::vector<std::string>;
using Actions = std::list<TaskAction>;

namespace {

// Every code, name and description is different, so a lost, swapped or reordered action shows up
// in a comparison.
const Actions kActions{
    {"1", "Name-1", "Description-1"}, {"2", "Name-2", "Description-2"}, {"3", "Name-3", "Description-3"}};

// The texts carry the names of their fields, so a value that lands in the wrong field is seen at
// once. The confirmation flag is true, which a field left at false could not match.
SimpleTaskDescription description() {
    return SimpleTaskDescription("ID", "NAME", "DESCRIPTION", TASK_STATE_ACTIVE, "PRIORITY", "CREATIONDATE",
                                 "EXPIRATIONDATE", true, kActions);
}

// Starts from an empty list, because Task::getActions adds to what it is given.
Actions actionsOf(const Task& task) {
    Actions actions;
    task.getActions(actions);
    return actions;
}

}  // namespace

class TaskTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TaskTest);
    // A test method missing from this list would compile but not run.
    CPPUNIT_TEST(createdTaskCarriesTheDescription);
    CPPUNIT_TEST(descriptionActions);
    CPPUNIT_TEST(bindAndUnbind);
    CPPUNIT_TEST(bindingRules);
    CPPUNIT_TEST(storeRefusalsChangeNothing);
    CPPUNIT_TEST(updatedValuesAndBindingFlagsComeBackAfterReopen);
    CPPUNIT_TEST(actionsAndStateComeBackAsStored);
    CPPUNIT_TEST(removingTasksAndBoundDocuments);
    CPPUNIT_TEST(failedUnbindKeepsDocumentAndTask);
    CPPUNIT_TEST(closeReleasesBindingsOnce);
    CPPUNIT_TEST(taskThatCannotBeLoadedFailsTheRepository);
    CPPUNIT_TEST_SUITE_END();

public:
    // Gives each test a repository of its own that is already locked, so the tests can work in tx_
    // straight away.
    void setUp() override {
        r_ = std::make_unique<LockedRepository>();
        tx_ = r_->tx;
    }
    // Checks after every test that the store saw no breach of its rules. A test that has already
    // dropped the repository leaves r_ empty, and then there is no store left to ask.
    void tearDown() override {
        if (r_) CPPUNIT_ASSERT(store().violations().empty());
        r_.reset();
    }

    // Compares the new task with its description twice, through the task's getters and in the row
    // of the store, since either side could lose a value on its own.
    void createdTaskCarriesTheDescription() {
        RecordingObserver observer;
        repo()->getObserverManager()->addObserver(&observer);
        Task* task = repo()->createTask(tx_, description());
        Task* second = repo()->createTask(tx_, description());
        // The observer lives on the stack and is registered by its address, so it is taken out
        // before the test returns.
        repo()->getObserverManager()->removeObserver(&observer);
        // Ids count up from 1, and the events below name the tasks by them.
        CPPUNIT_ASSERT_EQUAL(1u, task->getInternalId());
        CPPUNIT_ASSERT_EQUAL(2u, second->getInternalId());
        CPPUNIT_ASSERT((observer.events == Events{"taskCreated 1", "taskCreated 2"}));
        CPPUNIT_ASSERT_EQUAL(std::string("ID"), task->getTaskId());
        CPPUNIT_ASSERT_EQUAL(std::string("NAME"), task->getName());
        CPPUNIT_ASSERT_EQUAL(std::string("DESCRIPTION"), task->getDescription());
        CPPUNIT_ASSERT_EQUAL(TASK_STATE_ACTIVE, task->getInternalState());
        CPPUNIT_ASSERT_EQUAL(std::string("PRIORITY"), task->getPriority());
        CPPUNIT_ASSERT_EQUAL(std::string("CREATIONDATE"), task->getCreationDate());
        CPPUNIT_ASSERT_EQUAL(std::string("EXPIRATIONDATE"), task->getExpirationDate());
        CPPUNIT_ASSERT(task->getSendConfirmation());
        CPPUNIT_ASSERT(actionsOf(*task) == kActions);
        CPPUNIT_ASSERT_EQUAL(std::string("Name-2"), std::next(kActions.begin())->getName());
        CPPUNIT_ASSERT(task->getTaskDocument() == nullptr);
        // Compares pointers: the lookup must give the very object that createTask returned, not a
        // second one for the same row. Id 3 was not handed out, so it finds nothing.
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == task);
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 3) == nullptr);

        // Stored with every value, the actions in the order given.
        const memstore::TaskRow& row = store().data.tasks.begin()->second;
        CPPUNIT_ASSERT_EQUAL(std::string("EXPIRATIONDATE"), row.expirationDate);
        CPPUNIT_ASSERT(row.sendConfirmation);
        CPPUNIT_ASSERT(row.actions == kActions);
        // getActions appends.
        Actions actions{{"0", "x", "y"}};
        task->getActions(actions);
        // One action already in the list and three from the task make four.
        CPPUNIT_ASSERT_EQUAL(size_t(4), actions.size());
    }

    // The description's getActions works differently from the task's: it replaces what is in the
    // list.
    void descriptionActions() {
        const SimpleTaskDescription d = description();
        // The old entry must be gone afterwards; if the call appended, the list would hold four
        // actions and not equal kActions.
        Actions actions{{"9", "old", "old"}};
        d.getActions(actions);
        CPPUNIT_ASSERT(actions == kActions);
        // Three different texts, so that constructor arguments stored in the wrong order would be
        // noticed.
        const TaskAction action("code", "name", "description");
        CPPUNIT_ASSERT_EQUAL(std::string("code"), action.getActionCode());
        CPPUNIT_ASSERT_EQUAL(std::string("name"), action.getName());
        CPPUNIT_ASSERT_EQUAL(std::string("description"), action.getDescription());
    }

    // Follows one binding from both ends, the task and the document, and then checks that the
    // unbinding clears both of them and the store.
    void bindAndUnbind() {
        Task* task = repo()->createTask(tx_, description());
        Document* doc = repo()->createDocument(tx_, "root", {});
        CPPUNIT_ASSERT(task->bindDocument(tx_, *doc, true, true, "No nazdar"));
        TaskDocument* binding = task->getTaskDocument();
        // Both ends must point to the same TaskDocument object, as each side reads the flags and
        // the partner through it.
        CPPUNIT_ASSERT(binding && doc->getTaskDocument() == binding);
        CPPUNIT_ASSERT(&binding->getDocument() == doc);
        CPPUNIT_ASSERT(binding->getTask() == task);
        CPPUNIT_ASSERT(binding->getAllowDelete() && binding->getAllowCommit());
        CPPUNIT_ASSERT_EQUAL(std::string("No nazdar"), binding->getCondAttributes());
        // A bound pair is not bound again, not even with other flags; the existing binding has to
        // be undone first.
        CPPUNIT_ASSERT(!task->bindDocument(tx_, *doc, false, false, "again"));

        // Registered after the binding, so the list below holds nothing but the events of
        // unbinding.
        RecordingObserver observer;
        repo()->getObserverManager()->addObserver(&observer);
        CPPUNIT_ASSERT(task->unbindDocument(tx_, *doc));
        CPPUNIT_ASSERT(task->getTaskDocument() == nullptr && doc->getTaskDocument() == nullptr);
        // The second attempt is refused and sends no event: the observer is still listening, yet
        // the list below has just one pair.
        CPPUNIT_ASSERT(!task->unbindDocument(tx_, *doc));
        repo()->getObserverManager()->removeObserver(&observer);
        CPPUNIT_ASSERT((observer.events == Events{"taskChanged 1", "documentChanged 1"}));
        // In the store a bound task of 0 stands for none, and the task's row has given up its side
        // as well.
        CPPUNIT_ASSERT_EQUAL(int64_t(0), store().data.documents.begin()->second.boundTask);
        CPPUNIT_ASSERT(!store().data.tasks.begin()->second.binding);
    }

    // A document belongs to one task at a time, and only the bound document can be unbound.
    void bindingRules() {
        Task* first = repo()->createTask(tx_, description());
        Task* second = repo()->createTask(tx_, description());
        Document* doc = repo()->createDocument(tx_, "root", {});
        Document* other = repo()->createDocument(tx_, "root", {});
        CPPUNIT_ASSERT(first->bindDocument(tx_, *doc, true, false, ""));
        // The refusal must leave the second task without a binding and the document with its first
        // one, which the next two checks confirm.
        CPPUNIT_ASSERT(!second->bindDocument(tx_, *doc, true, false, ""));
        CPPUNIT_ASSERT(second->getTaskDocument() == nullptr);
        CPPUNIT_ASSERT(doc->getTaskDocument() == first->getTaskDocument());

        CPPUNIT_ASSERT(second->bindDocument(tx_, *other, false, true, ""));
        // Each of the two tasks has a binding and each document is bound, just not to each other.
        // Unbinding must therefore compare the pair and not merely ask whether a binding exists.
        CPPUNIT_ASSERT(!first->unbindDocument(tx_, *other));
        CPPUNIT_ASSERT(!second->unbindDocument(tx_, *doc));
        CPPUNIT_ASSERT(&first->getTaskDocument()->getDocument() == doc);
        CPPUNIT_ASSERT(&second->getTaskDocument()->getDocument() == other);

        // A task that was never stored can neither bind nor unbind.
        Task loose(repo(), 99);
        // The document is new and unbound, so the refusal can come from the task alone. The task
        // was built directly and has no row under id 99.
        CPPUNIT_ASSERT(!loose.bindDocument(tx_, *repo()->createDocument(tx_, "root", {}), true, true, ""));
        CPPUNIT_ASSERT(!loose.updateAttributes(tx_));
        CPPUNIT_ASSERT(store().violations().empty());
    }

    // Makes the store refuse one call at a time and checks that the objects in memory stay as they
    // were, because memory and store would otherwise disagree from then on.
    void storeRefusalsChangeNothing() {
        RecordingObserver observer;
        repo()->getObserverManager()->addObserver(&observer);
        // The next call of this name fails and later ones work again, so the same operation can be
        // repeated below and succeed.
        store().fail("createTask", 1);
        CPPUNIT_ASSERT(repo()->createTask(tx_, description()) == nullptr);
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == nullptr);
        // Observers hear of a task only once the store has taken it.
        CPPUNIT_ASSERT(observer.events.empty());
        repo()->getObserverManager()->removeObserver(&observer);

        Task* task = repo()->createTask(tx_, description());
        // The refused creation has used up id 1, so the first task that succeeds gets 2.
        CPPUNIT_ASSERT_EQUAL(2u, task->getInternalId());
        Document* doc = repo()->createDocument(tx_, "root", {});
        store().fail("bindDocument", 1);
        CPPUNIT_ASSERT(!task->bindDocument(tx_, *doc, true, true, ""));
        // Neither end may keep a half-made binding; the second attempt succeeds because both are
        // still free.
        CPPUNIT_ASSERT(task->getTaskDocument() == nullptr && doc->getTaskDocument() == nullptr);
        CPPUNIT_ASSERT(task->bindDocument(tx_, *doc, true, true, ""));
        store().fail("unbindDocument", 1);
        CPPUNIT_ASSERT(!task->unbindDocument(tx_, *doc));
        // A refused unbinding leaves both ends on the same binding, so it can be tried again.
        CPPUNIT_ASSERT(task->getTaskDocument() && doc->getTaskDocument() == task->getTaskDocument());
        CPPUNIT_ASSERT(task->unbindDocument(tx_, *doc));
        store().fail("task.update", 1);
        CPPUNIT_ASSERT(!task->updateAttributes(tx_));
    }

    // Changes every value of a bound task, reopens the repository and reads the values back
    // through the document's binding.
    void updatedValuesAndBindingFlagsComeBackAfterReopen() {
        Task* task = repo()->createTask(tx_, description());
        // Stays without a document, to show at the end what happens to such a task on a reopen.
        Task* unbound = repo()->createTask(tx_, description());
        CPPUNIT_ASSERT(unbound);
        Document* doc = repo()->createDocument(tx_, "root", {});
        // The two flags differ, so a store or a load that swaps them is found out.
        CPPUNIT_ASSERT(task->bindDocument(tx_, *doc, true, false, "No nazdar"));
        CPPUNIT_ASSERT(task->getTaskDocument()->getAllowDelete());
        CPPUNIT_ASSERT(!task->getTaskDocument()->getAllowCommit());
        // The setters take no transaction; the new values reach the store with updateAttributes
        // below, which sends one event for the lot.
        task->setTaskId("ID1");
        task->setName("NAME1");
        task->setDescription("DESCRIPTION1");
        task->setPriority("PRIORITY1");
        task->setCreationDate("CREATIONDATE1");
        task->setExpirationDate("EXPIRATIONDATE1");
        // The flag and the state get values other than those from creation, so a load that fell
        // back to the description's values would be seen.
        task->setSendConfirmation(false);
        task->setInternalState(TASK_STATE_CLOSED);
        RecordingObserver observer;
        repo()->getObserverManager()->addObserver(&observer);
        CPPUNIT_ASSERT(task->updateAttributes(tx_));
        repo()->getObserverManager()->removeObserver(&observer);
        CPPUNIT_ASSERT((observer.events == Events{"taskChanged 1"}));

        reopen();
        // The old pointers are gone with the reopen, so the document is fetched again and the task
        // is reached through its binding.
        Document* loaded = repo()->getDocumentById(tx_, 1);
        CPPUNIT_ASSERT(loaded && loaded->getTaskDocument());
        const TaskDocument& binding = *loaded->getTaskDocument();
        CPPUNIT_ASSERT(binding.getAllowDelete());
        CPPUNIT_ASSERT(!binding.getAllowCommit());
        CPPUNIT_ASSERT_EQUAL(std::string("No nazdar"), binding.getCondAttributes());
        const Task& t = *binding.getTask();
        // The links must be closed after loading: the task points back to this binding, and a
        // lookup by id finds the same task object.
        CPPUNIT_ASSERT(t.getTaskDocument() == &binding);
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == &t);
        CPPUNIT_ASSERT_EQUAL(std::string("ID1"), t.getTaskId());
        CPPUNIT_ASSERT_EQUAL(std::string("NAME1"), t.getName());
        CPPUNIT_ASSERT_EQUAL(std::string("DESCRIPTION1"), t.getDescription());
        CPPUNIT_ASSERT_EQUAL(std::string("PRIORITY1"), t.getPriority());
        CPPUNIT_ASSERT_EQUAL(std::string("CREATIONDATE1"), t.getCreationDate());
        CPPUNIT_ASSERT_EQUAL(std::string("EXPIRATIONDATE1"), t.getExpirationDate());
        CPPUNIT_ASSERT(!t.getSendConfirmation());
        CPPUNIT_ASSERT_EQUAL(TASK_STATE_CLOSED, t.getInternalState());
        CPPUNIT_ASSERT(actionsOf(t) == kActions);
        // The unbound task is stored but not reached again.
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 2) == nullptr);
        // Both rows are there, so the second task was not lost; it just has no document through
        // which it would be loaded.
        CPPUNIT_ASSERT_EQUAL(size_t(2), store().data.tasks.size());
    }

    // The core keeps what the store loads: its action order and its state, untouched.
    void actionsAndStateComeBackAsStored() {
        Task* task = repo()->createTask(tx_, description());
        // The task has to be bound, since an unbound one would not be found after the reopen.
        CPPUNIT_ASSERT(task->bindDocument(tx_, *repo()->createDocument(tx_, "root", {}), true, true, ""));
        // The rows are changed behind the core's back, so this is done with no lock held. The
        // reopen below unlocks once more, which has to be harmless.
        r_->unlock();
        memstore::TaskRow& row = store().data.tasks.begin()->second;
        row.actions.reverse();  // as a store that lists them back to front
        row.state = 4;          // as a store that decodes an unknown stored state
        reopen();
        const Task& loaded = *repo()->getTaskById(tx_, 1);
        const Actions reversed{
            {"3", "Name-3", "Description-3"}, {"2", "Name-2", "Description-2"}, {"1", "Name-1", "Description-1"}};
        CPPUNIT_ASSERT(actionsOf(loaded) == reversed);
        // The state comes back as the plain number, not mapped to one of the known states.
        CPPUNIT_ASSERT_EQUAL(4, loaded.getInternalState());
    }

    // Three tasks get the ids 1 to 3 and the documents 1 and 2. Task 1 has no document, task 2 is
    // removed together with document 1, and task 3 loses document 2 but stays.
    void removingTasksAndBoundDocuments() {
        RecordingObserver observer;
        Task* unbound = repo()->createTask(tx_, description());
        Task* bound = repo()->createTask(tx_, description());
        Task* kept = repo()->createTask(tx_, description());
        Document* doc = repo()->createDocument(tx_, "root", {});
        Document* keptDoc = repo()->createDocument(tx_, "root", {});
        // Pages are added so that removing a document has stored objects to remove as well; the
        // objects are checked to be gone at the end.
        keptDoc->createPage(tx_, {});
        doc->createPage(tx_, {});
        CPPUNIT_ASSERT(bound->bindDocument(tx_, *doc, true, true, ""));
        CPPUNIT_ASSERT(kept->bindDocument(tx_, *keptDoc, true, true, ""));
        // Registered after the set-up, so the expected events begin with the first removal.
        repo()->getObserverManager()->addObserver(&observer);

        CPPUNIT_ASSERT(!repo()->removeTask(tx_, nullptr));
        CPPUNIT_ASSERT(repo()->removeTask(tx_, unbound));
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == nullptr);
        // A task that is already gone is refused, and no further event is sent for it.
        CPPUNIT_ASSERT(!repo()->removeTask(tx_, unbound));

        CPPUNIT_ASSERT(repo()->removeTask(tx_, bound));
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 2) == nullptr);
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, 1) == nullptr);
        // The order is part of the check. The task's removal is announced first, then undoing the
        // binding changes task 2 and document 1, and last the document itself is removed.
        CPPUNIT_ASSERT((observer.events == Events{"taskRemoved 1", "taskRemoved 2", "taskChanged 2",
                                                  "documentChanged 1", "documentRemoved 1"}));

        // Removing a bound document leaves its task unbound.
        CPPUNIT_ASSERT(repo()->removeDocument(tx_, keptDoc));
        CPPUNIT_ASSERT(kept->getTaskDocument() == nullptr);
        repo()->getObserverManager()->removeObserver(&observer);

        // The one row left is that of the kept task.
        CPPUNIT_ASSERT_EQUAL(size_t(1), store().data.tasks.size());
        CPPUNIT_ASSERT(store().data.documents.empty());
        CPPUNIT_ASSERT(store().data.objects.empty());
        // Nothing dangles in the store: it opens again, and the kept task is stored but unbound.
        reopen();
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, 1) == nullptr);
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == nullptr);
    }

    // If the binding cannot be undone, neither the document nor the task may go, or the one left
    // over would point to something that no longer exists.
    void failedUnbindKeepsDocumentAndTask() {
        Task* task = repo()->createTask(tx_, description());
        Document* doc = repo()->createDocument(tx_, "root", {});
        doc->createPage(tx_, {});
        CPPUNIT_ASSERT(task->bindDocument(tx_, *doc, true, true, ""));
        // Kept open over the failed removals, to check that they do not move an iterator that
        // stands on the document.
        DocumentIterator* it = repo()->getDocumentIterator(tx_);
        CPPUNIT_ASSERT(it->next() == doc);
        RecordingObserver observer;
        repo()->getObserverManager()->addObserver(&observer);
        // Two calls in a row fail: the first is used up by removeDocument and the second by
        // removeTask, so the removal further down works again.
        store().fail("unbindDocument", 1, 2);
        CPPUNIT_ASSERT(!repo()->removeDocument(tx_, doc));
        CPPUNIT_ASSERT(!repo()->removeTask(tx_, task));
        repo()->getObserverManager()->removeObserver(&observer);
        // removeTask announces the removal before it undoes the binding, so this event is heard
        // although the task stays. An observer must not take it as proof that the task is gone.
        // The failed removeDocument sends nothing.
        CPPUNIT_ASSERT((observer.events == Events{"taskRemoved 1"}));
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, 1) == doc);
        CPPUNIT_ASSERT(repo()->getTaskById(tx_, 1) == task);
        CPPUNIT_ASSERT(it->current() == doc);
        CPPUNIT_ASSERT(doc->getTaskDocument() == task->getTaskDocument() && doc->getTaskDocument());
        // The page must still be there in memory and in the store: the binding has to be undone
        // before the document's content is touched.
        CPPUNIT_ASSERT_EQUAL(size_t(1), doc->getPageCount());
        CPPUNIT_ASSERT_EQUAL(size_t(1), store().data.objects.size());
        // The store gave in: the task goes with its document.
        CPPUNIT_ASSERT(repo()->removeTask(tx_, task));
        CPPUNIT_ASSERT(repo()->getDocumentById(tx_, 1) == nullptr);
        // The document under the iterator has been removed, and with no other left the iterator
        // has reached its end.
        CPPUNIT_ASSERT(it->next() == nullptr);
        repo()->releaseDocumentIterator(tx_, it);
    }

    // Counts the objects that the store has handed out and not got back, first after a close and
    // then after a removal that the store refuses.
    void closeReleasesBindingsOnce() {
        // Tasks 1 and 2 are bound, the third is not, and the document created after the loop has
        // no task, so closing meets bound and unbound objects of both kinds.
        for (int i = 0; i < 3; ++i) {
            Task* task = repo()->createTask(tx_, description());
            if (i < 2)
                CPPUNIT_ASSERT(task->bindDocument(tx_, *repo()->createDocument(tx_, "root", {}), true, true, ""));
        }
        repo()->createDocument(tx_, "TestDocument", {});
        // The lock has to end before the harness is closed under it.
        r_->unlock();
        r_->harness.close();
        // Everything that the store handed out must have been given back, including bindings,
        // which are reached from two sides.
        CPPUNIT_ASSERT_EQUAL(0, store().liveTotal());
        // A store that keeps a removed task's object: it is given back all the same.
        r_->harness.open();
        r_->relock();
        // The new lock has a new transaction, so the copy has to be renewed before it is used.
        tx_ = r_->tx;
        store().fail("removeTask", 1);
        CPPUNIT_ASSERT(repo()->removeTask(tx_, repo()->getTaskById(tx_, 1)));
        // The reopen loaded the two bound tasks and not the third. One of them has been removed,
        // so one object is still out, although the store refused to drop the row.
        CPPUNIT_ASSERT_EQUAL(1, store().live(memstore::Kind::Task));
    }

    // Opening must fail as a whole when one task cannot be loaded, and must give back what had
    // been loaded until then.
    void taskThatCannotBeLoadedFailsTheRepository() {
        for (int i = 0; i < 2; ++i) {
            Task* task = repo()->createTask(tx_, description());
            CPPUNIT_ASSERT(task->bindDocument(tx_, *repo()->createDocument(tx_, "root", {}), true, true, ""));
        }
        r_->unlock();
        r_->harness.close();
        // The second load fails and not the first, so one task is already in memory when the
        // opening is given up.
        store().fail("task.load", 2);
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!r_->harness.open(ex));
        // The messages run from the cause to the outcome: the task, then the check of the
        // documents, then the repository.
        CPPUNIT_ASSERT(
            (coretest::messagesOf(ex) == Events{"Failed to initialize Task", "Failed to check existing documents.",
                                                coretest::kCannotInitRepository}));
        // The task that did load has been given back too, although the repository did not open.
        CPPUNIT_ASSERT_EQUAL(0, store().liveTotal());
        // Even the failed opening ends its transaction, so none is left open in the store.
        CPPUNIT_ASSERT((store().journal().back() == "commit"));
        // The repository is not open any more, so it is dropped here, and tearDown finds r_ empty
        // and skips its check.
        r_.reset();
    }

private:
    DocumentRepository* repo() { return r_->repo(); }
    memstore::MemoryStore& store() { return r_->harness.store; }
    // Unlocks, reopens and locks again in this order, as the lock belongs to the open repository.
    // Task and document pointers from before are invalid afterwards and have to be fetched again
    // by id.
    void reopen() {
        r_->unlock();
        r_->harness.reopen();
        r_->relock();
        tx_ = r_->tx;
    }

    std::unique_ptr<LockedRepository> r_;
    // A copy of r_->tx that is not owned here. It goes stale with every unlock and must be set
    // again after each relock.
    DocumentRepositoryTransaction* tx_ = nullptr;
};

// Makes the suite known to CppUnit's registry, from which a test runner can collect it.
CPPUNIT_TEST_SUITE_REGISTRATION(TaskTest);
