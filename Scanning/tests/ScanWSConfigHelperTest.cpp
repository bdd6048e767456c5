/*
 * Feeds hand-built Service elements and configs through ScanWSConfigHelper and checks what its
 * list, its getters and its error record hold afterwards. loadService turns attribute pairs into
 * an XML element and passes it to load, which appends one config per accepted element; the tests
 * then read that config by its index. A refusal returns false, leaves a message and appends
 * nothing, while odd values are replaced or kept without a message. Saving is checked by writing
 * the list under a root element and loading the children back into a second helper.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "ScanWSServiceConfig.h"
#include "qmxml.h"

using Zeltrova::u8string;

namespace {

// Reads one "Service" element with the given attributes into helper; the result of load.
bool loadService(ScanWSConfigHelper& helper, std::initializer_list<std::pair<const char*, const char*>> attributes,
                 ZeltrovaException& ex) {
    // The document is local to this call, but the callers read the config after it has returned,
    // so load must not keep anything that lives in the document.
    qmxml::XMLDocPtr doc;
    doc.create("Service");
    qmxml::Node node = doc.getRootElement();
    for (const auto& [name, value] : attributes) node.setPropertyString(name, value);
    return helper.load(node.get(), ex);
}

}  // namespace

class ScanWSConfigHelperTest : public CppUnit::TestFixture {
    // CppUnit runs just the methods listed here; a new test method that is not added to the list
    // compiles but does not run.
    CPPUNIT_TEST_SUITE(ScanWSConfigHelperTest);
    CPPUNIT_TEST(readsAServiceWithDefaults);
    CPPUNIT_TEST(portTable);
    CPPUNIT_TEST(lenientAttributes);
    CPPUNIT_TEST(refusedElementsAppendNothing);
    CPPUNIT_TEST(listAccessAndRemoval);
    CPPUNIT_TEST(saveAndReadBack);
    CPPUNIT_TEST(emptyCaptionStopsTheListSave);
    CPPUNIT_TEST_SUITE_END();

public:
    void readsAServiceWithDefaults() {
        ScanWSConfigHelper helper;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(loadService(helper, {{"caption", "Test"}, {"address", "host"}, {"port", "8080"},
                                            {"prefix", "/path/Upload"}}, ex));
        const ScanWSServiceConfig* c = helper.getConfig(0);
        CPPUNIT_ASSERT(c);
        CPPUNIT_ASSERT_EQUAL(u8string("host"), c->getServer());
        CPPUNIT_ASSERT_EQUAL(int32_t(8080), c->getPort());
        CPPUNIT_ASSERT_EQUAL(u8string("/path/Upload"), c->getPath());
        // The element carries no blockSize, onlyActive or attrMode, so these three checks pin the
        // values that stand in for absent attributes.
        CPPUNIT_ASSERT_EQUAL(int32_t(0), c->getBlockSize());
        CPPUNIT_ASSERT(!c->getUploadOnlyActive());
        CPPUNIT_ASSERT_EQUAL(ScanWSServiceConfig::AM_NONE, c->getAttrMode());
    }

    // The lower bound lies between 19 and 20: "19" falls back to 80 while "20" is kept. Zero,
    // negative and non-numeric text fall back to 80 as well, and load still returns true for each
    // of them.
    void portTable() {
        const struct {
            const char* text;
            int32_t port;
        } cases[] = {{"19", 80}, {"20", 20}, {"0", 80}, {"-5", 80}, {"abc", 80}, {"65535", 65535}};
        for (const auto& c : cases) {
            ScanWSConfigHelper helper;
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(c.text, loadService(helper, {{"caption", "x"}, {"port", c.text}}, ex));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.port, helper.getConfig(0)->getPort());
        }
    }

    // All three elements go into one helper, so the indexes 0, 1 and 2 below follow the order of
    // the load calls.
    void lenientAttributes() {
        ScanWSConfigHelper helper;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(loadService(helper, {{"caption", ""}, {"port", "81"}, {"onlyActive", "true"}, {"attrMode", "3"},
                                            {"blockSize", "-2"}, {"mainAttribute", ""}, {"splitAttribute", "S"}}, ex));
        CPPUNIT_ASSERT(loadService(helper, {{"caption", "c"}, {"port", "81"}, {"onlyActive", "1"}, {"attrMode", "2"},
                                            {"mainAttribute", "M"}}, ex));
        CPPUNIT_ASSERT(loadService(helper, {{"caption", "c"}, {"port", "81"}, {"attrMode", "1"}}, ex));
        const ScanWSServiceConfig* a = helper.getConfig(0);
        // An empty caption is replaced, which differs from a missing one: that makes load fail.
        CPPUNIT_ASSERT_EQUAL(u8string("Web service"), a->getCaption());
        // The text "true" does not switch the flag on; the second element shows that "1" does.
        CPPUNIT_ASSERT(!a->getUploadOnlyActive());
        // Mode 3 lies outside the values 1 and 2 that the other two elements use, and it ends up
        // as AM_NONE instead of failing the load.
        CPPUNIT_ASSERT_EQUAL(ScanWSServiceConfig::AM_NONE, a->getAttrMode());
        CPPUNIT_ASSERT_EQUAL(int32_t(-2), a->getBlockSize());
        CPPUNIT_ASSERT_EQUAL(u8string("S"), a->getSplitAttribute());
        const ScanWSServiceConfig* b = helper.getConfig(1);
        CPPUNIT_ASSERT(b->getUploadOnlyActive());
        CPPUNIT_ASSERT_EQUAL(ScanWSServiceConfig::AM_REQUEST, b->getAttrMode());
        CPPUNIT_ASSERT_EQUAL(u8string("M"), b->getMainAttribute());
        CPPUNIT_ASSERT_EQUAL(ScanWSServiceConfig::AM_REQUIRED, helper.getConfig(2)->getAttrMode());
        // None of the replaced values left an entry, so a caller cannot learn of them from ex.
        CPPUNIT_ASSERT(ex.empty());
    }

    void refusedElementsAppendNothing() {
        // The misspelt "capton" in the first case is intended: it leaves the element without a
        // caption. A missing or empty port is refused, unlike the unusable port texts of
        // portTable, which become 80.
        const struct {
            std::initializer_list<std::pair<const char*, const char*>> attributes;
            const char* message;
        } cases[] = {
            {{{"capton", "x"}, {"port", "80"}}, "Missing attribute 'caption'"},
            {{{"caption", "x"}}, "Missing attribute 'port'"},
            {{{"caption", "x"}, {"port", ""}}, "'port' is empty"},
        };
        for (const auto& c : cases) {
            // Each case gets a new helper, so a count of 0 proves that this very element was not
            // appended.
            ScanWSConfigHelper helper;
            ZeltrovaException ex;
            CPPUNIT_ASSERT(!loadService(helper, c.attributes, ex));
            CPPUNIT_ASSERT_EQUAL(std::string(c.message), ex.messages().back());
            CPPUNIT_ASSERT_EQUAL(0, helper.getCount());
        }
        ScanWSConfigHelper helper;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!helper.load(nullptr, ex));
        CPPUNIT_ASSERT_EQUAL(std::string("NULL pointer"), ex.messages().back());
    }

    void listAccessAndRemoval() {
        ScanWSConfigHelper helper;
        helper.add(ScanWSServiceConfig("a", "h", 80, "", false));
        helper.add(ScanWSServiceConfig("b", "h", 80, "", false));
        // With two entries the valid indexes are 0 and 1; 2 is the first one past the end, and
        // both it and -1 give a null pointer.
        CPPUNIT_ASSERT(!helper.getConfig(2));
        CPPUNIT_ASSERT(!helper.getConfig(-1));
        ScanWSServiceConfig outsider("a", "h", 80, "", false);
        helper.remove(&outsider);  // equal contents, another address
        CPPUNIT_ASSERT_EQUAL(2, helper.getCount());
        // remove finds the entry by its address, so the pointer has to come from getConfig. The
        // entries behind it move up, which is why "b" is then found at index 0.
        helper.remove(helper.getConfig(0));
        CPPUNIT_ASSERT_EQUAL(1, helper.getCount());
        CPPUNIT_ASSERT_EQUAL(u8string("b"), helper.getConfig(0)->getCaption());
    }

    void saveAndReadBack() {
        ScanWSConfigHelper helper;
        // Each optional attribute gets a value other than its default here, so one that save
        // forgot would come back as its default and fail a check below.
        ScanWSServiceConfig full("Full", "server", 8034, "/up", true);
        full.setBlockSize(64);
        full.setAttrMode(ScanWSServiceConfig::AM_REQUEST);
        full.setMainAttribute("Main");
        full.setSplitAttribute("Split");
        helper.add(full);
        helper.add(ScanWSServiceConfig("Bare", "", 80, "", false));
        qmxml::XMLDocPtr doc;
        doc.create("ScanWebServices");
        ZeltrovaException ex;
        CPPUNIT_ASSERT(helper.save(doc.getRootElement().get(), ex));

        ScanWSConfigHelper back;
        // load takes one Service element at a time, so the caller walks the children itself;
        // document order becomes list order.
        for (qmxml::Node s = doc.getRootElement().getChildElement(); s; s = s.getNextElement()) {
            CPPUNIT_ASSERT(back.load(s.get(), ex));
        }
        CPPUNIT_ASSERT_EQUAL(2, back.getCount());
        const ScanWSServiceConfig* f = back.getConfig(0);
        CPPUNIT_ASSERT_EQUAL(u8string("Full"), f->getCaption());
        CPPUNIT_ASSERT_EQUAL(int32_t(8034), f->getPort());
        CPPUNIT_ASSERT_EQUAL(int32_t(64), f->getBlockSize());
        CPPUNIT_ASSERT(f->getUploadOnlyActive());
        CPPUNIT_ASSERT_EQUAL(ScanWSServiceConfig::AM_REQUEST, f->getAttrMode());
        CPPUNIT_ASSERT_EQUAL(u8string("Main"), f->getMainAttribute());
        CPPUNIT_ASSERT_EQUAL(u8string("Split"), f->getSplitAttribute());
        // The search below compares the exact text, so it also fixes the order of the attributes
        // and demands that an empty address is written.
        u8string text;
        doc.saveBuffer(text, false);
        // The bare service writes only its caption, address and port.
        CPPUNIT_ASSERT(text.find("<Service caption=\"Bare\" address=\"\" port=\"80\"/>") != std::string::npos);
    }

    void emptyCaptionStopsTheListSave() {
        ScanWSConfigHelper helper;
        helper.add(ScanWSServiceConfig("", "h", 80, "", false));
        helper.add(ScanWSServiceConfig("later", "h", 80, "", false));
        qmxml::XMLDocPtr doc;
        doc.create("ScanWebServices");
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!helper.save(doc.getRootElement().get(), ex));
        // The first message gives the cause and the second comes from the list's save, so the
        // order runs from the inner step to the outer one.
        const std::vector<std::string> expected = {"Service without name", "Failed to save configuration"};
        CPPUNIT_ASSERT(expected == ex.messages());
        // The failed service has already left its element under the root, but without attributes,
        // and the service after it was not written. A caller must therefore not use the document
        // after a failed save.
        qmxml::Node only = doc.getRootElement().getChildElement();
        CPPUNIT_ASSERT(only.isName("Service"));
        CPPUNIT_ASSERT(!only.getNextElement());
        CPPUNIT_ASSERT(!only.get()->properties);
    }
};

// Adds the suite to CppUnit's registry at program start; without it a runner that takes its tests
// from the registry would not find this class.
CPPUNIT_TEST_SUITE_REGISTRATION(ScanWSConfigHelperTest);
