// The crash table (CrashTable.h) as the test build runs it: every kind of lock killed before every file step, each
// kill followed by one kill during the next open's clean-up (a different step each time). The whole table, with a
// kill before every step of every clean-up, is repository_crash_table of the release build. Three suites, so that
// they run side by side.
#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <vector>

#include "CrashTable.h"
#include "TempDir.h"

namespace {

void runTable(const std::vector<std::string>& kinds) {
    zeltrova_test::TempDir temp;
    crashcheck::CrashTableOptions options;
    options.folder = temp.file("table");
    options.kinds = kinds;
    const crashcheck::CrashTableResult result = crashcheck::runCrashTable(options);
    std::string failures;
    for (size_t i = 0; i < result.failures.size() && i < 20; ++i) failures += result.failures[i] + "\n";
    CPPUNIT_ASSERT_MESSAGE(std::to_string(result.failures.size()) + " failures:\n" + failures, result.failures.empty());
    // Every kind was killed somewhere in its lock and in a clean-up after it.
    CPPUNIT_ASSERT(result.lockKills >= static_cast<int>(kinds.size()) * 5);
    CPPUNIT_ASSERT(result.cleanUpKills >= static_cast<int>(kinds.size()));
}

}  // namespace

class CrashTableNewContentTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CrashTableNewContentTest);
    CPPUNIT_TEST(killedLocksLeaveTheStateBeforeOrAfter);
    CPPUNIT_TEST_SUITE_END();

public:
    void killedLocksLeaveTheStateBeforeOrAfter() { runTable({"store", "rewrite", "viewCreation", "importCopy"}); }
};

class CrashTableSnapshotTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CrashTableSnapshotTest);
    CPPUNIT_TEST(killedLocksLeaveTheStateBeforeOrAfter);
    CPPUNIT_TEST_SUITE_END();

public:
    void killedLocksLeaveTheStateBeforeOrAfter() { runTable({"snapshot", "revert", "importMove"}); }
};

class CrashTableRemovalTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CrashTableRemovalTest);
    CPPUNIT_TEST(killedLocksLeaveTheStateBeforeOrAfter);
    CPPUNIT_TEST_SUITE_END();

public:
    void killedLocksLeaveTheStateBeforeOrAfter() { runTable({"viewRemoval", "pageRemoval", "documentRemoval"}); }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CrashTableNewContentTest);
CPPUNIT_TEST_SUITE_REGISTRATION(CrashTableSnapshotTest);
CPPUNIT_TEST_SUITE_REGISTRATION(CrashTableRemovalTest);
