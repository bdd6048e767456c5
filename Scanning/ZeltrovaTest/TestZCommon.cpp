/*
 * Checks how failed components are recorded, both directly and through the component manager, and
 * how a dialog task changes a caller's counter when it is run, executed and released.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "SimpleObjects.h"

class TestZCommon : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestZCommon);
    CPPUNIT_TEST(testFailedComponent1);
    CPPUNIT_TEST(testFailedComponent2);
    CPPUNIT_TEST(testTaskWithDialog);
    CPPUNIT_TEST_SUITE_END();

public:
    void testFailedComponent1() {
        SimpleFailureComponent component;
        ZeltrovaDomainFailedComponent failed(&component, "SomeError", AS_ALREADY_ACTIVATED);
        CPPUNIT_ASSERT_EQUAL(Zeltrova::u8string("SomeError"), failed.getMessage());
        CPPUNIT_ASSERT_EQUAL(int32_t(-2), static_cast<int32_t>(failed.getStatus()));
        // The record refers to the very component it was given, so the addresses are compared.
        CPPUNIT_ASSERT(failed.getComponent() == &component);
    }

    void testFailedComponent2() {
        SimpleFailureComponent component;
        ZeltrovaDomainComponentManager manager;
        manager.registrationFailed(&component, "UserVisibleError", AS_CONFIGURATION_FAIL);
        CPPUNIT_ASSERT_EQUAL(1, manager.getFailedComponentCount());
        const ZeltrovaDomainFailedComponent* failed = manager.getFailedComponent(0);
        CPPUNIT_ASSERT(failed);
        CPPUNIT_ASSERT(failed->getComponent() == &component);
        CPPUNIT_ASSERT_EQUAL(Zeltrova::u8string("UserVisibleError"), failed->getMessage());
        CPPUNIT_ASSERT_EQUAL(int32_t(-4), static_cast<int32_t>(failed->getStatus()));
        // One failure was registered, so index 1 is past the end and gives null.
        CPPUNIT_ASSERT(!manager.getFailedComponent(1));
    }

    void testTaskWithDialog() {
        // The task gets the address of result and its release still changes the value, so result
        // is declared first and outlives the task.
        int result = 1000;
        ReferencedPtr<MyTask> task(new qmbase::ReferencedImplMT<MyTask>(&result));
        task->run();
        CPPUNIT_ASSERT_EQUAL(1001, result);
        // Set back so that execute is measured alone: it adds 1, as run did.
        result = 1000;
        task->execute("Working");
        CPPUNIT_ASSERT_EQUAL(1001, result);
        task.reset();
        CPPUNIT_ASSERT_EQUAL(1002, result);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestZCommon);
