// Opening repository folders, the id counters, transactions, the walk over stored documents and the iterator.
#include <cppunit/extensions/HelperMacros.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "FaultInjectionEnv.h"
#include "Process.h"
#include "RepositoryFixture.h"
#include "SqliteDocument.h"
#include "SqliteError.h"
#include "SqliteFileRepository.h"
#include "SqliteObject.h"
#include "SqliteStatement.h"
#include "SqliteUndo.h"
#include "TempDir.h"
#include "qmdisk.h"

using namespace sqlite_test;
using zeltrova_test::FaultInjectionEnv;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// The cast is to a reference, so a document of another class ends the test with std::bad_cast
// instead of giving a null pointer.
int64_t idOf(PersistentDocumentI* document) { return dynamic_cast<SqliteDocument&>(*document).getId(); }

// Counts the changing file operations: files made (by folder), file syncs, links, removals, renames and folder
// syncs (by folder). Syncs may come from several threads at once.
class CountingEnv : public qmdisk::EnvWrapper {
public:
    // Forwards to the real file system, so the operations take place as well as being counted.
    CountingEnv() : EnvWrapper(qmdisk::Env::Default()) {}

    // Counted before the call, so a failed attempt counts too. The key is the folder part of the
    // path: "/r/data/undo/transaction" counts as "file in /r/data/undo".
    std::unique_ptr<qmdisk::WritableFile> newWritableFile(const std::string& path, unsigned mode) override {
        count("file in " + path.substr(0, path.find_last_of('/')));
        return wrap(EnvWrapper::newWritableFile(path, mode));
    }
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) override {
        count("file in " + dir);
        return wrap(EnvWrapper::newTempFile(dir, prefix, suffix, path));
    }
    bool linkFile(const std::string& from, const std::string& to) override {
        count("link");
        return EnvWrapper::linkFile(from, to);
    }
    bool removeFile(const std::string& path) override {
        count("removal");
        return EnvWrapper::removeFile(path);
    }
    bool renameFile(const std::string& from, const std::string& to) override {
        count("rename");
        return EnvWrapper::renameFile(from, to);
    }
    bool syncDir(const std::string& dir) override {
        count("folder sync " + dir);
        return EnvWrapper::syncDir(dir);
    }

    // The first count of a key creates its entry at 0 and raises it to 1. Reading counts["..."] in
    // a test creates an entry of 0 as well, which matters wherever counts.empty() is checked.
    void count(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts[what];
    }
    // Read once no operation runs.
    std::map<std::string, int> counts;

private:
    // Stands around each file made through CountingEnv, because a sync is called on the file and
    // not on the Env. Appending and closing pass through uncounted.
    class File : public qmdisk::WritableFile {
    public:
        File(std::unique_ptr<qmdisk::WritableFile> file, CountingEnv* env) : file_(std::move(file)), env_(env) {}
        bool append(std::string_view data) override { return file_->append(data); }
        bool sync() override {
            env_->count("file sync");
            return file_->sync();
        }
        bool close() override { return file_->close(); }

    private:
        std::unique_ptr<qmdisk::WritableFile> file_;
        CountingEnv* env_;
    };
    // Guards counts while operations run. Tests read the map without it, so they must do so only
    // after a transaction has ended.
    std::mutex mutex_;
    std::unique_ptr<qmdisk::WritableFile> wrap(std::unique_ptr<qmdisk::WritableFile> file) {
        // A file that could not be made stays null, so the caller still sees the failure instead
        // of a wrapper around nothing.
        if (!file) return nullptr;
        return std::make_unique<File>(std::move(file), this);
    }
};

// A copy of this process opens the repository, writes content to object 1 in a transaction and ends, as a kill
// would, before the commit.
void crashWhileRewriting(const std::string& folder, const std::string& content) {
    // The caller must have closed its own repository first, since a folder has one owner at a time
    // and the copy could not open it otherwise.
    qmbase::Process copy;
    ZeltrovaException ex;
    CPPUNIT_ASSERT_MESSAGE(ex.format(), copy.startCopy(
                                            [&] {
                                                SqliteRepositoryFactory factory(qmdisk::Env::Default());
                                                ZeltrovaException error;
                                                PersistentRepositoryI* repository = factory.create(folder, error);
                                                if (!repository) return 1;
                                                // This context is neither committed nor rolled back,
                                                // so the undo folder keeps the note and the second
                                                // name of the old file for the next open to deal
                                                // with.
                                                PersistentTransactionContextI* ctx = repository->beginTransaction(true);
                                                // Made directly from the id, without a walk over the
                                                // documents. Id 1 is the first object of a fresh
                                                // repository, so the caller must have created and
                                                // committed one.
                                                SqliteObject object(
                                                    dynamic_cast<SqliteRepository&>(*repository).getDatabase(), 1);
                                                // A repository that did not open and content that
                                                // was not written both end with code 1, which the
                                                // exit code check below turns into a test failure.
                                                return writeContent(&object, ctx, content) ? 0 : 1;
                                            },
                                            ex));
    // Exited means the copy returned from its function; a copy that crashed for real must not pass
    // for the staged crash.
    CPPUNIT_ASSERT(copy.wait(qmbase::Process::kInfinite) == qmbase::Process::WaitResult::Exited);
    CPPUNIT_ASSERT_EQUAL(0, copy.exitCode());
}

