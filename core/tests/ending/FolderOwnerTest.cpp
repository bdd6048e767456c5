// One owner per repository folder, whatever becomes of its `lock` file: while the owner's lock is in progress, the
// file removed or replaced by another (an operator cleaning up, a backup put back), a second process that opens the
// folder is refused ("Repository is in use") and settles nothing; the owner's lock then ends as it would have.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <string>

#include "DocumentRepositoryLock.h"
#include "LockKinds.h"
#include "ProgramRun.h"
#include "StoreState.h"
#include "TempDir.h"
#include "qmdisk.h"

class FolderOwnerTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(FolderOwnerTest);
    CPPUNIT_TEST(aSecondProcessNeverOpensALivingOwnersFolder);
    CPPUNIT_TEST_SUITE_END();

public:
    void aSecondProcessNeverOpensALivingOwnersFolder() {
        const struct {
            const char* name;
            std::function<void(const std::string& lockPath)> change;
        } changes[] = {
                {"lock removed",
                 [](const std::string& lockPath) {
                     CPPUNIT_ASSERT(qmdisk::deleteFile(qmdisk::Env::Default(), lockPath));
                 }},
                {"lock replaced",
                 [](const std::string& lockPath) {
                     zeltrova_test::writeFile(lockPath + ".restored", "");
                     CPPUNIT_ASSERT(qmdisk::Env::Default()->renameFile(lockPath + ".restored", lockPath));
                 }},
        };
        zeltrova_test::TempDir temp;
        const std::string prepared = temp.file("prepared/repository");
        const std::string folder = temp.file("run/repository");
        crashcheck::prepare(prepared);
        // The lock rewrites pages: its undo note keeps their old files until it ends.
        const crashcheck::LockKind& kind = *crashcheck::findLockKind("rewrite");
        crashcheck::copyRepository(prepared, folder);
        {
            crashcheck::OpenedRepository opened(folder);
            crashcheck::runLock(opened, kind, folder);
            opened.close();
        }
        const crashcheck::StoreState after = crashcheck::stateOf(folder);

        for (const auto& change : changes) {
            crashcheck::copyRepository(prepared, folder);
            zeltrova_test::ProgramRun second;
            {
                crashcheck::OpenedRepository opened(folder);
                DocumentRepositoryLock lock(&opened.repository(), 1);
                kind.work(opened.repository(), lock.getContext(), folder);
                change.change(folder + "/lock");
                second = zeltrova_test::runProgram(temp, {SQLITE_REPOSITORY_PROBE_PROGRAM, folder});
                CPPUNIT_ASSERT_NO_THROW_MESSAGE(change.name, lock.release());
                CPPUNIT_ASSERT_NO_THROW_MESSAGE(change.name, opened.close());
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(change.name + std::string(": ") + second.err, 1, second.exitCode);
            CPPUNIT_ASSERT_MESSAGE(second.err, second.err.find("Repository is in use: " + folder) != std::string::npos);
            std::string problems;
            for (const std::string& problem : crashcheck::problemsAfterOpening(folder, after, after)) {
                problems += problem + "\n";
            }
            CPPUNIT_ASSERT_MESSAGE(change.name + std::string(": ") + problems, problems.empty());
            // Once the owner has gone, the folder opens again.
            const zeltrova_test::ProgramRun later =
                zeltrova_test::runProgram(temp, {SQLITE_REPOSITORY_PROBE_PROGRAM, folder});
            CPPUNIT_ASSERT_EQUAL_MESSAGE(later.err, 0, later.exitCode);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(FolderOwnerTest);
