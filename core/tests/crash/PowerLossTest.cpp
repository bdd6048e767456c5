// A share of the power-loss table (CrashTable.h), as the test build runs it: the power goes before at most
// kPowerCuts of a lock's file steps, spread over the lock from a first step drawn with a seed that each run prints
// (ZELTROVA_CRASH_SEED draws the same again); the repository then opens exactly as it was before the lock or as it
// is after it, with every row's files and no other file. The whole table is repository_crash_table's of the release
// build (make crash-table). A test per kind of lock.
#include <cppunit/extensions/HelperMacros.h>

#include <iostream>
#include <string>

#include "CrashTable.h"
#include "KindTests.h"
#include "TempDir.h"

namespace {

// Each cut costs a copy of the process and two opens of the repository: with every step of the longest locks (60
// and more) a kind took minutes beside busy cores.
constexpr int kPowerCuts = 16;

uint64_t seed() {
    static const uint64_t drawn = crashcheck::crashSeed();
    return drawn;
}

void losePowerAtSteps(const crashcheck::LockKind& kind) {
    const std::string replay = "ZELTROVA_CRASH_SEED=" + std::to_string(seed()) + " runs the same cuts";
    std::cout << kind.name << ": power cuts drawn with seed " << seed() << " (" << replay << ")" << std::endl;
    // In memory: the table makes and removes thousands of files, which a busy disk would hold up one by one.
    zeltrova_test::TempDir temp{zeltrova_test::TempDir::InMemory{}};
    crashcheck::CrashTableOptions options;
    options.folder = temp.file("table");
    options.kinds = {kind.name};
    options.maxLockKills = kPowerCuts;
    options.seed = seed();
    const crashcheck::CrashTableResult result = crashcheck::runPowerLossTable(options);
    std::string failures;
    for (size_t i = 0; i < result.failures.size() && i < 20; ++i) failures += result.failures[i] + "\n";
    CPPUNIT_ASSERT_MESSAGE(std::to_string(result.failures.size()) + " failures (" + replay + "):\n" + failures,
                           result.failures.empty());
    // The power went all through the lock.
    CPPUNIT_ASSERT(result.lockKills >= 5);
}

}  // namespace

class PowerLossTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(PowerLossTest);
    CPPUNIT_TEST_SUITE_ADD_CUSTOM_TESTS(addKinds);
    CPPUNIT_TEST_SUITE_END();

public:
    static void addKinds(TestSuiteBuilderContextType& context) { crashcheck::addKindTests(context, losePowerAtSteps); }
};

CPPUNIT_TEST_SUITE_REGISTRATION(PowerLossTest);
