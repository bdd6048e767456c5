// Stored tasks and their bindings to documents.
#include <cppunit/extensions/HelperMacros.h>

#include "RepositoryFixture.h"
#include "SqliteTask.h"

using namespace sqlite_test;

namespace {

// Each test creates tasks and documents through a fresh repository and binds them, then checks the
// outcome through the objects' own calls, through SQL on a second connection, or after a reopen.
// Document, task and binding rows point at one another, so most checks ask whether those links
// agree after a bind, an unbind or a removal. Work must be committed before the second connection
// can see it, and objects must be released before the folder is reopened. The actions here go into
// the tasks that createTask makes; their order matters, because loading returns them reversed.
const std::list<TaskAction> kActions{TaskAction("1", "Name-1", "Description-1"),
                                     TaskAction("2", "Name-2", "Description-2"),
                                     TaskAction("3", "Name-3", "Description-3")};

// Everything a task's load gives back, gathered so that one comparison covers it all. The
// comparison includes the order of the actions, not just their content. The state starts at -1,
// which no row of the encoding table loads as.
struct TaskValues {
    std::string taskId, name, description;
    int state = -1;
    std::string priority, creationDate, expirationDate;
    bool sendConfirmation = false;
    std::list<TaskAction> actions;
    bool operator==(const TaskValues&) const = default;
};

// Starts from an empty action list, since the task's load appends; the result therefore holds only
// stored actions. A failed load throws, so a missing row can't pass for a task with default
// values.
TaskValues load(PersistentTaskI* task, PersistentTransactionContextI* ctx) {
    TaskValues v;
    if (!task->load(ctx, v.taskId, v.name, v.description, v.state, v.priority, v.creationDate, v.expirationDate,
                    v.sendConfirmation, v.actions)) {
        throw std::runtime_error("task load failed");
    }
    return v;
}

}  // namespace

class TaskTest : public CppUnit::TestFixture {
    // CppUnit runs only the methods listed here; a new test method also needs its own line.
    CPPUNIT_TEST_SUITE(TaskTest);
    CPPUNIT_TEST(testTaskAndBindingSurviveReopen);
    CPPUNIT_TEST(testFlagsKeepTheirOrder);
    CPPUNIT_TEST(testUpdateKeepsActions);
    CPPUNIT_TEST(testStateEncoding);
    CPPUNIT_TEST(testUnbind);
    CPPUNIT_TEST(testBindRefusesASecondBinding);
    CPPUNIT_TEST(testRemovingABoundTaskLeavesNoDanglingLink);
    CPPUNIT_TEST(testRemovedRows);
    CPPUNIT_TEST_SUITE_END();

public:
    // A new scratch repository for each test makes row ids start at 1. Tests rely on this when
    // they name row 1 directly or expect text such as "1|1".
    void setUp() override { fixture_ = std::make_unique<RepositoryFixture>(); }
    // CppUnit keeps the test objects until the whole run ends, so the repository and its folder
    // are given up here rather than in a destructor.
    void tearDown() override { fixture_.reset(); }

