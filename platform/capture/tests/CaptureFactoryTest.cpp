// Creating the application by its ProgID, the running object, and interface lookup.
#include <cppunit/extensions/HelperMacros.h>

#include <cstdlib>

#include "CaptureTestWorld.h"

using namespace capture_test;

namespace {

// Asks for T; a success must come with an object.
template <class T>
HRESULT ask(zcomIUnknown* object) {
    // The query hands its reference to out, which gives it back on return, so asking does not keep
    // object alive.
    ReferencedPtr<T> out;
    const HRESULT hr = zcomQueryInterface(object, out);
    // S_OK with a null pointer is turned into E_POINTER, so a table row that expects S_OK cannot
    // pass without an object. Other results go through unchanged, such as E_NOINTERFACE.
    return hr == S_OK && !out ? E_POINTER : hr;
}

}  // namespace

// The application finds its world through the environment variable ZELTROVA_CAPTURE_ROOT, so each
// test sets or clears it before the first zcom call. The first two tests go through class lookup,
// creation and the running object. The third starts the application through TestWorld and checks
// which interfaces its objects answer.
class CaptureFactoryTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CaptureFactoryTest);
    CPPUNIT_TEST(nothingIsInstalledWithoutAWorldFolder);
    CPPUNIT_TEST(createsAndAttachesByProgId);
    CPPUNIT_TEST(objectsAnswerTheirInterfaces);
    CPPUNIT_TEST_SUITE_END();

