// A child process does random repository work and is killed with SIGKILL at random moments; after every kill the
// repository opens, every page and view reads back byte for byte what its attributes describe (after a revert
// too), no page lacks its file, no file is left that no row lists, and SQLite's integrity check answers ok.
#include <cppunit/extensions/HelperMacros.h>

#include <csignal>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CheckSupport.h"
#include "CrashContent.h"
#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "Env.h"
#include "Page.h"
#include "Process.h"
#include "ProgramRun.h"
#include "SqliteArrays.h"
#include "SqliteRepository.h"
#include "SqliteStatement.h"
#include "TempDir.h"
#include "qmdisk.h"
#include "qmxml.h"

namespace {

constexpr int kRounds = 30;
constexpr char kView[] = "Thumbnail";

std::string readAll(DocumentRepositoryTransaction* tx, Page& page) { return coreselfcheck::readContent(tx, page); }

class Checker {
public:
    explicit Checker(std::string folder) : folder_(std::move(folder)) {}

    // Opens the folder, checks it as the file comment says, and closes it. what names the round.
    void check(const std::string& what) {
        ZeltrovaException ex;
        PersistentRepositoryI* persistent = factory_.create(folder_, ex);
        CPPUNIT_ASSERT_MESSAGE(what + "\n" + ex.format(), persistent);
        SqliteDatabase& db = dynamic_cast<SqliteRepository&>(*persistent).getDatabase();
        {
            qmxml::XMLDocPtr page, root, docs;
            CPPUNIT_ASSERT(page.loadBuffer(coreselfcheck::kPageDescription,
                                           std::char_traits<char>::length(coreselfcheck::kPageDescription)));
            CPPUNIT_ASSERT(root.loadBuffer(coreselfcheck::kRootDescription,
                                           std::char_traits<char>::length(coreselfcheck::kRootDescription)));
            CPPUNIT_ASSERT(docs.loadBuffer(coreselfcheck::kDocumentDescription,
                                           std::char_traits<char>::length(coreselfcheck::kDocumentDescription)));
            std::unique_ptr<DocumentRepository> repo = DocumentRepositoryFactory().createRepository(
                persistent, {docs.getRootElement().get()}, root.getRootElement().get(), page.getRootElement().get(),
                nullptr, ex);
            CPPUNIT_ASSERT_MESSAGE(what + "\n" + ex.format(), repo);
            // Nothing of the crashed writer is left over once the repository is open.
            checkNoLeftovers(db, what);
            DocumentRepositoryLock lock(repo.get(), 1);
            DocumentRepositoryTransaction* tx = lock.getContext();
            DocumentIterator* it = repo->getDocumentIterator(tx);
            for (Document* d = it->next(); d; d = it->next()) {
                auto pages = d->createPageIterator(tx);
                for (Page* p = pages->next(); p; p = pages->next()) {
                    checkPage(tx, *p, what);
                    if (p->canRevert(tx)) {
                        CPPUNIT_ASSERT_MESSAGE(what, p->revert(tx));
                        checkPage(tx, *p, what + " (reverted)");
                        ++reverted;
                    }
                    ++checkedPages;
                }
            }
            repo->releaseDocumentIterator(tx, it);
            repo->close(tx);
            lock.release();
        }
        std::string integrity;
        {
            SqliteStatement statement(db, "PRAGMA integrity_check");
            CPPUNIT_ASSERT(statement.step());
            integrity = statement.columnBytes(0);
        }
        CPPUNIT_ASSERT(factory_.destroy(persistent));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what, std::string("ok"), integrity);
    }

