// A share of the crash table (CrashTable.h), as the test build runs it: every kind of lock killed before at most
// kShareSteps of its file steps, spread over the lock from a first step drawn with a seed that each run prints, each
// kill followed by one kill during the next open's clean-up at a step drawn with the same seed (ZELTROVA_CRASH_SEED
// draws the same kills again). The whole table, with a kill before every step of every lock and of every clean-up,
// is repository_crash_table of the release build (make crash-table). A test per kind, so that they run side by side.
#include <cppunit/extensions/HelperMacros.h>

#include <string>

#include "KindTests.h"

// Every kill is a fork of this process: a small AddressSanitizer quarantine keeps the memory that each fork copies
// small (with the default 256 MB a fork costs more than the run it makes).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

void runTable(const crashcheck::LockKind& kind) {
    const crashcheck::CrashTableResult result = crashcheck::runShare(kind, crashcheck::runCrashTable, "kills");
    // Each kill of the lock was followed by a kill in a clean-up after it.
    CPPUNIT_ASSERT(result.cleanUpKills >= 1);
}

}  // namespace

class CrashTableTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CrashTableTest);
    CPPUNIT_TEST_SUITE_ADD_CUSTOM_TESTS(addKinds);
    CPPUNIT_TEST_SUITE_END();

public:
    static void addKinds(TestSuiteBuilderContextType& context) { crashcheck::addKindTests(context, runTable); }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CrashTableTest);

// CTest runs each table's kinds that core/tests/crash/CMakeLists.txt lists (CTEST_LOCK_KINDS): a kind missing there
// would never run.
class LockKindsTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(LockKindsTest);
    CPPUNIT_TEST(ctestRunsEveryKind);
    CPPUNIT_TEST_SUITE_END();

public:
    void ctestRunsEveryKind() {
        const std::string listed = std::string(",") + CTEST_LOCK_KINDS + ",";
        for (const crashcheck::LockKind& kind : crashcheck::lockKinds()) {
            CPPUNIT_ASSERT_MESSAGE(kind.name + " is not among the kinds that core/tests/crash/CMakeLists.txt lists",
                                   listed.find("," + kind.name + ",") != std::string::npos);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(LockKindsTest);