// A repository that no SqliteRepositoryFactory made, with answers that do nothing. It gives
// testFactoryDestroysOnlyItsOwn a valid pointer that the factory must still refuse.
class ForeignRepository : public PersistentRepositoryI {
public:
    PersistentDocumentI* createDocument(PersistentTransactionContextI*, const std::string&) override { return nullptr; }
    bool removeTask(PersistentTransactionContextI*, PersistentTaskI*) override { return false; }
    bool removeDocument(PersistentTransactionContextI*, PersistentDocumentI*) override { return false; }
    bool releaseTask(PersistentTaskI*) override { return true; }
    bool releaseDocument(PersistentDocumentI*) override { return true; }
    PersistentDocumentIteratorI* createDocumentIterator() override { return nullptr; }
    PersistentTaskI* createTask(PersistentTransactionContextI*, const std::string&, const std::string&,
                                const std::string&, int, const std::string&, const std::string&, const std::string&,
                                bool, const std::list<TaskAction>&) override {
        return nullptr;
    }
    bool visitDocuments(PersistentTransactionContextI*, PersistentDocumentVisitorI*) override { return false; }
    PersistentTransactionContextI* beginTransaction(bool) override { return nullptr; }
    void commitTransaction(PersistentTransactionContextI*) override {}
    void rollbackTransaction(PersistentTransactionContextI*) override {}
    void touchAutoIds() override {}
};

}  // namespace

// Every test builds the folders it needs itself, and the class has no fields, so the tests do not
// depend on their order. Leaving the scope of a Transaction commits it, which is why many tests
// put one in a block before they close the repository or query the database.
class DatabaseTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DatabaseTest);
    CPPUNIT_TEST(testNewFolderHoldsDbDataAndLock);
    CPPUNIT_TEST(testReopenRepairsATaskCounterOfZero);
    CPPUNIT_TEST(testFailedOpensReportInnermostFirst);
    CPPUNIT_TEST(testSecondOpenOfADatabaseIsRefused);
    CPPUNIT_TEST(testAFolderHasOneOwner);
    CPPUNIT_TEST(testRefusedSecondOpenKeepsTheDatabaseLocked);
    CPPUNIT_TEST(testContentWithoutADatabaseIsRefused);
    CPPUNIT_TEST(testRecoveryThatFailsKeepsEveryCopy);
    CPPUNIT_TEST(testFoldersThatCannotBeMadeRefuseTheOpen);
    CPPUNIT_TEST(testNotesOfThePreviousVersionAreFinished);
    CPPUNIT_TEST(testAReaderDelaysACommitButLosesNothing);
    CPPUNIT_TEST(testOpenEmptiesTheTemporaryFolder);
    CPPUNIT_TEST(testUndoCostsOneNotePerTransaction);
    CPPUNIT_TEST(testTenRepositoriesOpenAtOnce);
    CPPUNIT_TEST(testFactoryDestroysOnlyItsOwn);
    CPPUNIT_TEST(testThousandDocumentsComeBackInCreationOrder);
    CPPUNIT_TEST(testVisitorStopsTheWalk);
    CPPUNIT_TEST(testIdsAreNeverGivenTwice);
    CPPUNIT_TEST(testMissingCounterRowGivesNull);
    CPPUNIT_TEST(testCommitIsDurableAtOnce);
    CPPUNIT_TEST(testReadTransactionRefusesChanges);
    CPPUNIT_TEST(testFailedCommitIsRolledBackAndThrown);
    CPPUNIT_TEST(testRollbackDiscards);
    CPPUNIT_TEST(testClosingKeepsWorkOfAnOpenTransaction);
    CPPUNIT_TEST(testIteratorWalksByIdAndSeesNewDocuments);
    CPPUNIT_TEST(testTouchAutoIdsChangesNothing);
    CPPUNIT_TEST_SUITE_END();

