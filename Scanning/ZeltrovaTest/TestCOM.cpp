/*
 * Checks the capture application's COM objects from the client side, going from the application to
 * its domains and on to one domain. Both tests begin with the same helper, whose assertions stop
 * them at the first step that fails. They need an environment in which the application object can
 * be obtained by name.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "CActiveScriptHost.h"
#include "ZeltrovaTestApp.h"
#include "zcomCapture.h"
#include "zcomVariant.h"

namespace {

// The capture application's object, asserting each step.
ReferencedPtr<zcomIApplication> startApplication() {
    ReferencedPtr<zcomIDispatch> object;
    ZeltrovaException ex;
    const bool found = CActiveScriptHost::GetObjectHelper("Quennmark.Zeltrova", object, ex);
    // The exception text is the assertion message, so a failed lookup shows its cause.
    CPPUNIT_ASSERT_MESSAGE(ex.format(), found);
    CPPUNIT_ASSERT(object);
    ReferencedPtr<zcomIApplication> application;
    // Result codes are compared by name so that a mismatch prints readable names.
    CPPUNIT_ASSERT_EQUAL(zcomResultName(S_OK), zcomResultName(zcomQueryInterface(object.get(), application)));
    CPPUNIT_ASSERT(application);
    return application;
}

}  // namespace

class TestCOM : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestCOM);
    CPPUNIT_TEST(testStartCOM);
    CPPUNIT_TEST(testAccessDomains);
    CPPUNIT_TEST_SUITE_END();

public:
    // The returned object is dropped at once; the assertions inside the helper are the whole test.
    void testStartCOM() { startApplication(); }

    // The domain read is the one the configuration names ("Zeltrova.Domain"), else "Default".
    void testAccessDomains() {
        ReferencedPtr<zcomIApplication> application = startApplication();
        ReferencedPtr<zcomIDispatch> collection;
        CPPUNIT_ASSERT_EQUAL(zcomResultName(S_OK), zcomResultName(application->domains(collection.getAssigmentAddress())));
        CPPUNIT_ASSERT(collection);
        ReferencedPtr<zcomIDomains> domains;
        CPPUNIT_ASSERT_EQUAL(zcomResultName(S_OK), zcomResultName(zcomQueryInterface(collection.get(), domains)));
        Zeltrova::u8string name;
        // A key that is present but empty is treated like a missing one.
        if (!ZeltrovaTestApp::sharedConfiguration().getValue("Zeltrova.Domain", name) || name.empty()) name = "Default";
        zcomVariant item;
        CPPUNIT_ASSERT_EQUAL_MESSAGE(name, zcomResultName(S_OK),
                                     zcomResultName(domains->item(zcomVariant::fromText(name), &item)));
        // The type is checked before the pointer is read, as the variant holds an object only when
        // it is VT_DISPATCH.
        CPPUNIT_ASSERT(item.vt() == VT_DISPATCH && item.pdispVal());
        ReferencedPtr<zcomIDomain> domain;
        CPPUNIT_ASSERT_EQUAL(zcomResultName(S_OK), zcomResultName(zcomQueryInterface(item.pdispVal(), domain)));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestCOM);
