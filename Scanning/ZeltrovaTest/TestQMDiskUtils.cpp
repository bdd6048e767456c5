/*
 * Checks string conversions and path helpers with fixed inputs and expected results. The string
 * test goes through wide, path and code page forms and back, while the others cover the edge cases
 * of extensions and closing slashes.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "ZeltrovaString.h"
#include "qmdisk.h"

using Zeltrova::pstring;
using Zeltrova::u8string;

class TestQMDiskUtils : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestQMDiskUtils);
    CPPUNIT_TEST(testStrings);
    CPPUNIT_TEST(testExtractExtensionA);
    CPPUNIT_TEST(testExtractExtensionW);
    CPPUNIT_TEST(testAddSlash);
    CPPUNIT_TEST_SUITE_END();

public:
    void testStrings() {
        // The literal is split before the b, which is a hex digit and would otherwise be read as
        // part of the \xA4 escape. The bytes are 2 + 1 + 3 = 6.
        const u8string text("\xC3\xA4" "b\xE2\x82\xAC");  // a-umlaut, b, euro sign
        CPPUNIT_ASSERT_EQUAL(size_t(6), text.size());      // bytes
        const std::wstring wide = text.toWide();
        CPPUNIT_ASSERT_EQUAL(size_t(3), wide.size());      // characters
        const pstring path(wide);
        CPPUNIT_ASSERT_EQUAL(size_t(3), path.toWide().size());
        CPPUNIT_ASSERT(u8string(path) == text);
        CPPUNIT_ASSERT(u8string(wide) == text);
        // Holds only where the active code page can represent both the umlaut and the euro sign.
        CPPUNIT_ASSERT(u8string::fromAcp(text.toAcp()) == text);
    }

    void testExtractExtensionA() {
        // Only the last dot of the last path part counts, with either kind of slash:
        // "archive.tar.gz" gives ".gz", and a dot in a folder name gives nothing.
        CPPUNIT_ASSERT_EQUAL(u8string(".txt"), qmdisk::extractExtension("c:\\folder\\file.txt"));
        CPPUNIT_ASSERT_EQUAL(u8string(".gz"), qmdisk::extractExtension("/folder/archive.tar.gz"));
        CPPUNIT_ASSERT_EQUAL(u8string(""), qmdisk::extractExtension("/fol.der/file"));
        CPPUNIT_ASSERT_EQUAL(u8string(""), qmdisk::extractExtension("c:\\fol.der\\file"));
        CPPUNIT_ASSERT_EQUAL(u8string(""), qmdisk::extractExtension(""));
    }

    void testExtractExtensionW() {
        CPPUNIT_ASSERT_EQUAL(u8string(".t\xC3\xA4t"), qmdisk::extractExtension(pstring(L"/f\u00e4/file.t\u00e4t")));
        CPPUNIT_ASSERT_EQUAL(u8string(""), qmdisk::extractExtension(pstring(L"/f\u00e4.d/file")));
        // A closing dot is itself the extension, unlike a name without a dot, which gives an empty
        // one.
        CPPUNIT_ASSERT_EQUAL(u8string("."), qmdisk::extractExtension(pstring(L"file.")));
    }

    void testAddSlash() {
        const struct {
            const char* in;
            const char* out;
        } cases[] = {{"", "/"}, {"folder", "folder/"}, {"folder/", "folder/"}, {"/", "/"}};
        // An empty path becomes "/", and a slash already there is not doubled.
        for (const auto& c : cases) {
            std::string path = c.in;
            qmdisk::addLastSlash(path);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.in, std::string(c.out), path);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestQMDiskUtils);
