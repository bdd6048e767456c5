// Our mutex under ThreadSanitizer's lock-order checks: an inversion on it is reported like one on std::mutex,
// and a consistent order (with a recursive hold) is not. Built only in the thread-sanitizer build.
#include <cppunit/extensions/HelperMacros.h>

#include "ProgramRun.h"

class LockOrderTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(LockOrderTest);
    CPPUNIT_TEST(inversionsAreReported);
    CPPUNIT_TEST_SUITE_END();

public:
    void inversionsAreReported() {
        const struct {
            const char* order;
            bool reported;
        } cases[] = {{"inverted", true}, {"ordered", false}};
        for (const auto& c : cases) {
            zeltrova_test::TempDir dir;
            const zeltrova_test::ProgramRun run = zeltrova_test::runProgram(dir, {LOCK_ORDER_PROBE_PROGRAM, c.order});
            const bool reported = run.err.find("ThreadSanitizer: lock-order-inversion") != std::string::npos;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(c.order) + "\n" + run.err, c.reported, reported);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.order, c.reported ? 66 : 0, run.exitCode);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(LockOrderTest);
