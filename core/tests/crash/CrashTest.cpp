// A share of the crash table (CrashTable.h), as the test build runs it: every kind of lock killed before at most
// kLockKills of its file steps, spread over the lock from a first step drawn with a seed that each run prints, each
// kill followed by one kill during the next open's clean-up at a step drawn with the same seed (ZELTROVA_CRASH_SEED
// draws the same kills again). The whole table, with a kill before every step of every lock and of every clean-up,
// is repository_crash_table of the release build (make crash-table). A test per kind, so that they run side by side.
#include <cppunit/extensions/HelperMacros.h>

#include <iostream>
#include <string>

#include "CrashTable.h"
#include "KindTests.h"
#include "TempDir.h"

// Every kill is a fork of this process: a small AddressSanitizer quarantine keeps the memory that each fork copies
// small (with the default 256 MB a fork costs more than the run it makes).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

// Each kill costs a few copies of the process and opens of the repository: with every step of the longest locks
// (60 and more) a kind took minutes beside busy cores.
constexpr int kLockKills = 16;

uint64_t seed() {
    static const uint64_t drawn = crashcheck::crashSeed();
    return drawn;
}

void runTable(const crashcheck::LockKind& kind) {
    const std::string replay = "ZELTROVA_CRASH_SEED=" + std::to_string(seed()) + " runs the same kills";
    std::cout << kind.name << ": kills drawn with seed " << seed() << " (" << replay << ")" << std::endl;
    // In memory: the table makes and removes thousands of files, which a busy disk would hold up one by one.
    zeltrova_test::TempDir temp{zeltrova_test::TempDir::InMemory{}};
    crashcheck::CrashTableOptions options;
    options.folder = temp.file("table");
    options.kinds = {kind.name};
    options.maxLockKills = kLockKills;
    options.seed = seed();
    const crashcheck::CrashTableResult result = crashcheck::runCrashTable(options);
    std::string failures;
    for (size_t i = 0; i < result.failures.size() && i < 20; ++i) failures += result.failures[i] + "\n";
    CPPUNIT_ASSERT_MESSAGE(std::to_string(result.failures.size()) + " failures (" + replay + "):\n" + failures,
                           result.failures.empty());
    // The kind was killed all through its lock and in a clean-up after it.
    CPPUNIT_ASSERT(result.lockKills >= 5);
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
