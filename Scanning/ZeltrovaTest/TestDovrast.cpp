/*
 * Tests how the list of scan servers is read, first by the connector from a file path and then by
 * the manager from the folder named in the domain configuration. Both tests write the same
 * two-server file into their own scratch folder, so neither depends on the other. The manager test
 * runs on the in-memory SimpleDomain.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "DovrastManager.h"
#include "Env.h"
#include "SimpleObjects.h"
#include "ZeltrovaTestApp.h"
#include "qmdisk.h"

namespace {

// A configuration folder in the scratch folder holding a DistrScanConfig file with two servers; the folder.
std::string writeDistrScanConfig(const std::string& name) {
    // The name is appended without a separator, so the scratch folder's own text has to end in
    // one.
    const std::string folder = ZeltrovaTestApp::scratchFolder() + name;
    qmdisk::createDirectories(qmdisk::Env::Default(), folder);
    const std::string text =
        "<?xml version=\"1.0\"?>\n<DistrScanConfig>\n"
        " <Server name=\"first\" address=\"127.0.0.1\" port=\"8034\" prefix=\"\" interval=\"600\"/>\n"
        " <Server name=\"second\" address=\"127.0.0.1\" port=\"8035\" prefix=\"\" interval=\"600\"/>\n"
        "</DistrScanConfig>\n";
    qmdisk::writeStringToFile(qmdisk::Env::Default(), text,
                              qmdisk::joinPath(folder, DovrastConnector::kConfigFileName));
    return folder;
}

}  // namespace

class TestDovrastConnector : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestDovrastConnector);
    CPPUNIT_TEST(testReadConfig);
    CPPUNIT_TEST_SUITE_END();

public:
    void testReadConfig() {
        DovrastConnector connector;
        ZeltrovaException ex;
        // A missing file must make init fail; the same connector is then used for the good file,
        // so a failure must not spoil it.
        CPPUNIT_ASSERT(!connector.init(qmdisk::Env::Default(), ZeltrovaTestApp::scratchFolder() + "missing.xml", ex));
        const std::string file = qmdisk::joinPath(writeDistrScanConfig("connector"), DovrastConnector::kConfigFileName);
        // Reading the file twice must still give 2 servers and not 4: each successful init
        // replaces the list.
        for (int i = 0; i < 2; ++i) {
            CPPUNIT_ASSERT(connector.init(qmdisk::Env::Default(), file, ex));
            CPPUNIT_ASSERT_EQUAL(2, connector.getServerCount());
        }
        // Indexes start at 0, so 1 is the second server; index 2, just past the end, must give
        // null.
        const DovrastServer* second = connector.getServer(1);
        CPPUNIT_ASSERT_EQUAL(Zeltrova::u8string("second"), second->name);
        CPPUNIT_ASSERT_EQUAL(int32_t(8035), second->port);
        CPPUNIT_ASSERT(second->prefix.empty());
        CPPUNIT_ASSERT_EQUAL(int32_t(600), second->interval);
        CPPUNIT_ASSERT(!connector.getServer(2));
        // A configuration that declares a document type is refused, naming the file; the servers stay.
        std::string text;
        CPPUNIT_ASSERT(qmdisk::readFileToString(qmdisk::Env::Default(), file, text));
        // Inserted after the first line break because XML allows a document type only after the
        // XML declaration.
        text.insert(text.find('\n') + 1, "<!DOCTYPE DistrScanConfig [<!ENTITY e \"first\">]>\n");
        CPPUNIT_ASSERT(qmdisk::writeStringToFile(qmdisk::Env::Default(), text, file));
        // Cleared so that the text checked below can come only from this call.
        ex.clear();
        CPPUNIT_ASSERT(!connector.init(qmdisk::Env::Default(), file, ex));
        CPPUNIT_ASSERT_MESSAGE(
            ex.format(), ex.format().find("Refused " + file + ": it declares a document type") != std::string::npos);
        CPPUNIT_ASSERT_EQUAL(2, connector.getServerCount());
    }
};

class TestDovrastManager : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestDovrastManager);
    CPPUNIT_TEST(testReadConfig);
    CPPUNIT_TEST_SUITE_END();

public:
    void testReadConfig() {
        SimpleDomain domain;
        DovrastComponent component;
        DovrastConnector connector;
        // The manager gets bare pointers to the three objects. They are declared before it and
        // therefore destroyed after it.
        DovrastManager manager(&domain, &component, &connector, qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT_EQUAL(AS_ACTIVATED, component.activate(&domain, ex));
        // No repository folder is configured yet, so init must fail. Setting the key below and
        // calling the same manager again shows that a failed init can be repeated.
        CPPUNIT_ASSERT(!manager.init(ZeltrovaTestApp::scratchFolder() + "work", "user", ex));
        domain.getConfiguration()->setValue("Zeltrova.Directory.Repository", writeDistrScanConfig("repository"));
        ex.clear();
        const bool initialised = manager.init(ZeltrovaTestApp::scratchFolder() + "work", "user", ex);
        CPPUNIT_ASSERT_MESSAGE(ex.format(), initialised);
        // Read through the connector passed in, which shows that the manager filled that object
        // and not one of its own.
        CPPUNIT_ASSERT_EQUAL(2, connector.getServerCount());
        CPPUNIT_ASSERT(qmdisk::isDirectory(qmdisk::Env::Default(), manager.getJobFolder()));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestDovrastConnector);
CPPUNIT_TEST_SUITE_REGISTRATION(TestDovrastManager);