public:
    void testNewFolderHoldsDbDataAndLock() {
        TempDir temp;
        // Three levels are missing, so the open has to make the parent folders too.
        const std::string folder = temp.file("not/yet/there");
        SqliteRepositoryFactory factory(qmdisk::Env::Default());
        ZeltrovaException error;
        PersistentRepositoryI* repository = factory.create(folder, error);
        CPPUNIT_ASSERT(repository);
        CPPUNIT_ASSERT(error.empty());
        CPPUNIT_ASSERT(factory.destroy(repository));
        // Listed after destroy, so this is what a closed repository leaves on disk. The vectors
        // are compared in order, and a leftover journal would show as an extra name.
        std::vector<std::string> names;
        qmdisk::Env::Default()->getChildren(folder, names);
        CPPUNIT_ASSERT(names == (std::vector<std::string>{"data", "db", "lock"}));

        RepositoryFixture fixture;
        fixture.close();
        // The counters hold the next id to give, not the last one given: a new repository has 1 in
        // each, and its first document gets id 1.
        CPPUNIT_ASSERT_EQUAL(std::string("1|1|1"), fixture.query("select * from dbAutoIds"));
        for (const char* table : {"dbAttribute", "dbObject", "dbDocument", "dbTask", "dbTaskDocument",
                                  "dbTaskAction"}) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(table, std::string("0"),
                                         fixture.query(std::string("select count(*) from ") + table));
        }
    }

    void testReopenRepairsATaskCounterOfZero() {
        RepositoryFixture fixture;
        fixture.close();
        // The document counter is set to 5 as a control: the open must raise the zero to 1 and
        // leave a counter in use alone, so 5|1|1 is expected.
        fixture.query("update dbAutoIds set documentId = 5, taskId = 0");
        fixture.reopen();
        // Closed before the query, so the repair is shown to be in the database file and not just
        // in the open repository.
        fixture.close();
        CPPUNIT_ASSERT_EQUAL(std::string("5|1|1"), fixture.query("select * from dbAutoIds"));
    }

    // The innermost cause comes first, and each caller adds its own message behind it. Whole lists
    // are compared, so a change of wording or a dropped level fails here.
    void testFailedOpensReportInnermostFirst() {
        TempDir temp;
        SqliteRepositoryFactory factory(qmdisk::Env::Default());
        {
            ZeltrovaException error;
            CPPUNIT_ASSERT(!factory.create("", error));
            CPPUNIT_ASSERT(error.messages() == (std::vector<std::string>{"Empty path", "Cannot open repository: "}));
        }
        {
            const std::string folder = temp.file("junk");
            qmdisk::createDirectories(qmdisk::Env::Default(), folder);
            // The file needs content without SQLite's header: an empty file would count as a new
            // database for SQLite and would not give this error.
            writeFile(temp.file("junk/db"), std::string(4096, 'j'));
            ZeltrovaException error;
            CPPUNIT_ASSERT(!factory.create(folder, error));
            const std::vector<std::string> expected{"file is not a database",
                                                    "Cannot open database.\nFile: " + folder + "/db",
                                                    "Cannot open database. File: " + folder + "/db",
                                                    "Cannot open repository: " + folder};
            CPPUNIT_ASSERT(error.messages() == expected);
            // The entries run parallel to the messages: the first was recorded where the database
            // was opened, the fourth where the repository was.
            CPPUNIT_ASSERT_EQUAL(std::string("SqliteDatabase.cpp"), error.entries()[0].file);
            CPPUNIT_ASSERT_EQUAL(std::string("SqliteRepository.cpp"), error.entries()[3].file);
        }
        {
            const std::string folder = temp.file("blocked");
            qmdisk::createDirectories(qmdisk::Env::Default(), folder);
            // A plain file takes the name of the content folder. No message about the database is
            // expected, only those of the file repository and of the factory's open.
            writeFile(temp.file("blocked/data"), "a file where the content folder belongs");
            ZeltrovaException error;
            CPPUNIT_ASSERT(!factory.create(folder, error));
            const std::vector<std::string> expected{"Cannot find directory: " + folder + "/data",
                                                    "Cannot initialize file repository. Path:" + folder,
                                                    "Cannot open repository: " + folder};
            CPPUNIT_ASSERT(error.messages() == expected);
        }
    }

    void testSecondOpenOfADatabaseIsRefused() {
        RepositoryFixture fixture;
        ZeltrovaException error;
        // Calls open on the database object that is open already. That differs from
        // testAFolderHasOneOwner, where a second repository object asks for the folder.
        CPPUNIT_ASSERT(!fixture.repository().getDatabase().open(fixture.dbPath(), error));
        CPPUNIT_ASSERT(error.messages() ==
                       std::vector<std::string>{"Database if already opened.\nFile: " + fixture.dbPath()});
    }

    // A second open of a folder, here in the same process, is refused while the first one is open.
    void testAFolderHasOneOwner() {
        RepositoryFixture fixture;
        SqliteRepositoryFactory factory(qmdisk::Env::Default());
        ZeltrovaException error;
        CPPUNIT_ASSERT(!factory.create(fixture.folder(), error));
        CPPUNIT_ASSERT(error.messages() == (std::vector<std::string>{"Repository is in use: " + fixture.folder(),
                                                                      "Cannot open repository: " + fixture.folder()}));
        fixture.close();
        // Cleared so that the message printed if the next open fails holds only that open's
        // reasons.
        error.clear();
        // Succeeds once the owner has closed, which also shows that the refused attempt left no
        // lock behind.
        PersistentRepositoryI* second = factory.create(fixture.folder(), error);
        CPPUNIT_ASSERT_MESSAGE(error.format(), second);
        CPPUNIT_ASSERT(factory.destroy(second));
    }

    // While the owner has a write transaction open, a refused second open in the same process leaves SQLite's locks
    // alone: an outside writer (the sqlite3 shell) is still refused, and nothing of it lands beside the transaction.
    void testRefusedSecondOpenKeepsTheDatabaseLocked() {
        // SQLite's locks on Linux belong to the process: closing any descriptor of the database
        // file drops all locks the process holds on it. A second open that reached the database
        // before being refused would therefore unlock it under the running transaction.
        RepositoryFixture fixture;
        {
            Transaction tx(fixture.repository());
            // Creating a document writes a row, so the transaction holds the write lock from here
            // on. The delete frees only the returned object; the row stays.
            delete fixture.repository().createDocument(tx.ctx(), "root");
            SqliteRepositoryFactory factory(qmdisk::Env::Default());
            ZeltrovaException error;
            CPPUNIT_ASSERT(!factory.create(fixture.folder(), error));
            TempDir temp;
            // The check needs another process, because file locks of this kind never conflict
            // within the process that holds them.
            qmbase::Process shell;
            shell.redirectStdout(temp.file("out"));
            shell.redirectStderr(temp.file("err"));
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(ex.format(), shell.start({"/usr/bin/sqlite3", fixture.dbPath(),
                                                             "INSERT INTO dbDocument(id, documentType) "
                                                             "VALUES(1000, 'outside')"},
                                                            ex));
            CPPUNIT_ASSERT(shell.wait(qmbase::Process::kInfinite) == qmbase::Process::WaitResult::Exited);
            const std::string err = zeltrova_test::readFile(temp.file("err"));
            // The exit code alone would not do: the shell could also fail for another reason, such
            // as a missing table, so the text of the lock error is checked too.
            CPPUNIT_ASSERT_MESSAGE(err, shell.exitCode() != 0);
            CPPUNIT_ASSERT_MESSAGE(err, err.find("database is locked") != std::string::npos);
            // The owner's transaction must still commit after both refusals.
            tx.commit();
        }
        // Row 1 alone means that the outside row with id 1000 did not get in.
        CPPUNIT_ASSERT_EQUAL(std::string("1|root"), fixture.query("select id, documentType from dbDocument"));
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), fixture.query("pragma integrity_check"));
    }

    // Content files without the database that lists them are never taken for an empty repository.
    void testContentWithoutADatabaseIsRefused() {
        // Covers both ways to lose a database. A missing file and one of zero length look alike to
        // SQLite, which would start a new database in either.
        for (bool deleted : {true, false}) {
            RepositoryFixture fixture;
            {
                Transaction tx(fixture.repository());
                std::unique_ptr<PersistentDocumentI> document(fixture.repository().createDocument(tx.ctx(), "root"));
                std::unique_ptr<PersistentObjectI> object(document->createObject(tx.ctx()));
                // A content file must exist for the refusal: a folder without content and without
                // a database is simply a new repository, as in testNewFolderHoldsDbDataAndLock.
                CPPUNIT_ASSERT(writeContent(object.get(), tx.ctx(), "precious"));
            }
            fixture.close();
            if (deleted) {
                CPPUNIT_ASSERT(qmdisk::deleteFile(qmdisk::Env::Default(), fixture.dbPath()));
            } else {
                writeFile(fixture.dbPath(), "");
            }
            // Taken after the database is gone and compared after the refused open, so a clean-up
            // that removed files no row lists would be noticed.
            const std::vector<std::string> files = fixture.dataFiles();
            SqliteRepositoryFactory factory(qmdisk::Env::Default());
            ZeltrovaException error;
            CPPUNIT_ASSERT(!factory.create(fixture.folder(), error));
            CPPUNIT_ASSERT(!error.empty());
            // The first message is the innermost reason; the factory's own line follows it.
            CPPUNIT_ASSERT_EQUAL(
                "The repository's database is missing or empty but its content folder holds files: " + fixture.folder(),
                error.messages()[0]);
            CPPUNIT_ASSERT(files == fixture.dataFiles());
        }
    }

    // An outside reader (a sqlite3 shell, say) holding a read transaction makes a commit wait, not fail.
    void testAReaderDelaysACommitButLosesNothing() {
        RepositoryFixture fixture;
        sqlite3* reader = nullptr;
        CPPUNIT_ASSERT_EQUAL(SQLITE_OK, sqlite3_open(fixture.dbPath().c_str(), &reader));
        // BEGIN alone takes no lock. The SELECT after it does, and the shared lock then stays
        // until the COMMIT in the thread below.
        CPPUNIT_ASSERT_EQUAL(SQLITE_OK, sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM dbDocument;", nullptr,
                                                     nullptr, nullptr));
        // Opening again reads only, so the reader does not stop it either.
        fixture.reopen();
        // Ends the read after 300 milliseconds, while the commit below is already waiting for the
        // lock.
        std::thread release([reader] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
        });
        // The result is kept and checked after the join. An exception that left this function
        // while the thread was still joinable would end the whole test program through
        // std::terminate.
        bool committed = false;
        try {
            Transaction tx(fixture.repository());
            delete fixture.repository().createDocument(tx.ctx(), "root");
            tx.commit();
            committed = true;
        } catch (const SqliteException&) {
        }
        release.join();
        // Closed only after the join, since the thread uses this connection.
        sqlite3_close(reader);
        CPPUNIT_ASSERT(committed);
        CPPUNIT_ASSERT_EQUAL(std::string("1"), fixture.query("select count(*) from dbDocument"));
    }

    // A crash in the middle of a transaction that rewrote a page: the next open must put the page's file back. When
    // that cannot be done (a link fails, the note cannot be read, a file cannot be removed) the open is refused with
    // the undo folder and the reason, and every copy stays, so that an open that can finish it later still does.
    void testRecoveryThatFailsKeepsEveryCopy() {
        // Each fault is a member function that arms one failing operation, so the same scenario
        // runs once for each step that recovery depends on.
        const struct {
            const char* name;
            void (FaultInjectionEnv::*arm)(int);
        } faults[] = {
            {"link", &FaultInjectionEnv::failLinkAt},
            {"read", &FaultInjectionEnv::failReadAt},
            {"removal", &FaultInjectionEnv::failRemoveAt},
        };
        for (const auto& fault : faults) {
            FaultInjectionEnv env;
            // The repository goes through the fault Env from the start, but no fault is armed
            // until the crash is staged, so the set-up runs undisturbed.
            RepositoryFixture fixture(&env);
            {
                Transaction tx(fixture.repository());
                std::unique_ptr<PersistentDocumentI> document(fixture.repository().createDocument(tx.ctx(), "root"));
                std::unique_ptr<PersistentObjectI> object(document->createObject(tx.ctx()));
                CPPUNIT_ASSERT(writeContent(object.get(), tx.ctx(), "committed"));
            }
            fixture.close();
            // The copy works with the default Env, so it cannot use up a fault meant for the
            // recovery.
            crashWhileRewriting(fixture.folder(), "never committed");
            (env.*fault.arm)(1);
            // The fault was armed with 1, so the first operation of its kind during this open
            // fails.
            SqliteRepositoryFactory factory(&env);
            ZeltrovaException error;
            CPPUNIT_ASSERT_MESSAGE(fault.name, !factory.create(fixture.folder(), error));
            // Shows that the open was refused because of the armed fault. A count of 0 would mean
            // that it failed for another reason and that the case tests nothing.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(fault.name, 1, env.injected());
            CPPUNIT_ASSERT_MESSAGE(error.format(),
                                   error.format().find(fixture.dataPath() + "/undo") != std::string::npos);
            std::vector<std::string> kept;
            // Listed through the default Env, so the fault Env plays no part in what is found.
            qmdisk::Env::Default()->getChildren(fixture.dataPath() + "/undo", kept);
            CPPUNIT_ASSERT_MESSAGE(fault.name, kept.size() >= 2);  // the note and the kept file

            // The fault has fired and does not come again, so this open, through the same Env, can
            // finish the recovery.
            fixture.reopen();
            Transaction tx(fixture.repository());
            SqliteObject object(fixture.repository().getDatabase(), 1);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(fault.name, std::string("committed"), contentOf(&object, tx.ctx()));
            // The vector still holds the names listed above. The check for empty below therefore
            // also needs pending to replace what it is given, not append to it.
            CPPUNIT_ASSERT(UndoNote::pending(fixture.repository().getDatabase().getFileRepository(), kept));
            CPPUNIT_ASSERT_MESSAGE(fault.name, kept.empty());
        }
    }

    // An undo folder that the previous version left after a crash (one note per object, "kept" or "new", a commit
    // token when it kept files) is finished as that version would have: before the commit the kept files come back
    // and a new object's files go; after it each object keeps what its row lists.
    void testNotesOfThePreviousVersionAreFinished() {
        // The same folder is built in both runs; only the commit token differs, and it alone
        // decides between going back and keeping the new content.
        for (bool committed : {false, true}) {
            RepositoryFixture fixture;
            {
                Transaction tx(fixture.repository());
                std::unique_ptr<PersistentDocumentI> document(fixture.repository().createDocument(tx.ctx(), "root"));
                std::unique_ptr<PersistentObjectI> object(document->createObject(tx.ctx()));
                CPPUNIT_ASSERT(writeContent(object.get(), tx.ctx(), "committed"));
            }
            fixture.close();
            const std::string data = fixture.dataPath();
            const std::string undo = data + "/undo/";
            // Object 1 was kept and rewritten, object 2 (never committed) got a file, then the process died.
            CPPUNIT_ASSERT(qmdisk::Env::Default()->linkFile(data + "/e/7/0000000000000001", undo + "0000000000000001"));
            writeFile(undo + "0000000000000001.@", "kept");
            // The new content is written under another name and renamed into place. Writing into
            // the old file would change the kept copy too, since both names belong to one file.
            writeFile(data + "/e/7/0000000000000001.new", "rewritten");
            CPPUNIT_ASSERT(qmdisk::Env::Default()->renameFile(data + "/e/7/0000000000000001.new",
                                                              data + "/e/7/0000000000000001"));
            // Belongs to object 1, but no row lists it, so it must go in both runs.
            writeFile(data + "/e/7/0000000000000001.v_Unlisted", "no row lists it");
            Zeltrova::pstring second;
            // Serves only to work out the path of object 2 while the repository is closed. It
            // works on the same folder and opens no database.
            SqliteFileRepository paths(qmdisk::Env::Default());
            ZeltrovaException ignored;
            CPPUNIT_ASSERT(paths.init(Zeltrova::pstring(fixture.folder()), Zeltrova::pstring("data"), ignored));
            CPPUNIT_ASSERT(paths.getFilePath(2, -1, second, true));
            writeFile(second, "never committed");
            writeFile(undo + "0000000000000002.@", "new");
            // The counter stands far below 9 here, so an open that took this number for the token
            // would roll back the committed run.
            writeFile(undo + "commit.new", "9");  // a token cut short never counts
            // The token is the object counter's own value. One object was made, so the counter
            // went from 1 to 2, and a token of 2 says that the commit took place.
            if (committed) writeFile(undo + "commit", fixture.query("select objectId from dbAutoIds"));

            fixture.reopen();
            Transaction tx(fixture.repository());
            SqliteObject object(fixture.repository().getDatabase(), 1);
            // With the token the renamed file stays; without it the second name goes back over it.
            CPPUNIT_ASSERT_EQUAL(std::string(committed ? "rewritten" : "committed"), contentOf(&object, tx.ctx()));
            // The same list in both runs: object 2 has no row either way, so its file goes even
            // when the transaction counts as committed.
            CPPUNIT_ASSERT(fixture.dataFiles() == std::vector<std::string>{"e/7/0000000000000001"});
            std::vector<std::string> left;
            CPPUNIT_ASSERT(UndoNote::pending(fixture.repository().getDatabase().getFileRepository(), left));
            CPPUNIT_ASSERT(left.empty());
        }
    }

    // The temporary and undo folders are needed before anything is written: an open that cannot make them fails.
    void testFoldersThatCannotBeMadeRefuseTheOpen() {
        for (const char* folder : {"tmp", "undo"}) {
            TempDir temp;
            const std::string repository = temp.file("repository");
            // The data folder itself is made beforehand, so that only the folder under test is in
            // the way.
            qmdisk::createDirectories(qmdisk::Env::Default(), repository + "/data");
            writeFile(repository + "/data/" + folder, "a file where the folder belongs");
            SqliteRepositoryFactory factory(qmdisk::Env::Default());
            ZeltrovaException error;
            CPPUNIT_ASSERT_MESSAGE(folder, !factory.create(repository, error));
            // The message must name the blocked folder, so that whoever runs the repository can
            // find it.
            CPPUNIT_ASSERT_MESSAGE(error.format(),
                                   error.format().find(repository + "/data/" + folder) != std::string::npos);
        }
    }

    // What writers that were killed left behind goes at the next open, without a walk over the store.
    void testOpenEmptiesTheTemporaryFolder() {
        RepositoryFixture fixture;
        const std::string leftover = fixture.dataPath() + "/tmp/.0000000000000001.abcdef.tmp";
        // Written while the repository is open, because opening is what empties the folder; a file
        // placed there before the first open would not test the reopen.
        writeFile(leftover, "half written");
        fixture.reopen();
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), leftover));
    }

    // What keeping pages for a rollback costs: one note per transaction, synced once (with its folder only when the
    // folder's names changed), emptied once settled, plus a second name per file of a changed page; pages made
    // without content cost no file operation at all.
    void testUndoCostsOneNotePerTransaction() {
        CountingEnv env;
        RepositoryFixture fixture(&env);
        // Declared outside the transaction blocks because the same objects are written again in
        // the second transaction.
        std::vector<std::unique_ptr<PersistentObjectI>> objects;
        std::unique_ptr<PersistentDocumentI> document;
        {
            Transaction tx(fixture.repository());
            document.reset(fixture.repository().createDocument(tx.ctx(), "root"));
            for (int i = 0; i < 3; ++i) {
                objects.emplace_back(document->createObject(tx.ctx()));
                // The first transaction gives the pages their files and the undo folder its note.
                // Its cost is not measured.
                CPPUNIT_ASSERT(writeContent(objects.back().get(), tx.ctx(), "first " + std::to_string(i)));
            }
        }
        const std::string undo = fixture.dataPath() + "/undo";
        // Cleared after the commit, so the counts that follow belong to the second transaction
        // alone.
        env.counts.clear();
        {
            Transaction tx(fixture.repository());
            // These pages have files already, so each needs a second name in the undo folder
            // before it is replaced: three pages, three links.
            for (auto& object : objects) CPPUNIT_ASSERT(writeContent(object.get(), tx.ctx(), "second"));
        }
        CPPUNIT_ASSERT_EQUAL(2, env.counts["file in " + undo]);  // the note, written and emptied
        CPPUNIT_ASSERT_EQUAL(4, env.counts["file sync"]);          // the note and the three contents
        CPPUNIT_ASSERT_EQUAL(3, env.counts["link"]);
        CPPUNIT_ASSERT_EQUAL(1, env.counts["folder sync " + undo]);  // the second names
        // Adds up the syncs of every folder, which shows folders synced beyond the expected ones,
        // whatever their names are.
        const auto folderSyncs = [&env] {
            int syncs = 0;
            for (const auto& [what, count] : env.counts) {
                // rfind with position 0 looks only at the start of the key, so this is a test for
                // the prefix.
                if (what.rfind("folder sync ", 0) == 0) syncs += count;
            }
            return syncs;
        };
        std::set<std::string> pageFolders;
        // The first three characters are the page's folder: "e/7/0000000000000001" gives "e/7". A
        // set is used because pages that share a folder need it synced only once.
        for (const std::string& file : fixture.dataFiles()) pageFolders.insert(file.substr(0, 3));
        // One sync for the undo folder and one for each page folder: pages in three folders give
        // 4, in two folders 3.
        CPPUNIT_ASSERT_EQUAL(static_cast<int>(1 + pageFolders.size()), folderSyncs());

        // New pages: the note's name is durable already, so the undo folder is not synced again.
        env.counts.clear();
        {
            Transaction tx(fixture.repository());
            // A new page has no old file to keep, so no link is made, and the names in the undo
            // folder stay as they are.
            std::unique_ptr<PersistentObjectI> page(document->createObject(tx.ctx()));
            CPPUNIT_ASSERT(writeContent(page.get(), tx.ctx(), "new"));
        }
        CPPUNIT_ASSERT_EQUAL(2, env.counts["file sync"]);  // the note and the content
        CPPUNIT_ASSERT_EQUAL(0, env.counts["folder sync " + undo]);

        // Also removes the entry of 0 that the last check created by reading its key; without this
        // the check for an empty map at the end would fail.
        env.counts.clear();
        {
            Transaction tx(fixture.repository());
            // 200 documents with three pages each make 600 pages that have attributes but no
            // content.
            for (int d = 0; d < 200; ++d) {
                std::unique_ptr<PersistentDocumentI> more(fixture.repository().createDocument(tx.ctx(), "root"));
                for (int p = 0; p < 3; ++p) {
                    std::unique_ptr<PersistentObjectI> page(more->createObject(tx.ctx()));
                    CPPUNIT_ASSERT(page->setAttributes(tx.ctx(), {{"extension", ".tif"}}));
                }
            }
        }
        // Empty means that not even a note was made: the transaction changed rows only, and
        // SQLite's own file work does not pass through this Env.
        CPPUNIT_ASSERT(env.counts.empty());
    }

    void testTenRepositoriesOpenAtOnce() {
        TempDir temp;
        // One factory owns all ten, so this also covers a factory with several open repositories.
        SqliteRepositoryFactory factory(qmdisk::Env::Default());
        std::vector<PersistentRepositoryI*> repositories;
        for (int i = 0; i < 10; ++i) {
            ZeltrovaException error;
            repositories.push_back(factory.create(temp.file("repositories/" + std::to_string(i)), error));
            CPPUNIT_ASSERT(repositories.back());
        }
        for (int i = 0; i < 10; ++i) {
            Transaction tx(*repositories[i]);
            // Repository i gets i + 1 documents, from 1 in the first to 10 in the last. The
            // numbers differ, so rows that landed in the wrong repository would show in the counts
            // below.
            for (int k = 0; k <= i; ++k) delete repositories[i]->createDocument(tx.ctx(), "root");
        }
        for (int i = 0; i < 10; ++i) {
            Transaction tx(*repositories[i]);
            CollectingVisitor visitor;
            CPPUNIT_ASSERT(repositories[i]->visitDocuments(tx.ctx(), &visitor));
            CPPUNIT_ASSERT_EQUAL(i + 1, visitor.calls);
        }
        // Each repository is still known to the factory after the others have been used and
        // destroyed.
        for (PersistentRepositoryI* repository : repositories) CPPUNIT_ASSERT(factory.destroy(repository));
    }

    void testFactoryDestroysOnlyItsOwn() {
        SqliteRepositoryFactory factory(qmdisk::Env::Default());
        ForeignRepository foreign;
        // A null pointer is answered with false, as is a repository of another class.
        CPPUNIT_ASSERT(!factory.destroy(nullptr));
        CPPUNIT_ASSERT(!factory.destroy(&foreign));
    }

    void testThousandDocumentsComeBackInCreationOrder() {
        RepositoryFixture fixture;
        {
            Transaction tx(fixture.repository());
            for (int k = 0; k < 1000; ++k) {
                std::unique_ptr<PersistentDocumentI> document(fixture.repository().createDocument(tx.ctx(), "root"));
                // The creation number is stored with the document, so the order can be checked
                // without relying on ids.
                CPPUNIT_ASSERT(document->setAttributes(tx.ctx(), {{"ID", std::to_string(k)}}));
            }
        }
        // Opened anew so that the documents are read from the database and not from anything the
        // first open still held.
        fixture.reopen();
        Transaction tx(fixture.repository());
        auto documents = fixture.visitAll(tx.ctx());
        // Checked before the loop, which indexes up to 999 and would otherwise read past the end
        // of a shorter vector.
        CPPUNIT_ASSERT_EQUAL(size_t(1000), documents.size());
        for (int k = 0; k < 1000; ++k) {
            AttributeMap attributes;
            CPPUNIT_ASSERT(documents[k]->getAttributes(tx.ctx(), attributes));
            CPPUNIT_ASSERT_EQUAL(std::to_string(k), std::string(attributes["ID"]));
            CPPUNIT_ASSERT_EQUAL(std::string("root"), documents[k]->getType(tx.ctx()));
        }
    }

    void testVisitorStopsTheWalk() {
        RepositoryFixture fixture;
        Transaction tx(fixture.repository());
        CollectingVisitor none;
        // A walk over an empty repository is a success that never calls the visitor, while a null
        // visitor below is a failure.
        CPPUNIT_ASSERT(fixture.repository().visitDocuments(tx.ctx(), &none));
        CPPUNIT_ASSERT_EQUAL(0, none.calls);
        CPPUNIT_ASSERT(!fixture.repository().visitDocuments(tx.ctx(), nullptr));

        // More documents than one read batch, so a stop inside a later batch is covered too.
        for (int i = 0; i < 300; ++i) delete fixture.repository().createDocument(tx.ctx(), "root");
        // The visitor asks to stop at call k. At 300 the walk has reached the last document and
        // would end anyway, yet it must still report the stop with false.
        for (int k : {1, 2, 257, 300}) {
            CollectingVisitor visitor(k);
            CPPUNIT_ASSERT(!fixture.repository().visitDocuments(tx.ctx(), &visitor));
            CPPUNIT_ASSERT_EQUAL(k, visitor.calls);
            // Ids start at 1 in a new repository and the walk goes by id, so the document of call
            // k has id k.
            CPPUNIT_ASSERT_EQUAL(int64_t(k), idOf(visitor.documents.back().get()));
        }
    }

    void testIdsAreNeverGivenTwice() {
        RepositoryFixture fixture;
        {
            Transaction tx(fixture.repository());
            PersistentDocumentI* first = fixture.repository().createDocument(tx.ctx(), "root");
            CPPUNIT_ASSERT_EQUAL(int64_t(1), idOf(first));
            // The document is made and removed in one transaction, so no row of it is ever
            // committed; what remains is the raised counter.
            CPPUNIT_ASSERT(fixture.repository().removeDocument(tx.ctx(), first));
        }
        // The counter must come from the database here. A repository that took the highest stored
        // id plus one would find no rows and give 1 again.
        fixture.reopen();
        Transaction tx(fixture.repository());
        std::unique_ptr<PersistentDocumentI> second(fixture.repository().createDocument(tx.ctx(), "root"));
        CPPUNIT_ASSERT_EQUAL(int64_t(2), idOf(second.get()));
    }

    void testMissingCounterRowGivesNull() {
        RepositoryFixture fixture;
        Transaction tx(fixture.repository());
        // Made while the counter row still exists, because createObject needs a document, and its
        // null below must come from the missing counter.
        std::unique_ptr<PersistentDocumentI> document(fixture.repository().createDocument(tx.ctx(), "root"));
        // Runs on the repository's own connection, inside its open transaction. Another connection
        // could not write while this one holds the lock.
        CPPUNIT_ASSERT_EQUAL(SQLITE_OK, sqlite3_exec(fixture.repository().getDatabase().handle(),
                                                     "DELETE FROM dbAutoIds", nullptr, nullptr, nullptr));
        // A missing counter is reported with null and not with an exception, unlike a change in a
        // read transaction.
        CPPUNIT_ASSERT(!fixture.repository().createDocument(tx.ctx(), "root"));
        CPPUNIT_ASSERT(!document->createObject(tx.ctx()));
        CPPUNIT_ASSERT(!fixture.repository().createTask(tx.ctx(), "ID", "", "", 0, "", "", "", false, {}));
    }

    void testCommitIsDurableAtOnce() {
        RepositoryFixture fixture;
        // Uses the repository's calls directly instead of Transaction, so that the check comes
        // right after commitTransaction returns, with the repository still open.
        PersistentTransactionContextI* ctx = fixture.repository().beginTransaction(true);
        delete fixture.repository().createDocument(ctx, "root");
        fixture.repository().commitTransaction(ctx);
        // Another connection sees it at once, and no journal is left beside the database.
        CPPUNIT_ASSERT_EQUAL(std::string("1|root"), fixture.query("select id, documentType from dbDocument"));
        CPPUNIT_ASSERT(!qmdisk::Env::Default()->exists(fixture.dbPath() + "-journal"));
        // The same thread goes on with further transactions.
        for (int i = 0; i < 3; ++i) {
            // The context is begun anew each time, since the last one ended with its commit.
            ctx = fixture.repository().beginTransaction(true);
            delete fixture.repository().createDocument(ctx, "root");
            fixture.repository().commitTransaction(ctx);
        }
        CPPUNIT_ASSERT_EQUAL(std::string("4"), fixture.query("select count(*) from dbDocument"));
    }

    // A transaction begun to read only reads, and refuses every change to its caller: rows and content files.
    void testReadTransactionRefusesChanges() {
        RepositoryFixture fixture;
        PersistentTransactionContextI* ctx = fixture.repository().beginTransaction(true);
        std::unique_ptr<PersistentDocumentI> document(fixture.repository().createDocument(ctx, "root"));
        fixture.repository().commitTransaction(ctx);

        // False asks for a transaction that only reads; the checks up to its end depend on it.
        ctx = fixture.repository().beginTransaction(false);
        std::unique_ptr<PersistentDocumentIteratorI> documents(fixture.repository().createDocumentIterator());
        // Reading must work before the refusals are tested, or a transaction that refuses
        // everything would pass.
        std::unique_ptr<PersistentDocumentI> read(documents->next());
        CPPUNIT_ASSERT(read);
        CPPUNIT_ASSERT_THROW(fixture.repository().createDocument(ctx, "root"), SqliteException);
        // protectObject is called on its own because content files change outside SQLite, so
        // SQLite's refusal of the row change above would not stop them.
        CPPUNIT_ASSERT_THROW(fixture.repository().getDatabase().protectObject(1), SqliteException);
        // The transaction can still be ended normally after refused changes.
        fixture.repository().commitTransaction(ctx);
        CPPUNIT_ASSERT_EQUAL(std::string("1"), fixture.query("select count(*) from dbDocument"));
        CPPUNIT_ASSERT(fixture.dataFiles().empty());

        // The next write transaction writes again.
        ctx = fixture.repository().beginTransaction(true);
        delete fixture.repository().createDocument(ctx, "root");
        fixture.repository().commitTransaction(ctx);
        CPPUNIT_ASSERT_EQUAL(std::string("2"), fixture.query("select count(*) from dbDocument"));
    }

    void testFailedCommitIsRolledBackAndThrown() {
        RepositoryFixture fixture;
        // The raw handle lets the test place rows in the repository's own transaction that the
        // repository would not write itself.
        sqlite3* db = fixture.repository().getDatabase().handle();
        PersistentTransactionContextI* ctx = fixture.repository().beginTransaction(true);
        delete fixture.repository().createDocument(ctx, "root");
        // A link checked only at commit, naming no document, makes the commit itself fail.
        sqlite3_exec(db, "PRAGMA defer_foreign_keys = ON", nullptr, nullptr, nullptr);
        // Object 99 names document 99, which does not exist. With the check deferred the insert
        // passes, and the violation comes up only at the commit.
        sqlite3_exec(db, "INSERT INTO dbObject(id, document) VALUES(99, 99)", nullptr, nullptr, nullptr);
        try {
            fixture.repository().commitTransaction(ctx);
            // CPPUNIT_FAIL throws an exception of CppUnit's own, which the handler below does not
            // catch, so a commit that passes does fail the test.
            CPPUNIT_FAIL("commit did not throw");
        } catch (const SqliteException& e) {
            CPPUNIT_ASSERT_EQUAL(std::string("FOREIGN KEY constraint failed"), std::string(e.what()));
            // The extended code is expected, which tells a foreign key apart from other constraint
            // failures.
            CPPUNIT_ASSERT_EQUAL(SQLITE_CONSTRAINT_FOREIGNKEY, e.code());
        }
        // SQLite keeps a transaction open when a deferred key stops its commit, so the repository
        // has to roll it back. Five columns show that: no document, no object, and the three
        // counters back at 1.
        CPPUNIT_ASSERT_EQUAL(std::string("0|0|1|1|1"),
                             fixture.query("select (select count(*) from dbDocument), (select count(*) from "
                                           "dbObject), * from dbAutoIds"));
        // The connection is usable again.
        Transaction tx(fixture.repository());
        std::unique_ptr<PersistentDocumentI> document(fixture.repository().createDocument(tx.ctx(), "root"));
        CPPUNIT_ASSERT(document);
        // A statement that cannot be prepared throws from its constructor, so no half-made
        // statement can be used.
        CPPUNIT_ASSERT_THROW(SqliteStatement(fixture.repository().getDatabase(), "SELECT nothing FROM nowhere"),
                             SqliteException);
    }

    void testRollbackDiscards() {
        RepositoryFixture fixture;
        PersistentTransactionContextI* ctx = fixture.repository().beginTransaction(true);
        delete fixture.repository().createDocument(ctx, "root");
        fixture.repository().rollbackTransaction(ctx);
        // The counter goes back with the rows, so an id from a transaction that was rolled back is
        // given again. Only committed ids are never reused.
        CPPUNIT_ASSERT_EQUAL(std::string("0|1|1|1"),
                             fixture.query("select (select count(*) from dbDocument), * from dbAutoIds"));
    }

    void testClosingKeepsWorkOfAnOpenTransaction() {
        RepositoryFixture fixture;
        PersistentTransactionContextI* ctx = fixture.repository().beginTransaction(true);
        delete fixture.repository().createDocument(ctx, "root");
        // Closing with a transaction open commits it, as the count of 1 below shows; rolling back
        // would leave 0.
        fixture.close();
        // The context was passed to neither commit nor rollback, so the test still has to free it,
        // and it does so only after the close.
        delete ctx;
        CPPUNIT_ASSERT_EQUAL(std::string("1"), fixture.query("select count(*) from dbDocument"));
    }

    void testIteratorWalksByIdAndSeesNewDocuments() {
        RepositoryFixture fixture;
        Transaction tx(fixture.repository());
        // Created and read in the same transaction, so the iterator has to see rows that are not
        // committed yet.
        for (const char* type : {"a", "b", "c"}) delete fixture.repository().createDocument(tx.ctx(), type);
        std::unique_ptr<PersistentDocumentIteratorI> iterator(fixture.repository().createDocumentIterator());
        std::string types;
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<PersistentDocumentI> document(iterator->next());
            types += document->getType(tx.ctx());
        }
        CPPUNIT_ASSERT_EQUAL(std::string("abc"), types);
        // At the end next gives null, and it may be called again afterwards.
        CPPUNIT_ASSERT(!iterator->next());
        // The end is not final: the iterator goes on behind the last id it gave, so after 3 and a
        // null it finds the new document 4.
        delete fixture.repository().createDocument(tx.ctx(), "d");
        std::unique_ptr<PersistentDocumentI> fourth(iterator->next());
        CPPUNIT_ASSERT(fourth);
        CPPUNIT_ASSERT_EQUAL(int64_t(4), idOf(fourth.get()));
        CPPUNIT_ASSERT(!iterator->next());
    }

    void testTouchAutoIdsChangesNothing() {
        RepositoryFixture fixture;
        // Called without a transaction, and the counters must stay at their first values, so no id
        // is used up.
        fixture.repository().touchAutoIds();
        CPPUNIT_ASSERT_EQUAL(std::string("1|1|1"), fixture.query("select * from dbAutoIds"));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(DatabaseTest);

