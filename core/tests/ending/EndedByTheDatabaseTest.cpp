// SQLite may end a transaction by itself when a statement meets a full disk or an I/O error. A caller that catches
// the failure inside the lock and goes on (a loop that skips the document that failed) must then be refused every
// later step, the lock's commit must fail, and the store must be exactly as before the lock, page files included.
// The failures come from a VFS that fails the n-th write or sync of the database or its journal, for every n that
// the lock reaches.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <string>
#include <vector>

#include "DocumentRepositoryLock.h"
#include "FailingSqliteVfs.h"
#include "LockKinds.h"
#include "StoreState.h"
#include "TempDir.h"

using zeltrova_test::FailingSqliteVfs;

namespace {

// Every kind of lock's work, one after the other in one lock, in an order in which each succeeds.
const char* const kSteps[] = {"rewrite",   "revert",      "snapshot",   "viewCreation", "store",
                              "importCopy", "viewRemoval", "importMove", "pageRemoval",  "documentRemoval"};

struct Fault {
    const char* name;
    std::function<void(FailingSqliteVfs&, int)> arm;
};

const Fault kFaults[] = {
    {"full disk on a write", [](FailingSqliteVfs& vfs, int n) { vfs.failWriteAt(n, SQLITE_FULL); }},
    {"I/O error on a write", [](FailingSqliteVfs& vfs, int n) { vfs.failWriteAt(n, SQLITE_IOERR_WRITE); }},
    {"I/O error on a sync", [](FailingSqliteVfs& vfs, int n) { vfs.failSyncAt(n); }},
};

struct LockRun {
    std::vector<std::string> stepFailures;  // per step: empty when it succeeded, else what it threw
    std::string commitFailure;              // empty when the commit succeeded
};

// One lock over every step, catching each step's failure and going on; fault (when given) is armed once the
// repository is open.
LockRun runSteps(const std::string& folder, const std::function<void()>& arm) {
    LockRun run;
    crashcheck::OpenedRepository opened(folder);
    if (arm) arm();
    {
        DocumentRepositoryLock lock(&opened.repository(), 1);
        for (const char* step : kSteps) {
            try {
                crashcheck::findLockKind(step)->work(opened.repository(), lock.getContext(), folder);
                run.stepFailures.emplace_back();
            } catch (const std::exception& e) {
                run.stepFailures.emplace_back(std::string("threw: ") + e.what());
            }
        }
        try {
            lock.release();
        } catch (const std::exception& e) {
            run.commitFailure = e.what();
        }
    }
    try {
        opened.close();
    } catch (const std::exception&) {
    }
    return run;
}

}  // namespace

class EndedByTheDatabaseTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(EndedByTheDatabaseTest);
    CPPUNIT_TEST(aLockThatGoesOnAfterTheDatabaseFailedStoresNothing);
    CPPUNIT_TEST_SUITE_END();

public:
    void aLockThatGoesOnAfterTheDatabaseFailedStoresNothing() {
        zeltrova_test::TempDir temp;
        const std::string prepared = temp.file("prepared/repository");
        const std::string folder = temp.file("run/repository");
        crashcheck::prepare(prepared);
        const crashcheck::StoreState before = crashcheck::stateOf(prepared);

        // Without a fault every step succeeds and the lock changes the store.
        crashcheck::copyRepository(prepared, folder);
        const LockRun clean = runSteps(folder, nullptr);
        for (size_t i = 0; i < clean.stepFailures.size(); ++i) {
            CPPUNIT_ASSERT_MESSAGE(std::string(kSteps[i]) + " " + clean.stepFailures[i], clean.stepFailures[i].empty());
        }
        CPPUNIT_ASSERT_MESSAGE(clean.commitFailure, clean.commitFailure.empty());
        CPPUNIT_ASSERT(crashcheck::stateOf(folder) != before);

        std::string problems;
        int fired = 0, insideTheSteps = 0;
        for (const Fault& fault : kFaults) {
            for (int n = 1;; ++n) {
                const std::string what = std::string(fault.name) + " " + std::to_string(n) + ": ";
                crashcheck::copyRepository(prepared, folder);
                FailingSqliteVfs vfs;
                const LockRun run = runSteps(folder, [&] { fault.arm(vfs, n); });
                if (vfs.injected() == 0) break;
                ++fired;
                if (run.commitFailure.empty()) problems += what + "the lock's commit reported success\n";
                // Once a step has failed, every later one is refused.
                size_t first = 0;
                while (first < run.stepFailures.size() && run.stepFailures[first].empty()) ++first;
                if (first < run.stepFailures.size()) ++insideTheSteps;
                for (size_t i = first; i < run.stepFailures.size(); ++i) {
                    if (run.stepFailures[i].empty()) {
                        problems += what + kSteps[i] + " succeeded after " + kSteps[first] + " " +
                                    run.stepFailures[first] + "\n";
                    }
                }
                for (const std::string& problem : crashcheck::problemsAfterOpening(folder, before, before)) {
                    problems += what + problem + "\n";
                }
            }
        }
        CPPUNIT_ASSERT_MESSAGE(problems, problems.empty());
        // The failures came inside the steps as well as at the commit.
        CPPUNIT_ASSERT(insideTheSteps > 0);
        CPPUNIT_ASSERT(fired > insideTheSteps);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(EndedByTheDatabaseTest);
