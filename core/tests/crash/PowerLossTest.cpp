// The power goes at every file step of a lock (PowerLossEnv: whatever no later sync made durable is taken back and
// the process ends): the repository then opens exactly as it was before the lock or as it is after it, with every
// row's files and no other file. A test per kind of lock.
#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <vector>

#include "KindTests.h"
#include "LockKinds.h"
#include "PowerLossEnv.h"
#include "Process.h"
#include "StoreState.h"
#include "TempDir.h"

using zeltrova_test::PowerLossEnv;

namespace {

// Runs one lock of the kind on the repository at folder in a copy of this process whose power goes before the n-th
// file step of the lock (0: never); the copy's exit code. Counted steps go to the file counted.
int runWithoutPower(const std::string& root, const std::string& folder, const crashcheck::LockKind& kind, int n,
                    const std::string& counted) {
    qmbase::Process copy;
    ZeltrovaException ex;
    CPPUNIT_ASSERT_MESSAGE(
        ex.format(),
        copy.startCopy(
            [&] {
                // The database keeps its own durability; the rest is tracked.
                PowerLossEnv env(root, {folder + "/db", folder + "/db-journal", folder + "/lock"});
                crashcheck::OpenedRepository opened(folder, &env);
                env.cutAt(n);
                crashcheck::runLock(opened, kind, folder);
                const int steps = env.steps();
                env.cutAt(0);
                opened.close();
                return qmdisk::writeStringToFile(qmdisk::Env::Default(), std::to_string(steps), counted) ? 0 : 1;
            },
            ex));
    CPPUNIT_ASSERT(copy.wait(qmbase::Process::kInfinite) == qmbase::Process::WaitResult::Exited);
    return copy.exitCode();
}

void losePowerAtEveryStep(const crashcheck::LockKind& kind) {
    // In memory: the table makes and removes thousands of files, which a busy disk would hold up one by one.
    zeltrova_test::TempDir temp{zeltrova_test::TempDir::InMemory{}};
    const std::string prepared = temp.file("prepared/repository");
    const std::string root = temp.file("run");
    const std::string folder = root + "/repository";
    const std::string counted = temp.file("steps");
    crashcheck::prepare(prepared);
    const crashcheck::StoreState before = crashcheck::stateOf(prepared);
    crashcheck::copyRepository(prepared, folder);
    CPPUNIT_ASSERT_EQUAL_MESSAGE(kind.name, 0, runWithoutPower(root, folder, kind, 0, counted));
    const int steps = std::stoi(zeltrova_test::readFile(counted));
    const crashcheck::StoreState after = crashcheck::stateOf(folder);
    CPPUNIT_ASSERT_MESSAGE(kind.name, before != after);
    for (int n = 1; n <= steps; ++n) {
        const std::string what = kind.name + ", power lost before step " + std::to_string(n) + ": ";
        crashcheck::copyRepository(prepared, folder);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what, PowerLossEnv::kPowerLost, runWithoutPower(root, folder, kind, n, counted));
        for (const std::string& problem : crashcheck::problemsAfterOpening(folder, before, after)) {
            CPPUNIT_FAIL(what + problem);
        }
    }
}

}  // namespace

class PowerLossTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(PowerLossTest);
    CPPUNIT_TEST_SUITE_ADD_CUSTOM_TESTS(addKinds);
    CPPUNIT_TEST_SUITE_END();

public:
    static void addKinds(TestSuiteBuilderContextType& context) {
        crashcheck::addKindTests(context, losePowerAtEveryStep);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(PowerLossTest);
