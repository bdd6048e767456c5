// The close of a repository commits the lock it is given. When the database fails that commit, the close throws as
// before and the system log says so with the reason, as it does for a commit that fails at a lock's end.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <string>

#include "DocumentRepositoryLock.h"
#include "FailingSqliteVfs.h"
#include "LockKinds.h"
#include "SystemLogCapture.h"
#include "TempDir.h"

using zeltrova_test::FailingSqliteVfs;

class CommitAtCloseTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CommitAtCloseTest);
    CPPUNIT_TEST(aCommitThatFailsAtCloseIsLogged);
    CPPUNIT_TEST_SUITE_END();

public:
    void aCommitThatFailsAtCloseIsLogged() {
        const struct {
            const char* name;
            std::function<void(FailingSqliteVfs&)> arm;
        } faults[] = {
            {"full disk on a write", [](FailingSqliteVfs& vfs) { vfs.failWriteAt(1, SQLITE_FULL); }},
            {"I/O error on a sync", [](FailingSqliteVfs& vfs) { vfs.failSyncAt(1); }},
        };
        zeltrova_test::TempDir temp;
        const std::string prepared = temp.file("prepared/repository");
        crashcheck::prepare(prepared);
        for (const auto& fault : faults) {
            const std::string what = std::string(fault.name) + ": ";
            const std::string folder = temp.file(std::string("run-") + fault.name + "/repository");
            crashcheck::copyRepository(prepared, folder);
            zeltrova_test::SystemLogCapture log(temp.file(std::string("log-") + fault.name));
            FailingSqliteVfs vfs;  // outlives the connection opened below
            std::string failure;
            {
                crashcheck::OpenedRepository opened(folder);
                DocumentRepositoryLock lock(&opened.repository(), 1);
                crashcheck::findLockKind("store")->work(opened.repository(), lock.getContext(), folder);
                fault.arm(vfs);
                try {
                    opened.repository().close(lock.getContext());
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                lock.release();
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, 1, vfs.injected());
            CPPUNIT_ASSERT_MESSAGE(what + "the close did not throw", !failure.empty());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what + failure, 1, log.linesWith("Repository commit failed", failure));
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CommitAtCloseTest);
