// One CppUnit test per kind of lock, named "<Suite>::<kind>", so that each table runs every kind as a CTest test of
// its own (core/tests/crash/CMakeLists.txt lists them).
#pragma once

#include <cppunit/TestCase.h>
#include <cppunit/extensions/TestSuiteBuilderContext.h>

#include <string>

#include "LockKinds.h"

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

}  // namespace crashcheck
