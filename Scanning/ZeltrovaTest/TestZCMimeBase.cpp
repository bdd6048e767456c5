/*
 * Checks that data is recognised by the bytes it holds at given offsets, under freedesktop.org
 * magic rules written as XML. The helpers wrap bare match elements into a complete rules document
 * for the type test/x, load it from memory and reduce detection to one string, so a case reads as
 * data in and type out. The first test also loads rules from a file in the scratch folder, whose
 * path the program's main has to set before the tests run.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "ZeltrovaMimeTypeMagic.h"
#include "ZeltrovaTestApp.h"
#include "qmdisk.h"
#include "Env.h"

using Zeltrova::u8string;

namespace {

// The line break after the XML declaration matters: testMagic1 looks for the first one to insert a
// document type behind it.
std::string rules(const std::string& magic) {
    return "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">"
           "<mime-type type=\"test/x\"><magic priority=\"50\">" +
           magic + "</magic></mime-type></mime-info>";
}

// The type detected in data, or "-" when none.
std::string detect(const ZeltrovaMimeTypeMagic& magic, const std::string& data) {
    u8string type;
    return magic.detect(data, type) ? std::string(type) : std::string("-");
}

// Loads before asserting, so that ex already holds the reason when the failure message is built.
// Rules that cannot be read end the calling test here.
ZeltrovaMimeTypeMagic fromBuffer(const std::string& magic) {
    ZeltrovaMimeTypeMagic m;
    ZeltrovaException ex;
    const bool read = m.initFreeDesktopOrgBuffer(rules(magic), ex);
    CPPUNIT_ASSERT_MESSAGE(ex.format(), read);
    return m;
}

}  // namespace

class TestZCMimeBase : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestZCMimeBase);
    CPPUNIT_TEST(testMagic1);
    CPPUNIT_TEST(testMagic2);
    CPPUNIT_TEST(testMagic3);
    CPPUNIT_TEST(testMagic4);
    CPPUNIT_TEST(testMagic5);
    CPPUNIT_TEST(testMagic6);
    CPPUNIT_TEST_SUITE_END();

public:
    // A string at a fixed offset, read from a rules file.
    void testMagic1() {
        const std::string path = ZeltrovaTestApp::scratchFolder() + "magic1.xml";
        CPPUNIT_ASSERT(qmdisk::writeStringToFile(qmdisk::Env::Default(),
                                                 rules("<match type=\"string\" offset=\"2\" value=\"PDF\"/>"), path));
        ZeltrovaMimeTypeMagic magic;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(magic.initFreeDesktopOrg(qmdisk::Env::Default(), path, ex));
        // PDF starts at byte 2 here, after "%!". In the next data it starts at 0, so byte 2 is an
        // F and the rule does not hold.
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, "%!PDF-1.4"));
        CPPUNIT_ASSERT_EQUAL(std::string("-"), detect(magic, "PDF at 0"));
        CPPUNIT_ASSERT(
            !magic.initFreeDesktopOrg(qmdisk::Env::Default(), ZeltrovaTestApp::scratchFolder() + "missing.xml", ex));
        // Rules that declare a document type are refused, by file and from memory, naming what was read.
        std::string declared = rules("<match type=\"string\" offset=\"0\" value=\"&e;\"/>");
        // An XML declaration must come first in its document, so the document type goes right
        // behind the line it ends.
        declared.insert(declared.find('\n') + 1, "<!DOCTYPE mime-info [<!ENTITY e \"PDF\">]>\n");
        CPPUNIT_ASSERT(qmdisk::writeStringToFile(qmdisk::Env::Default(), declared, path));
        // Cleared before each refusal, so that the text searched afterwards comes from that
        // attempt alone.
        ex.clear();
        CPPUNIT_ASSERT(!magic.initFreeDesktopOrg(qmdisk::Env::Default(), path, ex));
        CPPUNIT_ASSERT_MESSAGE(ex.format(),
                               ex.format().find("Refused " + path + ": it declares a document type") != std::string::npos);
        ex.clear();
        CPPUNIT_ASSERT(!magic.initFreeDesktopOrgBuffer(declared, ex));
        CPPUNIT_ASSERT_MESSAGE(ex.format(), ex.format().find("declares a document type") != std::string::npos);
        // The rule of the first load is still there after the three failed ones.
        CPPUNIT_ASSERT_EQUAL(size_t(1), magic.getRuleCount());
    }

    // A string anywhere in an offset range.
    void testMagic2() {
        // The c after \x00 is itself a hex digit, so the matches below also show that the escape
        // takes two digits and no more.
        ZeltrovaMimeTypeMagic magic = fromBuffer("<match type=\"string\" offset=\"0:4\" value=\"ab\\x00c\"/>");
        // The length is passed because the literal holds a zero byte, where a plain conversion
        // would stop. The range limits where a match starts: 2 and 4 lie within 0:4, though the
        // second match ends beyond it, and 5 does not.
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, std::string("xxab\0c", 6)));
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, std::string("xxxxab\0c", 8)));
        CPPUNIT_ASSERT_EQUAL(std::string("-"), detect(magic, std::string("xxxxxab\0c", 9)));
    }

    // Nested alternatives: one child must hold together with its parent.
    void testMagic3() {
        ZeltrovaMimeTypeMagic magic = fromBuffer(
            "<match type=\"string\" offset=\"0\" value=\"RIFF\">"
            "<match type=\"string\" offset=\"8\" value=\"WAVE\"/><match type=\"string\" offset=\"8\" value=\"AVI \"/>"
            "</match>");
        // The child's offset 8 counts from the start of the data, not from the parent's match:
        // RIFF takes bytes 0 to 3 and 1234 takes 4 to 7.
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, "RIFF1234WAVE"));
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, "RIFF1234AVI "));
        CPPUNIT_ASSERT_EQUAL(std::string("-"), detect(magic, "RIFF1234MIDI"));
        CPPUNIT_ASSERT_EQUAL(std::string("-"), detect(magic, "RIFX1234WAVE"));
    }

    // Little-endian numbers.
    void testMagic4() {
        ZeltrovaMimeTypeMagic magic = fromBuffer(
            "<match type=\"little32\" offset=\"0\" value=\"0x04030201\"/><match type=\"little16\" offset=\"0\" "
            "value=\"0xBEEF\"/>");
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, "\x01\x02\x03\x04"));
        // Sibling matches are alternatives: two bytes are too few for the 32-bit rule, but the
        // 16-bit rule reads them as 0xBEEF.
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, "\xEF\xBE"));
        // Reads as 0x01020304 in 32 bits and 0x0304 in 16, and neither rule asks for that.
        CPPUNIT_ASSERT_EQUAL(std::string("-"), detect(magic, "\x04\x03\x02\x01"));
    }

    // Big-endian numbers, with a priority deciding between two types.
    void testMagic5() {
        ZeltrovaMimeTypeMagic magic = fromBuffer("<match type=\"big32\" offset=\"0\" value=\"0x04030201\"/>"
                                                 "<match type=\"big16\" offset=\"4\" value=\"258\"/>");
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, "\x04\x03\x02\x01"));
        // The decimal 258 is 0x0102, so the high byte 01 comes first, at offset 4 behind the four
        // dots.
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, std::string("....\x01\x02", 6)));
        CPPUNIT_ASSERT_EQUAL(std::string("-"), detect(magic, "\x01\x02\x03\x04"));
        ZeltrovaException ex;
        CPPUNIT_ASSERT(magic.initFreeDesktopOrgBuffer(
            "<mime-info><mime-type type=\"test/better\"><magic priority=\"80\"><match type=\"byte\" offset=\"0\" "
            "value=\"4\"/></magic></mime-type></mime-info>",
            ex));
        // The first byte, 4, satisfies the byte rule, and the four bytes together satisfied the
        // big32 rule above. The type with priority 80 is expected over the one with 50.
        CPPUNIT_ASSERT_EQUAL(std::string("test/better"), detect(magic, "\x04\x03\x02\x01"));
    }

    // Masked strings; data shorter than the value never matches.
    void testMagic6() {
        ZeltrovaMimeTypeMagic magic =
            fromBuffer("<match type=\"string\" offset=\"0\" value=\"GIF8\" mask=\"0xFFDFFFFF\"/>");
        // The mask byte DF clears bit 0x20 of the second byte, so i (0x69) compares as I (0x49).
        // The third byte is under FF, which is why a small f fails below.
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, "GIF89a"));
        CPPUNIT_ASSERT_EQUAL(std::string("test/x"), detect(magic, "GiF8"));  // the mask ignores the case bit of the second byte
        CPPUNIT_ASSERT_EQUAL(std::string("-"), detect(magic, "GIf8"));
        CPPUNIT_ASSERT_EQUAL(std::string("-"), detect(magic, "GIF"));
        CPPUNIT_ASSERT_EQUAL(std::string("-"), detect(magic, ""));
        ZeltrovaMimeTypeMagic bad;
        ZeltrovaException ex;
        // A mask must cover the value byte for byte: one mask byte for the two of "ab" is refused,
        // and no rule is left behind.
        CPPUNIT_ASSERT(!bad.initFreeDesktopOrgBuffer(rules("<match type=\"string\" offset=\"0\" value=\"ab\" "
                                                           "mask=\"0xFF\"/>"),
                                                     ex));
        CPPUNIT_ASSERT_EQUAL(size_t(0), bad.getRuleCount());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestZCMimeBase);
