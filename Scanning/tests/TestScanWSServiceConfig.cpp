// The scan web-service configuration checks that the client self-check program carries as well.
#include <cppunit/extensions/HelperMacros.h>

#include "ScanWSServiceConfig.h"
#include "qmxml.h"

using Zeltrova::u8string;

class TestScanWSServiceConfig : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestScanWSServiceConfig);
    CPPUNIT_TEST(testConstr);
    CPPUNIT_TEST(testSave);
    CPPUNIT_TEST_SUITE_END();

public:
    void testConstr() {
        u8string caption("Caption");
        ScanWSServiceConfig config(caption, "addr", 90, "/prefix", false);
        // Changing the source string afterwards shows that the configuration holds its own copy of
        // the text.
        caption = "changed";
        CPPUNIT_ASSERT_EQUAL(u8string("Caption"), config.getCaption());
        CPPUNIT_ASSERT_EQUAL(u8string("addr"), config.getServer());
        CPPUNIT_ASSERT_EQUAL(int32_t(90), config.getPort());
        CPPUNIT_ASSERT_EQUAL(u8string("/prefix"), config.getPath());
        CPPUNIT_ASSERT(!config.getUploadOnlyActive());
        CPPUNIT_ASSERT_EQUAL(int32_t(0), config.getBlockSize());
        CPPUNIT_ASSERT_EQUAL(ScanWSServiceConfig::AM_NONE, config.getAttrMode());
        config.setAttrMode(ScanWSServiceConfig::AM_REQUEST);
        CPPUNIT_ASSERT_EQUAL(ScanWSServiceConfig::AM_REQUEST, config.getAttrMode());
        config.setMainAttribute("some-value");
        CPPUNIT_ASSERT_EQUAL(u8string("some-value"), config.getMainAttribute());
        // A copy must carry the values set after construction, not just the constructor's
        // arguments.
        ScanWSServiceConfig copy = config;
        CPPUNIT_ASSERT_EQUAL(u8string("some-value"), copy.getMainAttribute());
        CPPUNIT_ASSERT_EQUAL(ScanWSServiceConfig::AM_REQUEST, copy.getAttrMode());
    }

    void testSave() {
        ScanWSServiceConfig config("SomeCaption", "addr", 90, "/prefix", true);
        ZeltrovaException ex;
        // Saving without a node must be reported as a failure through the return value.
        CPPUNIT_ASSERT(!config.save(nullptr, ex));

        qmxml::XMLDocPtr doc;
        CPPUNIT_ASSERT(doc.create("node"));
        qmxml::Node root = doc.getRootElement();
        // The refused save may have left messages in ex, so it is emptied before it is used again.
        ex.clear();
        CPPUNIT_ASSERT(config.save(root.get(), ex));
        // Asked without a name, this takes the first child; together with the check for a next
        // element it shows that save adds exactly one Service.
        qmxml::Node service = root.getChildElement();
        CPPUNIT_ASSERT(service.isName("Service"));
        CPPUNIT_ASSERT(!service.getNextElement());
        // Values are compared in their stored text form: port 90 becomes "90" and the true passed
        // last to the constructor becomes "1" under onlyActive.
        const std::pair<const char*, const char*> present[] = {
            {"caption", "SomeCaption"}, {"address", "addr"}, {"prefix", "/prefix"}, {"port", "90"}, {"onlyActive", "1"}};
        for (const auto& [name, value] : present) {
            u8string v;
            CPPUNIT_ASSERT_MESSAGE(name, service.getPropertyString(name, v));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, u8string(value), v);
        }
        // Settings still at their defaults are left out altogether, not written as 0 or as empty
        // text. The test therefore asks whether the attribute exists and ignores v.
        for (const char* absent : {"blockSize", "attrMode", "mainAttribute", "splitAttribute"}) {
            u8string v;
            CPPUNIT_ASSERT_MESSAGE(absent, !service.getPropertyString(absent, v));
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestScanWSServiceConfig);
