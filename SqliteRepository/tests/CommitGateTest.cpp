// A commit's content syncs run beside SQLite's journal work: the gate of the connection's VFS holds the database
// file's first write until they are done, and a gate that answers false fails the commit before the file changes.
#include <cppunit/extensions/HelperMacros.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "CommitGateVfs.h"
#include "RepositoryFixture.h"
#include "TempDir.h"

using sqlite_test::RepositoryFixture;
using sqlite_test::Transaction;
using sqlite_test::writeContent;
using zeltrova_test::TempDir;

namespace {

// A flag one thread raises and another waits for.
class Signal {
public:
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    // True once raised; false when it was not within the time given.
    bool waitFor(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// A database of one table through a gate VFS.
class GatedDatabase {
public:
    explicit GatedDatabase(const std::string& path) : path_(path), vfs_("zeltrova-gate-test") {
        CPPUNIT_ASSERT_EQUAL(
            SQLITE_OK, sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_.name()));
        sqlite3_extended_result_codes(db_, 1);
        exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; CREATE TABLE t(x); INSERT INTO t VALUES(1)");
    }
    ~GatedDatabase() { sqlite3_close(db_); }

    CommitGateVfs& vfs() { return vfs_; }
    int run(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    void exec(const char* sql) { CPPUNIT_ASSERT_EQUAL_MESSAGE(sql, SQLITE_OK, run(sql)); }
    bool inTransaction() const { return !sqlite3_get_autocommit(db_); }
    // The rows, read through a connection of its own.
    std::string rows() const {
        sqlite3* reader = nullptr;
        std::string out;
        if (sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_exec(
                reader, "SELECT x FROM t ORDER BY x",
                [](void* text, int, char** values, char**) {
                    *static_cast<std::string*>(text) += std::string(values[0]) + ";";
                    return 0;
                },
                &out, nullptr);
        }
        sqlite3_close(reader);
        return out;
    }

private:
    std::string path_;
    CommitGateVfs vfs_;
    sqlite3* db_ = nullptr;
};

// Holds every folder sync while armed, until the database file is written or a while has passed, and notes what
// the first write of the database file found: a folder sync under way, and how many had finished.
class HeldFolderSyncEnv : public qmdisk::EnvWrapper {
public:
    HeldFolderSyncEnv() : EnvWrapper(qmdisk::Env::Default()) {}

    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }
    bool syncDir(const std::string& dir) override {
        bool held = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (armed_ && !written_) {
                held = true;
                ++held_;
                ++underWay_;
                // Long enough for a commit that does not wait to write its rows.
                changed_.wait_for(lock, std::chrono::seconds(2), [this] { return written_; });
            }
        }
        const bool synced = EnvWrapper::syncDir(dir);
        if (held) {
            std::lock_guard<std::mutex> lock(mutex_);
            --underWay_;
            ++finished_;
        }
        return synced;
    }
    void databaseWritten() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!armed_ || written_) return;
        written_ = true;
        underWayAtWrite_ = underWay_;
        finishedAtWrite_ = finished_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false, written_ = false;
    int held_ = 0, underWay_ = 0, finished_ = 0;
    int underWayAtWrite_ = -1, finishedAtWrite_ = -1;
};

// The default VFS while it lives, so under the repository's own: it sees a database write only past the gate.
class WatchingVfs : public SqliteVfsShim {
public:
    explicit WatchingVfs(HeldFolderSyncEnv& env) : SqliteVfsShim("zeltrova-watching", true), env_(env) {}

private:
    int beforeWrite(int openFlags) override {
        if (openFlags & SQLITE_OPEN_MAIN_DB) env_.databaseWritten();
        return SQLITE_OK;
    }
    HeldFolderSyncEnv& env_;
};

}  // namespace

class CommitGateTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CommitGateTest);
    CPPUNIT_TEST(testHeldGateKeepsTheDatabaseFile);
    CPPUNIT_TEST(testClosedGateFailsTheCommit);
    CPPUNIT_TEST(testNoRowBeforeItsFoldersAreSynced);
    CPPUNIT_TEST_SUITE_END();

public:
    void testHeldGateKeepsTheDatabaseFile() {
        TempDir temp;
        const std::string path = temp.file("db");
        GatedDatabase db(path);
        const std::string before = zeltrova_test::readFile(path);
        Signal reached, released;
        db.vfs().setGate([&] {
            reached.raise();
            return released.waitFor(std::chrono::seconds(600));
        });
        int rc = -1;
        std::thread committer([&] { rc = db.run("BEGIN; INSERT INTO t VALUES(2); COMMIT"); });
        const bool atGate = reached.waitFor(std::chrono::seconds(120));
        // The journal is written while the gate holds; the database file is not.
        const bool journal = qmdisk::fileExists(qmdisk::Env::Default(), path + "-journal");
        const bool unchanged = zeltrova_test::readFile(path) == before;
        released.raise();
        committer.join();
        CPPUNIT_ASSERT(atGate);
        CPPUNIT_ASSERT(journal);
        CPPUNIT_ASSERT(unchanged);
        CPPUNIT_ASSERT_EQUAL(SQLITE_OK, rc);
        CPPUNIT_ASSERT_EQUAL(std::string("1;2;"), db.rows());
    }

    void testClosedGateFailsTheCommit() {
        TempDir temp;
        const std::string path = temp.file("db");
        GatedDatabase db(path);
        const std::string before = zeltrova_test::readFile(path);
        db.vfs().setGate([] { return false; });
        CPPUNIT_ASSERT_EQUAL(SQLITE_IOERR_WRITE, db.run("BEGIN; INSERT INTO t VALUES(2); COMMIT"));
        if (db.inTransaction()) db.exec("ROLLBACK");
        CPPUNIT_ASSERT(zeltrova_test::readFile(path) == before);
        CPPUNIT_ASSERT_EQUAL(std::string("1;"), db.rows());
        // The gate is spent: the connection writes again.
        db.exec("INSERT INTO t VALUES(3)");
        CPPUNIT_ASSERT_EQUAL(std::string("1;3;"), db.rows());
    }

    // A new page's name is durable only once its folder is synced: the commit's folder syncs, held for a while,
    // all finish before its rows reach the database file.
    void testNoRowBeforeItsFoldersAreSynced() {
        HeldFolderSyncEnv env;
        WatchingVfs watching(env);
        RepositoryFixture fixture(&env);
        {
            Transaction tx(fixture.repository());
            std::unique_ptr<PersistentDocumentI> document(fixture.repository().createDocument(tx.ctx(), "root"));
            std::unique_ptr<PersistentObjectI> page(document->createObject(tx.ctx()));
            CPPUNIT_ASSERT(writeContent(page.get(), tx.ctx(), "page"));
            env.arm();
        }
        std::unique_lock<std::mutex> lock(env.mutex_);
        const bool written = env.written_;
        const int held = env.held_, underWay = env.underWayAtWrite_, finished = env.finishedAtWrite_;
        lock.unlock();
        CPPUNIT_ASSERT(written);
        CPPUNIT_ASSERT(held > 0);
        CPPUNIT_ASSERT_EQUAL(0, underWay);
        CPPUNIT_ASSERT_EQUAL(held, finished);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CommitGateTest);
