// The module registry.
#include <cppunit/extensions/HelperMacros.h>

#include <string>

#include "Lumbrix.h"

// Drives the module registry through load, lookup and teardown. One test fails a load from a
// missing folder and then loads from the current one; the other loads with a null folder and looks
// at the module's function table. CppUnit runs the teardown after each test, so loaded modules
// don't carry over into the next.
class TestInit : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestInit);
    CPPUNIT_TEST(testInit);
    CPPUNIT_TEST(testInitQdx2);
    CPPUNIT_TEST_SUITE_END();

public:
    void tearDown() override { lumbrixModulesDestroy(); }

    void testInit() {
        CPPUNIT_ASSERT(lumbrixModulesInit("/nonexistent/lumbrix/modules") != 0);
        // A failed load must leave nothing to look up, and must not block the load that follows.
        CPPUNIT_ASSERT(lumbrixModulesGet(LUMBRIX_MODULE_QDX2) == nullptr);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixModulesInit("."));
        const LumbrixModule* module = lumbrixModulesGet(LUMBRIX_MODULE_QDX2);
        CPPUNIT_ASSERT(module != nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("."), std::string(module->instance->folder));
    }

    void testInitQdx2() {
        CPPUNIT_ASSERT_EQUAL(0, lumbrixModulesInit(nullptr));
        const LumbrixModule* module = lumbrixModulesGet("ZELTROVA_QDX2");
        CPPUNIT_ASSERT(module != nullptr);
        CPPUNIT_ASSERT(lumbrixModulesGet("NO_SUCH_MODULE") == nullptr);
        CPPUNIT_ASSERT(module->init && module->send && module->close && module->getName);
        CPPUNIT_ASSERT(module->requestFile && module->requestConfig && module->requestConfig2 && module->setState);
        CPPUNIT_ASSERT(module->requestTaskList && module->requestTask && module->pushObject && module->cleanCache);
        CPPUNIT_ASSERT(module->instance != nullptr && module->instance->folder != nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("ZELTROVA_QDX2"), std::string(module->getName()));
        // tearDown destroys the registry again after this, so a second destroy has to be harmless.
        lumbrixModulesDestroy();
        CPPUNIT_ASSERT(lumbrixModulesGet("ZELTROVA_QDX2") == nullptr);
    }
};

CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(TestInit, "All Tests");