    void testTaskAndBindingSurviveReopen() {
        {
            // Declared first in the block and so destroyed last: the document, task and binding
            // objects go before the destructor commits. The reopen after the block needs both.
            Transaction tx(repository());
            std::unique_ptr<PersistentDocumentI> document(repository().createDocument(tx.ctx(), "root"));
            std::unique_ptr<PersistentTaskI> task(createTask(tx.ctx()));
            CPPUNIT_ASSERT(task);
            std::unique_ptr<PersistentTaskDocumentI> binding(
                task->bindDocument(tx.ctx(), document.get(), true, true, "No nazdar"));
            CPPUNIT_ASSERT(binding);
        }
        fixture_->reopen();
        Transaction tx(repository());
        auto documents = fixture_->visitAll(tx.ctx());
        // The document leads to its task and binding, so finding them here already shows that the
        // links were stored.
        auto [task, binding] = bindingOf(documents[0].get(), tx.ctx());
        // Creation put every action at the front, so they come back in reverse.
        const TaskValues expected{"ID",       "NAME",         "DESCRIPTION",    0,
                                  "PRIORITY", "CREATIONDATE", "EXPIRATIONDATE", true,
                                  {kActions.rbegin(), kActions.rend()}};
        CPPUNIT_ASSERT(load(task.get(), tx.ctx()) == expected);

        bool allowDelete = false, allowCommit = false;
        std::string condition;
        CPPUNIT_ASSERT(binding->load(tx.ctx(), allowDelete, allowCommit, condition));
        CPPUNIT_ASSERT(allowDelete && allowCommit);
        CPPUNIT_ASSERT_EQUAL(std::string("No nazdar"), condition);

        // load appends to the list it is given.
        std::list<TaskAction> actions{TaskAction("0", "kept", "")};
        std::string s;
        int state = 0;
        bool flag = false;
        // One string serves for all text fields because only the list matters here: one action
        // given plus three stored makes four, with the given one still in front.
        CPPUNIT_ASSERT(task->load(tx.ctx(), s, s, s, state, s, s, s, flag, actions));
        CPPUNIT_ASSERT_EQUAL(size_t(4), actions.size());
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), actions.front().getName());
    }

    // The two flags get different values, so a swap between writing and reading would show; with
    // both true it would not.
    void testFlagsKeepTheirOrder() {
        {
            Transaction tx(repository());
            std::unique_ptr<PersistentDocumentI> document(repository().createDocument(tx.ctx(), "root"));
            std::unique_ptr<PersistentTaskI> task(createTask(tx.ctx()));
            // The caller owns the returned binding object. Deleting it frees the object only; the
            // stored binding is found again after the reopen.
            delete task->bindDocument(tx.ctx(), document.get(), true, false, "");
        }
        fixture_->reopen();
        Transaction tx(repository());
        // The visited documents are temporaries and are gone after this statement, while the task
        // and binding stay in use. These two must not depend on the document object.
        auto binding = bindingOf(fixture_->visitAll(tx.ctx())[0].get(), tx.ctx());
        // Each variable starts at the opposite of what is expected, and the condition starts
        // non-empty, so a load that left one unwritten would fail the checks.
        bool allowDelete = false, allowCommit = true;
        std::string condition = "untouched";
        CPPUNIT_ASSERT(binding.second->load(tx.ctx(), allowDelete, allowCommit, condition));
        CPPUNIT_ASSERT(allowDelete);
        CPPUNIT_ASSERT(!allowCommit);
        CPPUNIT_ASSERT_EQUAL(std::string(), condition);

        CPPUNIT_ASSERT(binding.second->update(tx.ctx(), false, true, "changed"));
        CPPUNIT_ASSERT(binding.second->load(tx.ctx(), allowDelete, allowCommit, condition));
        CPPUNIT_ASSERT(!allowDelete && allowCommit);
        CPPUNIT_ASSERT_EQUAL(std::string("changed"), condition);
    }

    // The task's update takes no actions, so the stored ones must remain while every other field
    // changes. The binding must survive too, since the task is reached through its document.
    void testUpdateKeepsActions() {
        {
            Transaction tx(repository());
            std::unique_ptr<PersistentDocumentI> document(repository().createDocument(tx.ctx(), "root"));
            std::unique_ptr<PersistentTaskI> task(createTask(tx.ctx()));
            delete task->bindDocument(tx.ctx(), document.get(), true, true, "No nazdar");
            CPPUNIT_ASSERT(task->update(tx.ctx(), "ID1", "NAME1", "DESCRIPTION1", 3, "PRIORITY1", "CREATIONDATE1",
                                        "EXPIRATIONDATE1", false));
        }
        fixture_->reopen();
        Transaction tx(repository());
        auto binding = bindingOf(fixture_->visitAll(tx.ctx())[0].get(), tx.ctx());
        const TaskValues expected{"ID1",       "NAME1",         "DESCRIPTION1",    3,
                                  "PRIORITY1", "CREATIONDATE1", "EXPIRATIONDATE1", false,
                                  {kActions.rbegin(), kActions.rend()}};
        CPPUNIT_ASSERT(load(binding.first.get(), tx.ctx()) == expected);
    }

    void testStateEncoding() {
        struct Case {
            int given;
            int stored;
            int loaded;
        };
        // States 0 to 4 are stored one higher, and anything else is stored as 0. Loading subtracts
        // one from 1..5 and turns the rest into 4: given 3 is stored as 4 and loads as 3, while
        // given 7 is stored as 0 and loads as 4.
        const Case cases[] = {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 4, 3}, {4, 5, 4}, {7, 0, 4}, {-1, 0, 4}};
        {
            Transaction tx(repository());
            for (const Case& c : cases) {
                // The tasks are created in table order, so case i lands in row i + 1; the query's
                // ordering and the loop below both use that.
                delete repository().createTask(tx.ctx(), "ID", "", "", c.given, "", "", "", false, {});
            }
        }
        std::string expected;
        for (const Case& c : cases) expected += (expected.empty() ? "" : "\n") + std::to_string(c.stored);
        CPPUNIT_ASSERT_EQUAL(expected, fixture_->query("select internalState from dbTask order by id"));

        // A stored value outside 1..5 (here 7, written by other means) loads as 4.
        fixture_->query("update dbTask set internalState = 7 where id = 1");
        Transaction tx(repository());
        for (size_t i = 0; i < std::size(cases); ++i) {
            SqliteTask task(repository().getDatabase(), static_cast<int64_t>(i + 1));
            // Row 1 was overwritten with 7, so it must load as 4 instead of the table's 0. The
            // other rows follow the table.
            CPPUNIT_ASSERT_EQUAL(i == 0 ? 4 : cases[i].loaded, load(&task, tx.ctx()).state);
        }
    }

    void testUnbind() {
        Transaction tx(repository());
        std::unique_ptr<PersistentDocumentI> document(repository().createDocument(tx.ctx(), "root"));
        std::unique_ptr<PersistentDocumentI> other(repository().createDocument(tx.ctx(), "root"));
        std::unique_ptr<PersistentTaskI> task(createTask(tx.ctx()));
        std::unique_ptr<PersistentTaskI> otherTask(createTask(tx.ctx()));
        CPPUNIT_ASSERT(!task->unbindDocument(tx.ctx(), document.get(), nullptr));  // not bound

        // A plain pointer, because a successful unbindDocument deletes the object. The refused
        // calls in between leave it alive, so it can be passed again.
        PersistentTaskDocumentI* binding = task->bindDocument(tx.ctx(), document.get(), true, true, "");
        CPPUNIT_ASSERT(binding);
        // Owned here until the end of the test, where release() hands it over so that it isn't
        // deleted twice.
        std::unique_ptr<PersistentTaskDocumentI> otherBinding(
            otherTask->bindDocument(tx.ctx(), other.get(), true, true, ""));
        CPPUNIT_ASSERT(!task->unbindDocument(tx.ctx(), nullptr, binding));
        // A document bound to another task is not this task's to unbind.
        CPPUNIT_ASSERT(!task->unbindDocument(tx.ctx(), other.get(), binding));
        // Both bindings are still there, so the refused calls changed no rows.
        CPPUNIT_ASSERT_EQUAL(std::string("1|1\n2|2"), boundRows(tx));

        CPPUNIT_ASSERT(task->unbindDocument(tx.ctx(), document.get(), binding));  // deletes the binding object
        CPPUNIT_ASSERT_EQUAL(std::string("2|2"), boundRows(tx));
        PersistentTaskI* found = nullptr;
        PersistentTaskDocumentI* foundBinding = nullptr;
        CPPUNIT_ASSERT(!document->getTask(tx.ctx(), &found, &foundBinding));
        // The binding object is already deleted, so null is passed; a second unbind finds nothing
        // to undo and answers false.
        CPPUNIT_ASSERT(!task->unbindDocument(tx.ctx(), document.get(), nullptr));

        // Releasing a binding object never needs the document.
        CPPUNIT_ASSERT(otherTask->releaseTaskDocument(nullptr, otherBinding.release()));
        CPPUNIT_ASSERT(otherTask->releaseTaskDocument(nullptr, nullptr));
    }

    // A binding is one to one: neither a bound task nor a bound document accepts another. Every
    // refusal is followed by a check that only the first binding was stored.
    void testBindRefusesASecondBinding() {
        Transaction tx(repository());
        std::unique_ptr<PersistentDocumentI> document(repository().createDocument(tx.ctx(), "root"));
        std::unique_ptr<PersistentDocumentI> other(repository().createDocument(tx.ctx(), "root"));
        std::unique_ptr<PersistentTaskI> task(createTask(tx.ctx()));
        std::unique_ptr<PersistentTaskI> otherTask(createTask(tx.ctx()));
        std::unique_ptr<PersistentTaskDocumentI> binding(task->bindDocument(tx.ctx(), document.get(), true, true, ""));
        CPPUNIT_ASSERT(binding);
        CPPUNIT_ASSERT(!task->bindDocument(tx.ctx(), other.get(), true, true, ""));          // task bound already
        CPPUNIT_ASSERT(!otherTask->bindDocument(tx.ctx(), document.get(), true, true, ""));  // document bound already
        CPPUNIT_ASSERT(!otherTask->bindDocument(tx.ctx(), nullptr, true, true, ""));
        CPPUNIT_ASSERT_EQUAL(std::string("1|1"), boundRows(tx));
    }

    // Removing a bound task without unbinding it first must not leave the document naming a binding that is gone.
    void testRemovingABoundTaskLeavesNoDanglingLink() {
        {
            Transaction tx(repository());
            std::unique_ptr<PersistentDocumentI> document(repository().createDocument(tx.ctx(), "root"));
            // A plain pointer, because removeTask takes the object over when it succeeds.
            PersistentTaskI* task = createTask(tx.ctx());
            std::unique_ptr<PersistentTaskDocumentI> binding(
                task->bindDocument(tx.ctx(), document.get(), true, true, ""));
            CPPUNIT_ASSERT(repository().removeTask(tx.ctx(), task));
        }
        // Reads as no tasks, no bindings, and document 1 still present with an empty documentTask.
        CPPUNIT_ASSERT_EQUAL(std::string("0|0|1|"),
                             fixture_->query("select (select count(*) from dbTask), (select count(*) from "
                                             "dbTaskDocument), id, documentTask from dbDocument"));
        fixture_->reopen();
        Transaction tx(repository());
        auto documents = fixture_->visitAll(tx.ctx());
        PersistentTaskI* task = nullptr;
        PersistentTaskDocumentI* binding = nullptr;
        CPPUNIT_ASSERT(!documents[0]->getTask(tx.ctx(), &task, &binding));
    }

    void testRemovedRows() {
        Transaction tx(repository());
        std::unique_ptr<PersistentDocumentI> document(repository().createDocument(tx.ctx(), "root"));
        PersistentTaskI* task = createTask(tx.ctx());
        // A second object for row 1, the row of the task just created. It outlives that row and
        // shows how an object behaves once its row is gone.
        SqliteTask* twin = new SqliteTask(repository().getDatabase(), 1);
        CPPUNIT_ASSERT(!repository().removeTask(tx.ctx(), nullptr));
        CPPUNIT_ASSERT(repository().removeTask(tx.ctx(), task));
        // The row is gone: removal answers false and keeps the object; so do the row operations.
        CPPUNIT_ASSERT(!repository().removeTask(tx.ctx(), twin));
        CPPUNIT_ASSERT(!twin->update(tx.ctx(), "", "", "", 0, "", "", "", false));
        std::string s;
        int state = -1;
        bool flag = false;
        std::list<TaskAction> actions;
        CPPUNIT_ASSERT(!twin->load(tx.ctx(), s, s, s, state, s, s, s, flag, actions));
        // A failed load leaves the caller's state as it was.
        CPPUNIT_ASSERT_EQUAL(-1, state);
        CPPUNIT_ASSERT(!twin->bindDocument(tx.ctx(), document.get(), true, true, ""));
        // No binding was ever stored in this test, so this object names a row that doesn't exist.
        SqliteTaskDocument binding(repository().getDatabase(), 1);
        bool allowDelete = false;
        CPPUNIT_ASSERT(!binding.load(tx.ctx(), allowDelete, allowDelete, s));
        CPPUNIT_ASSERT(!binding.update(tx.ctx(), true, true, ""));
        // The refused removal left twin with the caller, so it still has to be released; that
        // succeeds without a row.
        CPPUNIT_ASSERT(repository().releaseTask(twin));
        CPPUNIT_ASSERT(repository().releaseTask(nullptr));
    }

