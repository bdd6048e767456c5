// The export manager checks that the client self-check program carries as well.
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>

#include "ScanWSManager.h"
#include "ScanWSService.h"
#include "qmxml.h"

using Zeltrova::u8string;

namespace {

// A scan component that takes every registration and implements nothing else.
class SimpleScanComponent : public zmozIScanComponent {
public:
    // By the XPCOM rule the caller owns the pointer it receives, so a reference is added before it
    // is handed out. An unknown interface yields null together with the error.
    nsresult QueryInterface(const nsIID& iid, void** result) override {
        if (iid.Equals(NS_GET_IID(zmozIScanComponent)) || iid.Equals(NS_GET_IID(nsISupports))) {
            AddRef();
            *result = static_cast<zmozIScanComponent*>(this);
            return NS_OK;
        }
        *result = nullptr;
        return NS_NOINTERFACE;
    }
    // The count starts at 0, so a new object belongs to nobody until its first holder, here an
    // nsCOMPtr, raises it to 1.
    uint32_t AddRef() override { return ++count; }
    uint32_t Release() override {
        // The result is kept in a local because count is gone once the object has deleted itself,
        // and another thread might change it between two reads.
        const uint32_t left = --count;
        if (left == 0) delete this;
        return left;
    }
    // The pointer is neither stored nor referenced, so this component does not keep a service
    // alive.
    nsresult RegisterBatchExport(zmozIScanBatchExport*) override { return NS_OK; }
    nsresult UnregisterBatchExport(zmozIScanBatchExport*) override { return NS_OK; }
    // This and the next method leave their out parameters untouched, so a caller has to look at
    // the result code first.
    nsresult GetBatchExportCount(uint32_t*) override { return NS_ERROR_NOT_IMPLEMENTED; }
    nsresult GetBatchExport(uint32_t, zmozIScanBatchExport**) override { return NS_ERROR_NOT_IMPLEMENTED; }

private:
    std::atomic<uint32_t> count{0};
};

// A "ScanWebServices"-like root with one "Service" child of the given attributes.
qmxml::XMLDocPtr servicesDocument(const char* rootName,
                                  std::initializer_list<std::pair<const char*, const char*>> attributes) {
    qmxml::XMLDocPtr doc;
    doc.create(rootName);
    qmxml::Node service = doc.getRootElement().addChild("Service");
    // Each value goes in as text, the port included; turning "8080" into a number is left to the
    // code under test.
    for (const auto& [name, value] : attributes) service.setPropertyString(name, value);
    return doc;
}

}  // namespace

class TestScanWSManager : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestScanWSManager);
    CPPUNIT_TEST(testReadConfigFail1);
    CPPUNIT_TEST(testReadConfigFail2);
    CPPUNIT_TEST(testReadConfig);
    CPPUNIT_TEST_SUITE_END();

public:
    void testReadConfigFail1() {
        // Declared before the manager and thus destroyed after it, so the component outlives the
        // manager that was configured with it.
        nsCOMPtr<SimpleScanComponent> component(new SimpleScanComponent());
        // The name differs from the expected one just by its last character, so a comparison of
        // the beginning alone would let it through.
        qmxml::XMLDocPtr doc = servicesDocument("ScanWebServices2", {{"caption", "Test"}, {"port", "8080"}});
        ScanWSManager manager(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!manager.configure(component.get(), nullptr, doc.getRootElement(), "user", "", ex));
        // Only the last message is compared; others may come before it.
        CPPUNIT_ASSERT_EQUAL(std::string("Wrong node name, expected ScanWebServices, found: ScanWebServices2"),
                             ex.messages().back());
        // A refused configuration must leave the manager stopped.
        CPPUNIT_ASSERT_EQUAL(ScanWSManager::kStopped, manager.getState());
    }

    void testReadConfigFail2() {
        nsCOMPtr<SimpleScanComponent> component(new SimpleScanComponent());
        // The misspelt "capton" is the point of this test: it leaves the required caption missing.
        // Correcting it would defeat the test.
        qmxml::XMLDocPtr doc = servicesDocument("ScanWebServices", {{"capton", "Test"}, {"port", "8080"}});
        ScanWSManager manager(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!manager.configure(component.get(), nullptr, doc.getRootElement(), "user", "", ex));
        // The whole list is compared, in order: first the cause, then the step that failed because
        // of it. An extra message fails the test as well.
        const std::vector<std::string> expected = {"Missing attribute 'caption'", "Failed to read service"};
        CPPUNIT_ASSERT(expected == ex.messages());
    }

    void testReadConfig() {
        nsCOMPtr<SimpleScanComponent> component(new SimpleScanComponent());
        qmxml::XMLDocPtr doc = servicesDocument(
            "ScanWebServices", {{"caption", "Test"}, {"address", "server"}, {"port", "8080"}, {"prefix", "/path/Upload"}});
        ScanWSManager manager(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, doc.getRootElement(), "user", "", ex));
        CPPUNIT_ASSERT_EQUAL(1, manager.getServiceCount());
        nsCOMPtr<zmozIScanBatchExport> service;
        // getter_AddRefs passes the returned reference to the nsCOMPtr, which releases it at the
        // end of the test.
        CPPUNIT_ASSERT_EQUAL(NS_OK, manager.getService(0, getter_AddRefs(service)));
        CPPUNIT_ASSERT(service);
        // The cast is unchecked and holds only as long as the manager's services are ScanWSService
        // objects.
        const ScanWSServiceConfig& config = static_cast<ScanWSService*>(service.get())->getConfig();
        CPPUNIT_ASSERT_EQUAL(u8string("Test"), config.getCaption());
        // Attribute and getter names differ: address is read back by getServer, and prefix by
        // getPath below.
        CPPUNIT_ASSERT_EQUAL(u8string("server"), config.getServer());
        CPPUNIT_ASSERT_EQUAL(int32_t(8080), config.getPort());
        CPPUNIT_ASSERT_EQUAL(u8string("/path/Upload"), config.getPath());
        // The document gives no value for the last three settings, so these are the defaults.
        CPPUNIT_ASSERT_EQUAL(int32_t(0), config.getBlockSize());
        CPPUNIT_ASSERT(!config.getUploadOnlyActive());
        CPPUNIT_ASSERT_EQUAL(ScanWSServiceConfig::AM_NONE, config.getAttrMode());
        nsCOMPtr<zmozIScanBatchExport> none;
        // One service means that 0 is the only valid index; 1 is just past the end and must fail
        // and leave the pointer null.
        CPPUNIT_ASSERT_EQUAL(nsresult(0x80004005), manager.getService(1, getter_AddRefs(none)));
        CPPUNIT_ASSERT(!none);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestScanWSManager);
