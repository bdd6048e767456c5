// A share of the power-loss table (CrashTable.h), as the test build runs it: the power goes before at most
// kShareSteps of a lock's file steps, spread over the lock from a first step drawn with a seed that each run prints
// (ZELTROVA_CRASH_SEED draws the same again); the repository then opens exactly as it was before the lock or as it
// is after it, with every row's files and no other file. The whole table is repository_crash_table's of the release
// build (make crash-table). A test per kind of lock.
#include <cppunit/extensions/HelperMacros.h>

#include "KindTests.h"

namespace {

void losePowerAtSteps(const crashcheck::LockKind& kind) {
    crashcheck::runShare(kind, crashcheck::runPowerLossTable, "power cuts");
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