    int checkedPages = 0;
    int reverted = 0;

private:
    void checkPage(DocumentRepositoryTransaction* tx, Page& page, const std::string& what) {
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what, coreselfcheck::valueOf(page, "crc"), crashcheck::describe(readAll(tx, page)));
        ReferencedPtr<PageView> view;
        if (!page.getPageView(tx, kView, view.getAssigmentAddress())) return;
        AttributeMap attributes;
        CPPUNIT_ASSERT(view->getAttributes(tx, attributes));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what, std::string(attributes["crc"]),
                                     crashcheck::describe(coreselfcheck::readContent(tx, *view)));
    }

    // The temporary and undo folders are empty, and every content file belongs to a row that lists it.
    void checkNoLeftovers(SqliteDatabase& db, const std::string& what) {
        qmdisk::Env* env = qmdisk::Env::Default();
        const std::string data = folder_ + "/data";
        std::vector<std::string> names;
        CPPUNIT_ASSERT(env->getChildren(data + "/tmp", names));
        CPPUNIT_ASSERT_MESSAGE(what + ": temporary files left", names.empty());
        CPPUNIT_ASSERT(env->getChildren(data + "/undo", names));
        CPPUNIT_ASSERT_MESSAGE(what + ": undo files left", names.empty());
        for (const char* first : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f"}) {
            std::vector<std::string> inner;
            env->getChildren(data + "/" + first, inner);
            for (const std::string& second : inner) {
                std::vector<std::string> files;
                env->getChildren(data + "/" + first + "/" + second, files);
                for (const std::string& file : files) {
                    CPPUNIT_ASSERT_MESSAGE(what + ": a file no row lists: " + file, listed(db, file));
                }
            }
        }
    }

    static bool listed(SqliteDatabase& db, const std::string& file) {
        if (file.size() < 16) return false;
        const int64_t id = static_cast<int64_t>(std::stoull(file.substr(0, 16), nullptr, 16));
        SqliteStatement select(db, "SELECT snapshots, views FROM dbObject WHERE id = ?");
        select.bindInt(1, id);
        if (!select.step()) return false;
        const std::string base = file.substr(0, 16);
        std::set<std::string> names{base};
        for (const DbView& v : decodeViews(select.columnBytes(1))) names.insert(base + ".v_" + v.name);
        const DbSnapshots snapshots = decodeSnapshots(select.columnBytes(0));
        for (size_t k = 1; k <= snapshots.size(); ++k) {
            names.insert(base + "." + std::to_string(k));
            for (const DbView& v : snapshots[k - 1].views) names.insert(base + "." + std::to_string(k) + ".v_" + v.name);
        }
        return names.count(file) > 0;
    }

    std::string folder_;
    SqliteRepositoryFactory factory_;
};

}  // namespace

class CrashTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CrashTest);
    CPPUNIT_TEST(killedAtRandomMomentsLosesNothingCommitted);
    CPPUNIT_TEST_SUITE_END();

public:
    void killedAtRandomMomentsLosesNothingCommitted() {
        zeltrova_test::TempDir temp;
        const std::string folder = temp.file("repository");
        Checker checker(folder);
        std::mt19937 random(20261217);
        for (int round = 0; round < kRounds; ++round) {
            const std::string what = "round " + std::to_string(round);
            qmbase::Process worker;
            worker.redirectStdout(temp.file("out"));
            worker.redirectStderr(temp.file("err"));
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(ex.format(),
                                   worker.start({REPOSITORY_CRASH_WORKER_PROGRAM, folder, std::to_string(random())}, ex));
            // The random moment: every third round anywhere from the start (the open's own clean-up included),
            // the others somewhere in the work after the open.
            if (round % 3 != 0) {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(what, std::string("open"),
                                             zeltrova_test::firstLineOnceWritten(temp.file("out"), 60000));
            }
            const unsigned moment = 20 + random() % 200;
            if (worker.wait(moment) == qmbase::Process::WaitResult::Exited) {
                std::string err;
                qmdisk::readFileToString(qmdisk::Env::Default(), temp.file("err"), err);
                CPPUNIT_FAIL(what + ": the worker ended by itself with " + std::to_string(worker.exitCode()) + ": " +
                             err);
            }
            CPPUNIT_ASSERT(worker.signal(SIGKILL));
            CPPUNIT_ASSERT(worker.wait(qmbase::Process::kInfinite) == qmbase::Process::WaitResult::Exited);
            CPPUNIT_ASSERT_EQUAL(128 + SIGKILL, worker.exitCode());
            checker.check(what);
        }
        // The rounds did reach pages and snapshots, so the checks above had something to look at.
        CPPUNIT_ASSERT(checker.checkedPages > 0);
        CPPUNIT_ASSERT(checker.reverted > 0);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CrashTest);
