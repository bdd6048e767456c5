// The core's failure paths on the SQLite store, whose content files do not roll back with the database: an
// exception inside a lock, a commit that fails after removals and reverts, and pages made in a transaction that
// never committed.
#include <cppunit/extensions/HelperMacros.h>

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "OpenedRepository.h"
#include "Page.h"
#include "RepositoryHarness.h"
#include "SqliteError.h"
#include "SqliteRepository.h"
#include "SqliteStatement.h"
#include "SqliteUndo.h"
#include "TempDir.h"
#include "qmdisk.h"

using coretest::readContent;
using coretest::valueOf;
using coretest::writeContent;

namespace {

// A DocumentRepository over a SQLite repository in a scratch folder, opened and closed as every user does.
class SqliteHarness {
public:
    // Opens at once, so a test holds a usable repository as soon as the harness is built.
    SqliteHarness() : folder_(temp_.path() + "/repository") { open(); }

    // Turns an exception from opening into a test failure that carries its message, so a
    // repository that does not open is reported as such and not as a stray exception.
    void open() {
        try {
            opened_ = std::make_unique<coreselfcheck::OpenedRepository>(folder_);
        } catch (const std::exception& e) {
            CPPUNIT_FAIL(e.what());
        }
    }
    // Does nothing when no repository is held. After it repo() and database() have nothing to
    // point to, and documents and pages fetched earlier must not be used. The tests end the scope
    // of every lock before they come here through reopen().
    void close() {
        if (opened_) opened_->close();
        opened_.reset();
    }
    void reopen() {
        close();
        open();
    }

    // Valid while the repository is open; the pointer must be fetched again after a reopen.
    DocumentRepository* repo() const { return &opened_->repository(); }
    SqliteDatabase& database() { return opened_->database(); }
    // Runs one statement on the repository's own connection, inside its open transaction.
    void sql(const char* statement) { SqliteStatement(database(), statement).run(); }
    // The commit of the transaction now open will fail: a link that names no document, checked at commit.
    void failTheCommit() {
        // Puts foreign key checks off until the commit, so the insert below is accepted and the
        // test body runs on. SQLite drops this setting at the end of the transaction, so it has to
        // be set in each one that is meant to fail.
        sql("PRAGMA defer_foreign_keys = ON");
        // The row itself is stored without complaint; the violation shows when the lock ends and
        // its transaction tries to commit. The tests call this last in their block, so the work
        // before it has been done in full by then.
        sql("INSERT INTO dbObject(id, document) VALUES(-1, -1)");
    }

    // Gives the iterator back before returning; the document stays usable without it.
    Document* firstDocument(DocumentRepositoryTransaction* tx) {
        DocumentIterator* it = repo()->getDocumentIterator(tx);
        Document* first = it->next();
        repo()->releaseDocumentIterator(tx, it);
        return first;
    }

private:
    // Declared first because folder_ is built from its path, and destroyed last, so the repository
    // in opened_ is gone before the scratch folder is.
    zeltrova_test::TempDir temp_;
    std::string folder_;
    std::unique_ptr<coreselfcheck::OpenedRepository> opened_;
};

// Passes a missing document on as a missing page, so a test can assert on one pointer and report
// the loss instead of crashing on it.
Page* firstPage(Document* document, DocumentRepositoryTransaction* tx) {
    return document ? document->createPageIterator(tx)->next() : nullptr;
}

// Answers a marker text for a missing view, so a comparison with the expected bytes fails with a
// readable difference and no null view is read.
std::string viewContent(Page* page, DocumentRepositoryTransaction* tx, const char* name) {
    ReferencedPtr<PageView> view;
    if (!page->getPageView(tx, name, view.getAssigmentAddress())) return "<no view>";
    return readContent(tx, *view);
}

// An authorizer that refuses reading the snapshots of stored objects.
int refuseReadingSnapshots(void*, int action, const char* table, const char* column, const char*, const char*) {
    // SQLite asks while it prepares a statement and passes the table and column for a read. Other
    // actions may leave these arguments null, and building a std::string from null is undefined,
    // hence the checks before the comparison.
    const bool snapshots = action == SQLITE_READ && table && column && std::string(table) == "dbObject" &&
                           std::string(column) == "snapshots";
    // SQLITE_DENY makes the preparation of the whole statement fail. SQLITE_IGNORE would let it
    // run with NULL in place of the column, which would be no failure at all.
    return snapshots ? SQLITE_DENY : SQLITE_OK;
}

// Replaces a page's content; false when any step says it failed.
bool replaceContent(DocumentRepositoryTransaction* tx, Page& page, const std::string& bytes) {
    // The steps are chained, so a refused writer is not written to, and a close that fails counts
    // as a failed replacement too. The plain answer lets the read-only test tell a refusal from a
    // success.
    ReferencedPtr<DataWriterI> writer;
    return page.getDataWriter(tx, writer.getAssigmentAddress()) &&
           writer->write(bytes.data(), static_cast<uint32_t>(bytes.size())) && writer->close();
}

// Creates the view only if the page has none of that name, so the same call serves for the first
// write and for replacing the bytes later.
void writeView(Page* page, DocumentRepositoryTransaction* tx, const char* name, const std::string& bytes) {
    ReferencedPtr<PageView> view;
    if (!page->getPageView(tx, name, view.getAssigmentAddress())) {
        CPPUNIT_ASSERT(page->createPageView(tx, name, view.getAssigmentAddress()));
    }
    writeContent(tx, *view, bytes);
}

}  // namespace

class SqliteFailureTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(SqliteFailureTest);
    // A test method runs only if it is listed here. Each one builds its own SqliteHarness, so a
    // repository left read-only by one test cannot disturb the next.
    CPPUNIT_TEST(documentLeftByAnExceptionKeepsItsOwnRow);
    CPPUNIT_TEST(failedCommitTurnsTheRepositoryReadOnly);
    CPPUNIT_TEST(interruptedRemovalsAndRevertsKeepEveryFile);
    CPPUNIT_TEST(pageOfAFailedTransactionLeavesNoBytes);
    CPPUNIT_TEST(cleanUpThatFailsAfterTheCommitIsNoFailedCommit);
    CPPUNIT_TEST_SUITE_END();

public:
    // The store throws inside a lock (a trigger refuses the value): the ids handed out there stay used, so the
    // document left in memory never addresses a later document's row.
    void documentLeftByAnExceptionKeepsItsOwnRow() {
        SqliteHarness h;
        {
            DocumentRepositoryLock lock(h.repo(), 1);
            // Created under a lock of its own, before the one that fails, so it is in place for
            // the rest of the test. It fires on updates alone and only for a value that contains
            // BOOM, so creating documents and storing "changed" later get through.
            h.sql("CREATE TRIGGER refuse BEFORE UPDATE ON dbDocument WHEN instr(NEW.attributes, 'BOOM') > 0 "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }
        // Declared outside the try because the object is used again after the exception has ended
        // the lock it was created under.
        Document* leftover = nullptr;
        try {
            // The lock lives inside the try, so unwinding has already destroyed it when the
            // handler runs and the next block can take a new one.
            DocumentRepositoryLock lock(h.repo(), 1);
            leftover = h.repo()->createDocument(lock.getContext(), "root", {{"TEST", "leftover"}});
            CPPUNIT_ASSERT(leftover);
            leftover->setAttribute(lock.getContext(), "TEST", "BOOM");
            leftover->storeAttributes(lock.getContext());
            // Throws CppUnit's own exception, which the handler below does not catch, so a trigger
            // that let the value through fails the test.
            CPPUNIT_FAIL("the trigger did not refuse");
        } catch (const SqliteException&) {
        }
        {
            DocumentRepositoryLock lock(h.repo(), 1);
            // If the id of the leftover document were free again, this document would be given it
            // and both would address one row.
            CPPUNIT_ASSERT(h.repo()->createDocument(lock.getContext(), "root", {{"TEST", "later"}}));
        }
        {
            DocumentRepositoryLock lock(h.repo(), 1);
            // With a shared row, storing "changed" would overwrite "later" and the removal would
            // delete it. The checks after the reopen, one document whose value is "later", would
            // then fail.
            leftover->setAttribute(lock.getContext(), "TEST", "changed");
            CPPUNIT_ASSERT(leftover->storeAttributes(lock.getContext()));
            CPPUNIT_ASSERT(h.repo()->removeDocument(lock.getContext(), leftover));
        }
        // Drops the objects held in memory, so the values checked below are read from the
        // database.
        h.reopen();
        DocumentRepositoryLock lock(h.repo(), 1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), coretest::countDocuments(*h.repo(), lock.getContext()));
        CPPUNIT_ASSERT_EQUAL(std::string("later"), valueOf(*h.firstDocument(lock.getContext()), "TEST"));
    }

    // A commit that fails in the lock's destructor: from then on every write is refused to its caller (false, null or
    // an exception), nothing more is stored, rows or files, and a reopen shows the store's truth.
    void failedCommitTurnsTheRepositoryReadOnly() {
        SqliteHarness h;
        {
            // This transaction commits, so it sets the state that must still be there at the end:
            // one document with one page.
            DocumentRepositoryLock lock(h.repo(), 1);
            Document* kept = h.repo()->createDocument(lock.getContext(), "root", {{"TEST", "kept"}});
            writeContent(lock.getContext(), *kept->createPage(lock.getContext(), {}), "kept content");
        }
        {
            // Creating the document succeeds; it is the end of this block that fails, when the
            // lock commits.
            DocumentRepositoryLock lock(h.repo(), 1);
            CPPUNIT_ASSERT(h.repo()->createDocument(lock.getContext(), "root", {{"TEST", "lost"}}));
            h.failTheCommit();
        }
        // Each answers whether the call said that it had done its work.
        using Write = std::function<bool(DocumentRepositoryTransaction*, Document*)>;
        // Every entry turns its call's own kind of answer, a pointer or a bool, into one bool, so
        // the loop can judge them alike.
        const std::pair<const char*, Write> writes[] = {
            {"createDocument", [&h](auto* tx, Document*) { return h.repo()->createDocument(tx, "root", {}) != nullptr; }},
            {"createPage", [](auto* tx, Document* kept) { return kept->createPage(tx, {}) != nullptr; }},
            {"writeContent", [](auto* tx, Document* kept) { return replaceContent(tx, *firstPage(kept, tx), "new"); }},
            {"storeAttributes",
             [](auto* tx, Document* kept) {
                 // Its own answer is not looked at: what counts is whether storing the value
                 // claims success. After the reopen the attribute must read "kept" and not
                 // "changed".
                 kept->setAttribute(tx, "TEST", "changed");
                 return kept->storeAttributes(tx);
             }},
            {"removeAllPages", [](auto* tx, Document* kept) { return kept->removeAllPages(tx, true); }},
            {"removeDocument", [&h](auto* tx, Document* kept) { return h.repo()->removeDocument(tx, kept); }},
        };
        // Every write gets a new lock, so each is tried in a transaction of its own and not in one
        // already spoiled by the refusal before it.
        for (const auto& [name, write] : writes) {
            // Starts as false, so a call that ends in an exception counts as a refusal.
            bool said = false;
            try {
                DocumentRepositoryLock lock(h.repo(), 1);
                said = write(lock.getContext(), h.firstDocument(lock.getContext()));
            } catch (const std::exception&) {
            }
            // Stands outside the try on purpose: CppUnit's assertion exception derives from
            // std::exception, so the handler above would swallow a failure raised in there.
            CPPUNIT_ASSERT_MESSAGE(std::string(name) + " answered success in a read-only repository", !said);
        }
        h.reopen();
        DocumentRepositoryLock lock(h.repo(), 1);
        // One document means that "lost" was not stored, that the refused creation added nothing
        // and that the refused removal took nothing away.
        CPPUNIT_ASSERT_EQUAL(size_t(1), coretest::countDocuments(*h.repo(), lock.getContext()));
        Document* kept = h.firstDocument(lock.getContext());
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), valueOf(*kept, "TEST"));
        CPPUNIT_ASSERT_EQUAL(std::string("kept content"),
                             readContent(lock.getContext(), *firstPage(kept, lock.getContext())));
        // The read-only state ends with the reopen: the repository accepts new documents again.
        CPPUNIT_ASSERT(h.repo()->createDocument(lock.getContext(), "root", {}) != nullptr);
    }

    // Each operation's commit fails: the page still has everything it had and can still do what it could.
    void interruptedRemovalsAndRevertsKeepEveryFile() {
        // Each case asserts that its operation succeeds, so the failing commit is the sole thing
        // that goes wrong. All take the same four arguments and leave those they don't need
        // unnamed.
        const struct {
            const char* name;
            std::function<void(DocumentRepository*, Document*, Page*, DocumentRepositoryTransaction*)> work;
        } cases[] = {
            {"removePage", [](DocumentRepository*, Document* d, Page* p,
                              DocumentRepositoryTransaction* tx) { CPPUNIT_ASSERT(d->removePage(tx, p)); }},
            {"removeDocument", [](DocumentRepository* r, Document* d, Page*,
                                  DocumentRepositoryTransaction* tx) { CPPUNIT_ASSERT(r->removeDocument(tx, d)); }},
            {"revert", [](DocumentRepository*, Document*, Page* p,
                          DocumentRepositoryTransaction* tx) { CPPUNIT_ASSERT(p->revert(tx)); }},
            {"removePageView", [](DocumentRepository*, Document*, Page* p, DocumentRepositoryTransaction* tx) {
                 CPPUNIT_ASSERT(p->removePageView(tx, "Thumbnail"));
             }},
        };
        for (const auto& c : cases) {
            // A new repository for each case, since the failed commit and the revert at the end
            // change what the next case would start from.
            SqliteHarness h;
            {
                DocumentRepositoryLock lock(h.repo(), 1);
                DocumentRepositoryTransaction* tx = lock.getContext();
                Document* doc = h.repo()->createDocument(tx, "root", {});
                Page* page = doc->createPage(tx, {{"extension", ".jpeg"}});
                writeContent(tx, *page, "ahoj");
                writeView(page, tx, "Thumbnail", "thumb-1");
                // The snapshot has to be taken between the two sets of writes. It holds .jpeg,
                // "ahoj" and "thumb-1", while the page goes on to .tif, "cau" and "thumb-2", so
                // each check below can tell which of the two states it sees.
                CPPUNIT_ASSERT(page->createSnapshot(tx));
                page->setAttribute(tx, "extension", ".tif");
                CPPUNIT_ASSERT(page->storeAttributes(tx));
                writeContent(tx, *page, "cau");
                writeView(page, tx, "Thumbnail", "thumb-2");
            }
            {
                // A second lock, so that the page with its snapshot is already committed and the
                // failure can undo nothing but the operation under test.
                DocumentRepositoryLock lock(h.repo(), 1);
                Document* doc = h.firstDocument(lock.getContext());
                c.work(h.repo(), doc, firstPage(doc, lock.getContext()), lock.getContext());
                h.failTheCommit();
            }
            h.reopen();
            DocumentRepositoryLock lock(h.repo(), 1);
            DocumentRepositoryTransaction* tx = lock.getContext();
            Page* page = firstPage(h.firstDocument(tx), tx);
            CPPUNIT_ASSERT_MESSAGE(c.name, page);
            // First the current state, which the operation was about to remove or replace. In the
            // "revert" case this shows that the first revert has been undone: .tif and "cau" are
            // back, not .jpeg and "ahoj".
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(".tif"), valueOf(*page, "extension"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string("cau"), readContent(tx, *page));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string("thumb-2"), viewContent(page, tx, "Thumbnail"));
            // Then the older state: a revert that works shows that the files of the snapshot
            // survived as well as the current ones.
            CPPUNIT_ASSERT_MESSAGE(c.name, page->canRevert(tx));
            CPPUNIT_ASSERT_MESSAGE(c.name, page->revert(tx));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(".jpeg"), valueOf(*page, "extension"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string("ahoj"), readContent(tx, *page));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string("thumb-1"), viewContent(page, tx, "Thumbnail"));
        }
    }

    // A page whose transaction never committed leaves no bytes that a later page (which gets its id again)
    // could show.
    void pageOfAFailedTransactionLeavesNoBytes() {
        SqliteHarness h;
        {
            DocumentRepositoryLock lock(h.repo(), 1);
            DocumentRepositoryTransaction* tx = lock.getContext();
            Page* page = h.repo()->createDocument(tx, "root", {})->createPage(tx, {});
            // Content, a view and a snapshot are three different things that could leave something
            // behind; the checks after the reopen look for each of them.
            writeContent(tx, *page, "SECRET OF A ROLLED BACK PAGE");
            writeView(page, tx, "Thumbnail", "SECRET VIEW");
            CPPUNIT_ASSERT(page->createSnapshot(tx));
            h.failTheCommit();
        }
        h.reopen();
        DocumentRepositoryLock lock(h.repo(), 1);
        DocumentRepositoryTransaction* tx = lock.getContext();
        // Created in the same way as the lost page, and nothing is written to it, so whatever can
        // be read from it must be a leftover.
        Page* page = h.repo()->createDocument(tx, "root", {})->createPage(tx, {});
        ReferencedPtr<DataReaderI> reader;
        CPPUNIT_ASSERT(!page->getDataReader(tx, reader.getAssigmentAddress()));
        ReferencedPtr<PageView> view;
        // The view has to be created before it can be asked for bytes. A new view without a writer
        // must have none, even under the name that the lost page used.
        CPPUNIT_ASSERT(page->createPageView(tx, "Thumbnail", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(!view->getDataReader(tx, reader.getAssigmentAddress()));
        CPPUNIT_ASSERT(!page->canRevert(tx));
    }

    // The clean-up after a durable commit fails (here the database refuses to read the rows it needs): the commit
    // has succeeded all the same, so the repository stores on, and the next open finishes the clean-up.
    void cleanUpThatFailsAfterTheCommitIsNoFailedCommit() {
        SqliteHarness h;
        {
            DocumentRepositoryLock lock(h.repo(), 1);
            Page* page = h.repo()->createDocument(lock.getContext(), "root", {})->createPage(lock.getContext(), {});
            writeContent(lock.getContext(), *page, "first");
        }
        // The authorizer belongs to a connection, so it has to be set on the one the repository
        // itself works with.
        sqlite3* db = h.database().handle();
        {
            DocumentRepositoryLock lock(h.repo(), 1);
            // Replaces content that is already committed, so this commit has an earlier version
            // behind it.
            writeContent(lock.getContext(), *firstPage(h.firstDocument(lock.getContext()), lock.getContext()),
                         "second");
            // Set after the write, so the write itself is not hindered and the refusal is in force
            // while the lock is released.
            sqlite3_set_authorizer(db, refuseReadingSnapshots, nullptr);
            // Released by hand and not by the end of the block, so an exception from the release
            // would reach the assertion.
            CPPUNIT_ASSERT_NO_THROW(lock.release());
        }
        // Lifted at once, because later reads of stored objects would be refused too.
        sqlite3_set_authorizer(db, nullptr, nullptr);
        // Tells this case apart from a commit that fails, after which writes are refused until a
        // reopen.
        CPPUNIT_ASSERT(!h.repo()->isReadOnly());
        {
            DocumentRepositoryLock lock(h.repo(), 1);
            CPPUNIT_ASSERT(h.repo()->createDocument(lock.getContext(), "root", {{"TEST", "later"}}) != nullptr);
        }
        // The connection behind db is closed here, so db must not be used below.
        h.reopen();
        DocumentRepositoryLock lock(h.repo(), 1);
        // The document from the first block and "later", stored after the clean-up had failed.
        CPPUNIT_ASSERT_EQUAL(size_t(2), coretest::countDocuments(*h.repo(), lock.getContext()));
        Page* page = firstPage(h.firstDocument(lock.getContext()), lock.getContext());
        CPPUNIT_ASSERT_EQUAL(std::string("second"), readContent(lock.getContext(), *page));
        std::vector<std::string> undo;
        // The answer of the call is checked apart from the list: the list starts empty, so on its
        // own it would not show that the notes were looked up.
        CPPUNIT_ASSERT(UndoNote::pending(h.database().getFileRepository(), undo));
        CPPUNIT_ASSERT(undo.empty());
    }
};

// Adds the suite to CppUnit's registry; without it the tests would compile but a runner that uses
// the registry would not find them.
CPPUNIT_TEST_SUITE_REGISTRATION(SqliteFailureTest);
