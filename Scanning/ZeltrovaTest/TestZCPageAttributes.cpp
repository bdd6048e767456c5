/*
 * Checks that the attributes of a page start from the given name and type plus fixed defaults, and
 * that each setter used here shows up under its attribute key. Values are read back as text
 * whatever the setter takes, so setData(false) appears as "0".
 */
#include <cppunit/extensions/HelperMacros.h>

#include "ZeltrovaCommon.h"

using Zeltrova::u8string;

class TestZCPageAttributes : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestZCPageAttributes);
    CPPUNIT_TEST(testInit);
    CPPUNIT_TEST_SUITE_END();

    static u8string get(const ZeltrovaCommon::PageAttributes& page, const char* key) {
        u8string value;
        return page.getAttribute(key, value) ? value : u8string("<none>");
    }

public:
    void testInit() {
        ZeltrovaCommon::PageAttributes page("scan.tif", "image/tiff");
        CPPUNIT_ASSERT_EQUAL(u8string("image/tiff"), get(page, "Page.mimetype"));
        CPPUNIT_ASSERT_EQUAL(u8string("scan.tif"), get(page, "Page.origName"));
        CPPUNIT_ASSERT_EQUAL(u8string("0"), get(page, "Page.showed"));
        CPPUNIT_ASSERT_EQUAL(u8string("1"), get(page, "Page.data"));
        CPPUNIT_ASSERT_EQUAL(u8string("0"), get(page, "Page.number"));
        CPPUNIT_ASSERT_EQUAL(u8string("3"), get(page, "Page.modified"));
        // Only the length is compared, since the text itself is not fixed by the test.
        CPPUNIT_ASSERT_EQUAL(size_t(19), get(page, "Page.creationtime").size());
        // Until setId is called the id is absent, not empty.
        CPPUNIT_ASSERT_EQUAL(u8string("<none>"), get(page, "Page.id"));

        page.setId("id-7");
        page.setImportance(2);
        page.setNotice("look");
        page.setModified(1);
        page.setData(false);
        page.setNumber(4);
        CPPUNIT_ASSERT_EQUAL(u8string("id-7"), get(page, "Page.id"));
        CPPUNIT_ASSERT_EQUAL(u8string("2"), get(page, "Page.importance"));
        CPPUNIT_ASSERT_EQUAL(u8string("look"), get(page, "Page.notice"));
        CPPUNIT_ASSERT_EQUAL(u8string("1"), get(page, "Page.modified"));
        CPPUNIT_ASSERT_EQUAL(u8string("0"), get(page, "Page.data"));
        CPPUNIT_ASSERT_EQUAL(u8string("4"), get(page, "Page.number"));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestZCPageAttributes);
