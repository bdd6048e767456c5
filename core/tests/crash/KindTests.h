// One CppUnit test per kind of lock, named "<Suite>::<kind>", so that each table runs every kind as a CTest test of
// its own (core/tests/crash/CMakeLists.txt lists them); and the share of a table that such a test runs.
#pragma once

#include <cppunit/TestAssert.h>
#include <cppunit/TestCase.h>
#include <cppunit/extensions/TestSuiteBuilderContext.h>

#include <iostream>
#include <string>

#include "CrashTable.h"
#include "LockKinds.h"
#include "TempDir.h"

namespace crashcheck {

// Adds to the suite being built a test per kind of lockKinds() that runs check(kind).
template <typename Check>
void addKindTests(CppUnit::TestSuiteBuilderContextBase& context, Check check) {
    class KindTest : public CppUnit::TestCase {
    public:
        KindTest(const std::string& name, const LockKind& kind, Check check)
            : CppUnit::TestCase(name), kind_(kind), check_(check) {}
        void runTest() override { check_(kind_); }

    private:
        const LockKind& kind_;
        Check check_;
    };
    for (const LockKind& kind : lockKinds()) {
        context.addTest(new KindTest(context.getTestNameFor(kind.name), kind, check));
    }
}

// The steps of a lock before which a test ends it at most. Each ending costs a copy of the process and opens of the
// repository: with every step of the longest locks (60 and more) a kind took minutes beside busy cores.
constexpr int kShareSteps = 16;

// The seed of this run's shares, printed with each (ZELTROVA_CRASH_SEED draws the same again).
inline uint64_t shareSeed() {
    static const uint64_t drawn = crashSeed();
    return drawn;
}

// Runs table (runCrashTable or runPowerLossTable) on the kind with a share of kShareSteps steps of the lock drawn with
// shareSeed(), in memory: the table makes and removes thousands of files, which a busy disk would hold up one by
// one. Fails the test with the failures, or unless the lock was ended all through, before 5 steps or more; answers
// the result. ended names the endings in what it prints ("kills", "power cuts").
using Table = CrashTableResult (*)(const CrashTableOptions& options, std::ostream* progress);
inline CrashTableResult runShare(const LockKind& kind, Table table, const std::string& ended) {
    const std::string replay = "ZELTROVA_CRASH_SEED=" + std::to_string(shareSeed()) + " runs the same " + ended;
    std::cout << kind.name << ": " << ended << " drawn with seed " << shareSeed() << " (" << replay << ")" << std::endl;
    zeltrova_test::TempDir temp{zeltrova_test::TempDir::InMemory{}};
    CrashTableOptions options;
    options.folder = temp.file("table");
    options.kinds = {kind.name};
    options.maxLockKills = kShareSteps;
    options.seed = shareSeed();
    const CrashTableResult result = table(options, nullptr);
    std::string failures;
    for (size_t i = 0; i < result.failures.size() && i < 20; ++i) failures += result.failures[i] + "\n";
    CPPUNIT_ASSERT_MESSAGE(std::to_string(result.failures.size()) + " failures (" + replay + "):\n" + failures,
                           result.failures.empty());
    CPPUNIT_ASSERT(result.lockKills >= 5);
    return result;
}

}  // namespace crashcheck
