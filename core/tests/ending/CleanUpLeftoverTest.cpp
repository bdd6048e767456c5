// A committed transaction is committed: when a file that it no longer needs cannot be removed afterwards (a
// removed page's content file, here refused on every attempt), the failure is logged once with the file and the
// reason, and reads, later locks, the close and the next open go on as if nothing happened. The file is tried again
// after later transactions and at the next open, and goes once the fault has cleared.
#include <cppunit/extensions/HelperMacros.h>

#include <string>

#include "CheckSupport.h"
#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "FaultInjectionEnv.h"
#include "LockKinds.h"
#include "Logs.h"
#include "Page.h"
#include "SqliteObject.h"
#include "StoreState.h"
#include "SystemLogCapture.h"
#include "TempDir.h"
#include "qmdisk.h"

namespace {

// Every page's content of every document, read in one lock.
void readEverything(DocumentRepository& repository) {
    DocumentRepositoryLock lock(&repository, 0);
    DocumentRepositoryTransaction* tx = lock.getContext();
    DocumentIterator* documents = repository.getDocumentIterator(tx);
    for (Document* document = documents->next(); document; document = documents->next()) {
        auto pages = document->createPageIterator(tx);
        for (Page* page = pages->next(); page; page = pages->next()) coreselfcheck::readContent(tx, *page);
    }
    repository.releaseDocumentIterator(tx, documents);
}

// The content file of the page labelled label.
std::string contentFileOf(crashcheck::OpenedRepository& opened, const std::string& label) {
    DocumentRepositoryLock lock(&opened.repository(), 0);
    DocumentRepositoryTransaction* tx = lock.getContext();
    DocumentIterator* documents = opened.repository().getDocumentIterator(tx);
    int64_t id = 0;
    for (Document* document = documents->next(); document && !id; document = documents->next()) {
        auto pages = document->createPageIterator(tx);
        for (Page* page = pages->next(); page && !id; page = pages->next()) {
            if (coreselfcheck::valueOf(*page, "label") == label) {
                id = dynamic_cast<SqliteObject&>(*page->getPersistentObject()).getId();
            }
        }
    }
    opened.repository().releaseDocumentIterator(tx, documents);
    CPPUNIT_ASSERT(id != 0);
    Zeltrova::pstring path;
    opened.database().getFileRepository().getContentPath(id, path);
    return path;
}

}  // namespace

class CleanUpLeftoverTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CleanUpLeftoverTest);
    CPPUNIT_TEST(aFileThatCannotBeRemovedBlocksNothing);
    CPPUNIT_TEST_SUITE_END();

public:
    void aFileThatCannotBeRemovedBlocksNothing() {
        zeltrova_test::TempDir temp;
        const std::string prepared = temp.file("prepared/repository");
        const std::string folder = temp.file("run/repository");
        crashcheck::prepare(prepared);
        // Page P2 is removed; then a later lock stores a new document.
        const crashcheck::LockKind& removal = *crashcheck::findLockKind("pageRemoval");
        const crashcheck::LockKind& later = *crashcheck::findLockKind("store");
        crashcheck::copyRepository(prepared, folder);
        {
            crashcheck::OpenedRepository opened(folder);
            crashcheck::runLock(opened, removal, folder);
            crashcheck::runLock(opened, later, folder);
            opened.close();
        }
        const crashcheck::StoreState after = crashcheck::stateOf(folder);

        // The fault clears while the repository is open (the next lock's end removes the file), or only once it
        // was closed (the next open removes it).
        for (const bool clearsWhileOpen : {true, false}) {
            const std::string what = clearsWhileOpen ? "cleared while open: " : "cleared while closed: ";
            crashcheck::copyRepository(prepared, folder);
            zeltrova_test::SystemLogCapture log(temp.file(clearsWhileOpen ? "log-open" : "log-closed"));
            zeltrova_test::FaultInjectionEnv env;
            std::string stuck;
            {
                crashcheck::OpenedRepository opened(folder, &env);
                stuck = contentFileOf(opened, "P2");
                env.refuseRemoving(stuck);
                CPPUNIT_ASSERT_NO_THROW_MESSAGE(what, crashcheck::runLock(opened, removal, folder));
                CPPUNIT_ASSERT_MESSAGE(what, env.injected() > 0);
                CPPUNIT_ASSERT_MESSAGE(what, !opened.repository().isReadOnly());
                CPPUNIT_ASSERT_NO_THROW_MESSAGE(what, readEverything(opened.repository()));
                CPPUNIT_ASSERT_NO_THROW_MESSAGE(what, crashcheck::runLock(opened, later, folder));
                CPPUNIT_ASSERT_MESSAGE(what, qmdisk::Env::Default()->exists(stuck));
                if (clearsWhileOpen) {
                    env.refuseRemoving("");
                    CPPUNIT_ASSERT_NO_THROW_MESSAGE(what, readEverything(opened.repository()));
                    CPPUNIT_ASSERT_MESSAGE(what, !qmdisk::Env::Default()->exists(stuck));
                }
                CPPUNIT_ASSERT_NO_THROW_MESSAGE(what, opened.close());
            }
            if (!clearsWhileOpen) {
                // Opened again with the fault still there: the store is the one after both locks, but for the
                // file that could not be removed.
                crashcheck::OpenedRepository reopened(folder, &env);
                const std::string differences =
                    crashcheck::differences(after, crashcheck::readState(reopened.database(), folder));
                const std::string leaf = stuck.substr(stuck.find_last_of('/') + 1);
                CPPUNIT_ASSERT_MESSAGE(what + differences, differences.find(leaf) != std::string::npos);
                CPPUNIT_ASSERT_MESSAGE(what + differences, differences.find('\n') == differences.size() - 1);
                CPPUNIT_ASSERT_NO_THROW_MESSAGE(what, readEverything(reopened.repository()));
                CPPUNIT_ASSERT_NO_THROW_MESSAGE(what, reopened.close());
                env.refuseRemoving("");
            }
            std::string problems;
            for (const std::string& problem : crashcheck::problemsAfterOpening(folder, after, after)) {
                problems += problem + "\n";
            }
            CPPUNIT_ASSERT_MESSAGE(what + problems, problems.empty());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, 1, log.linesWith(stuck, "Permission denied"));
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CleanUpLeftoverTest);