private:
    // Asked from the fixture on each use, because a reopen replaces the repository and a kept
    // reference would go stale.
    SqliteRepository& repository() { return fixture_->repository(); }

    // The text fields all differ, so values stored in the wrong column show up in a comparison.
    // The caller owns the returned task.
    PersistentTaskI* createTask(PersistentTransactionContextI* ctx) {
        return repository().createTask(ctx, "ID", "NAME", "DESCRIPTION", 0, "PRIORITY", "CREATIONDATE",
                                       "EXPIRATIONDATE", true, kActions);
    }

    // Throws when the document has no binding, so callers can use both pointers unchecked.
    // Ownership of both objects passes to the caller.
    std::pair<std::unique_ptr<PersistentTaskI>, std::unique_ptr<PersistentTaskDocumentI>> bindingOf(
        PersistentDocumentI* document, PersistentTransactionContextI* ctx) {
        PersistentTaskI* task = nullptr;
        PersistentTaskDocumentI* binding = nullptr;
        if (!document->getTask(ctx, &task, &binding)) throw std::runtime_error("document is not bound");
        return {std::unique_ptr<PersistentTaskI>(task), std::unique_ptr<PersistentTaskDocumentI>(binding)};
    }

    // "document|task" for every binding, committed first so another connection sees it.
    std::string boundRows(Transaction& tx) {
        // This ends the current transaction, and restart begins another one, so callers must fetch
        // tx.ctx() again afterwards instead of keeping an earlier context.
        tx.commit();
        // A row appears only when all four links agree: document to binding, task to binding, and
        // binding back to each. A half-made or half-removed binding therefore goes missing from
        // the result.
        const std::string rows = fixture_->query(
            "select d.id, t.id from dbDocument d join dbTaskDocument b on b.id = d.documentTask "
            "join dbTask t on t.documentTask = b.id and b.task = t.id and b.document = d.id order by d.id");
        tx.restart();
        return rows;
    }

    std::unique_ptr<RepositoryFixture> fixture_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(TaskTest);