public:
    // The environment belongs to the whole process, and CppUnit calls tearDown after a failed
    // assertion too. Without this, the next test in the same run would start with the world folder
    // of this one.
    void tearDown() override { unsetenv("ZELTROVA_CAPTURE_ROOT"); }

    void nothingIsInstalledWithoutAWorldFolder() {
        // The cast gives both list elements the type const char*; a bare nullptr beside a string
        // literal would leave the element type of the list undeducible. A null root means the
        // variable is removed, and both passes must give the same results.
        for (const char* root : {static_cast<const char*>(nullptr), ""}) {
            if (root) {
                setenv("ZELTROVA_CAPTURE_ROOT", root, 1);
            } else {
                unsetenv("ZELTROVA_CAPTURE_ROOT");
            }
            zcomCLSID clsid{};
            CAPTURE_ASSERT_HR(CO_E_CLASSSTRING, zcomCLSIDFromProgID("Quennmark.Zeltrova", &clsid));
            // Starting from a non-null value shows that a failed creation writes null to the
            // output instead of leaving it alone.
            void* app = reinterpret_cast<void*>(1);
            CAPTURE_ASSERT_HR(REGDB_E_CLASSNOTREG,
                              zcomCreateInstance(CLSID_ZeltrovaCapture, IID_zcomIApplication, &app));
            CPPUNIT_ASSERT(app == nullptr);
            // Asking for the running object is a lookup only and must not start the application.
            ReferencedPtr<zcomIUnknown> running;
            CAPTURE_ASSERT_HR(MK_E_UNAVAILABLE,
                              zcomGetActiveObject(CLSID_ZeltrovaCapture, running.getAssigmentAddress()));
        }
        // A world folder that is not there cannot start the application.
        setenv("ZELTROVA_CAPTURE_ROOT", "/nonexistent/zeltrova-world", 1);
        // With the variable set, the result moves from REGDB_E_CLASSNOTREG to
        // CO_E_SERVER_EXEC_FAILURE. A caller can thus tell an application that is not installed
        // from one that is installed but cannot start.
        void* app = nullptr;
        CAPTURE_ASSERT_HR(CO_E_SERVER_EXEC_FAILURE,
                          zcomCreateInstance(CLSID_ZeltrovaCapture, IID_zcomIApplication, &app));
    }

    // Follows one application from its ProgID to its end: nothing runs, it is created, attached
    // to, created again, and gone once the last reference is dropped. The final check works only
    // if every reference taken on the way is released, so a new pointer added here needs its own
    // reset.
    void createsAndAttachesByProgId() {
        // Declared first, so it is destroyed last, after the pointers to objects that read this
        // world, even when an assertion ends the test early.
        TestWorld world;
        world.addDomain("alpha");
        setenv("ZELTROVA_CAPTURE_ROOT", world.root().c_str(), 1);
        zcomCLSID clsid{};
        CAPTURE_ASSERT_HR(CO_E_CLASSSTRING, zcomCLSIDFromProgID("Quennmark.Other", &clsid));
        CAPTURE_ASSERT_HR(S_OK, zcomCLSIDFromProgID("Quennmark.Zeltrova", &clsid));
        CPPUNIT_ASSERT(clsid == CLSID_ZeltrovaCapture);
        void* raw = nullptr;
        // An interface id is passed as the class id. It names no class, so creation must fail
        // although a world is now set.
        CAPTURE_ASSERT_HR(REGDB_E_CLASSNOTREG, zcomCreateInstance(IID_zcomIApplication, IID_IDispatch, &raw));

        ReferencedPtr<zcomIUnknown> running;
        CAPTURE_ASSERT_HR(MK_E_UNAVAILABLE, zcomGetActiveObject(clsid, running.getAssigmentAddress()));
        // raw is a void pointer, so it may be cast back only to the interface that was asked for,
        // here IDispatch. Storing it through getAssigmentAddress adds no reference: dispatch takes
        // over the one that the creation gave, and its reset gives it back.
        CAPTURE_ASSERT_HR(S_OK, zcomCreateInstance(clsid, IID_IDispatch, &raw));
        ReferencedPtr<zcomIDispatch> dispatch;
        *dispatch.getAssigmentAddress() = static_cast<zcomIDispatch*>(raw);
        auto app = query<zcomIApplication>(dispatch.get());
        // Serves as a check that the application reads the world. The returned domain is dropped
        // at once, so it does not keep anything running later.
        getDomain(app.get(), "alpha");

        // While it runs, it is found and attached to; all of it reads the same world.
        CAPTURE_ASSERT_HR(S_OK, zcomGetActiveObject(clsid, running.getAssigmentAddress()));
        auto attached = query<zcomIApplication>(running.get());
        getDomain(attached.get(), "alpha");
        // Creating while the application already runs succeeds too. The steps below show that the
        // new pointer shares its state with app and attached.
        CAPTURE_ASSERT_HR(S_OK, zcomCreateInstance(clsid, IID_zcomIApplication, &raw));
        ReferencedPtr<zcomIApplication> second;
        *second.getAssigmentAddress() = static_cast<zcomIApplication*>(raw);
        auto sink = makeSink<zcomIDomainListener>();
        uint32_t cookie = 0;
        // The listener is registered through second, while the connection below is made through
        // app. The one event in the sink shows that both lead to the same event source.
        CAPTURE_ASSERT_HR(S_OK, zcomAdvise(second.get(), sink.get(), IID_zcomIDomainListener, &cookie));
        CAPTURE_ASSERT_HR(S_OK,
                          getDomain(app.get(), "alpha")->connect(text("scan"), text("pw"), text("ONLINE"), nullptr));
        VARIANT_BOOL connected = 0;
        CAPTURE_ASSERT_HR(S_OK, getDomain(attached.get(), "alpha")->isConnected(&connected));
        CPPUNIT_ASSERT_EQUAL(size_t(1), sink->events.size());
        // The cookie came from second but is handed back through app, which works only because
        // they share their registrations.
        CAPTURE_ASSERT_HR(S_OK, zcomUnadvise(app.get(), IID_zcomIDomainListener, cookie));

        // Once every object is released, nothing runs any more.
        dispatch.reset();
        app.reset();
        attached.reset();
        second.reset();
        running.reset();
        sink.reset();  // its recorded event holds a domain
        CAPTURE_ASSERT_HR(MK_E_UNAVAILABLE, zcomGetActiveObject(clsid, running.getAssigmentAddress()));
    }

    void objectsAnswerTheirInterfaces() {
        TestWorld world;
        world.addDomain("alpha");
        world.addDocument("alpha", "1", {}, {{"p.pdf", "application/pdf"}});
        auto app = world.start();
        // The domain and the documents collection live only until the end of this statement, so
        // the document has to stay usable without them.
        auto document = getItem(getDocuments(getDomain(app.get(), "alpha").get()).get(), 0);
        auto page = getPages(document.get()).at(0);

        struct Case {
            // Borrowed from app, document and page, which outlive the table; no reference is
            // taken.
            zcomIUnknown* object;
            const char* name;
            // Points to one instance of the ask template, which turns the interface type into a
            // value that a table row can hold.
            HRESULT (*ask)(zcomIUnknown*);
            HRESULT expected;
        };
        const Case cases[] = {
            {app.get(), "application as IUnknown", &ask<zcomIUnknown>, S_OK},
            {app.get(), "application as IDispatch", &ask<zcomIDispatch>, S_OK},
            {app.get(), "application", &ask<zcomIApplication>, S_OK},
            {app.get(), "application as event source", &ask<zcomIConnectionPointContainer>, S_OK},
            {app.get(), "application as domain", &ask<zcomIDomain>, E_NOINTERFACE},
            {document.get(), "document", &ask<zcomIDocument>, S_OK},
            {document.get(), "document as event source", &ask<zcomIConnectionPointContainer>, S_OK},
            {document.get(), "document with error information", &ask<zcomISupportErrorInfo>, E_NOINTERFACE},
            {page.get(), "page", &ask<zcomIPage>, S_OK},
            {page.get(), "page with error information", &ask<zcomISupportErrorInfo>, S_OK},
            {page.get(), "page as document", &ask<zcomIDocument>, E_NOINTERFACE},
        };
        for (const Case& c : cases) {
            // Results are compared by name, so a failure prints E_NOINTERFACE rather than a
            // number.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, zcomResultName(c.expected), zcomResultName(c.ask(c.object)));
        }
        // Calls queryInterface directly, as ask hides the output pointer. The start value 1 shows
        // that a refusal sets it to null.
        void* out = reinterpret_cast<void*>(1);
        CAPTURE_ASSERT_HR(E_NOINTERFACE, page->queryInterface(IID_zcomIDocument, &out));
        CPPUNIT_ASSERT(out == nullptr);
        // One identity whichever interface is asked.
        auto container = query<zcomIConnectionPointContainer>(document.get());
        // Pointers to two interfaces of one object may differ, so identity is compared through
        // IUnknown, which COM requires to be the same pointer each time.
        auto viaContainer = query<zcomIUnknown>(container.get());
        auto viaDocument = query<zcomIUnknown>(document.get());
        CPPUNIT_ASSERT(viaContainer.get() == viaDocument.get());
        CPPUNIT_ASSERT_EQUAL(std::string("{299AF503-A24F-4CB9-B376-22F4B36B117C}"), zcomIIDToString(IID_zcomIDocument));
    }
};

// Adds the suite to CppUnit's default registry during static initialisation, where a test runner
// can pick it up without naming the class.
CPPUNIT_TEST_SUITE_REGISTRATION(CaptureFactoryTest);
