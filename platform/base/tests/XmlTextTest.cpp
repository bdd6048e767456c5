// XML writing never produces a file that cannot be read back: text that XML 1.0 cannot hold is refused with a
// message, and the file that was there stays as it was.
#include <cppunit/extensions/HelperMacros.h>

#include <libxml/tree.h>

#include "TempDir.h"
#include "XmlTexts.h"
#include "qmxml.h"

using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;
using zeltrova_test::XmlText;
using zeltrova_test::xmlTexts;

namespace {

// libxml2 takes its strings as unsigned bytes. Only the pointer type changes, so invalid UTF-8
// reaches the library byte for byte.
const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The root is Old while the tests save documents rooted at Config, so a partial or complete
// overwrite shows up in the comparison.
const std::string kOldFile = "<?xml version=\"1.0\"?>\n<Old/>\n";

// Saves doc over a file holding kOldFile; on refusal the file must still hold it and ex must say why.
bool saveOverOldFile(const TempDir& dir, const qmxml::XMLDocPtr& doc, const std::string& label, std::string& why) {
    const std::string path = dir.file("out.xml");
    // Written afresh for every case, so that a document saved by an earlier case cannot be taken
    // for the result of this one.
    writeFile(path, kOldFile);
    ZeltrovaException ex;
    const bool saved = doc.saveFile(qmdisk::Env::Default(), path, true, ex);
    why = ex.empty() ? std::string() : ex.format();
    if (!saved) {
        CPPUNIT_ASSERT_EQUAL_MESSAGE(label, kOldFile, readFile(path));
        CPPUNIT_ASSERT_MESSAGE(label + ": no message", !why.empty());
    }
    return saved;
}

}  // namespace

class XmlTextTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(XmlTextTest);
    CPPUNIT_TEST(textsReadBackExactlyOrAreRefused);
    CPPUNIT_TEST(namesXmlCannotHoldAreRefused);
    CPPUNIT_TEST(nodesMadeWithoutTheWrapperAreCheckedWhenWritten);
    CPPUNIT_TEST(checkTextSaysWhatAndWhere);
    CPPUNIT_TEST_SUITE_END();

public:
    // Each text takes both routes because XML treats them differently: a parser turns a raw tab or
    // newline in an attribute into a space, and a raw carriage return in element text into a
    // newline. A text may therefore survive one route and be changed by the other.
    void textsReadBackExactlyOrAreRefused() {
        TempDir dir;
        for (const XmlText& t : xmlTexts()) {
            for (const bool asElementText : {false, true}) {
                const std::string label = std::string(t.label) + (asElementText ? " (element text)" : " (attribute)");
                qmxml::XMLDocPtr doc;
                CPPUNIT_ASSERT(doc.create("Config"));
                qmxml::Node item = doc.getRootElement().addChild("Item");
                CPPUNIT_ASSERT(item);
                // The answer is asserted only for texts that XML can hold. For the others it does
                // not matter what the setter says: saving and serialising must both fail
                // afterwards, so a caller that ignores the setter's result still gets no file.
                const bool set = asElementText ? item.setElementText(t.text) : item.setPropertyString("value", t.text);
                std::string why;
                const bool saved = saveOverOldFile(dir, doc, label, why);
                Zeltrova::u8string buffer;
                const bool buffered = doc.saveBuffer(buffer, false);
                if (t.kind != XmlText::kFine) {
                    CPPUNIT_ASSERT_MESSAGE(label + ": written", !saved);
                    CPPUNIT_ASSERT_MESSAGE(label + ": serialised", !buffered);
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + why, why.find("XML 1.0") != std::string::npos);
                    continue;
                }
                CPPUNIT_ASSERT_MESSAGE(label, set);
                CPPUNIT_ASSERT_MESSAGE(label + ": " + why, saved);
                CPPUNIT_ASSERT_MESSAGE(label, buffered);
                // One document object serves both passes, first loading the file and then the
                // buffer, so the second load also has to replace what the first one left.
                for (qmxml::XMLDocPtr back; const bool fromFile : {true, false}) {
                    CPPUNIT_ASSERT_MESSAGE(label, fromFile ? back.loadFile(qmdisk::Env::Default(), dir.file("out.xml"))
                                                           : back.loadBuffer(buffer.data(), buffer.size()));
                    const qmxml::Node read = back.getRootElement().getChildElement("Item");
                    Zeltrova::u8string value;
                    if (asElementText)
                        value = read.getElementText();
                    else
                        CPPUNIT_ASSERT(read.getPropertyString("value", value));
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, t.text, std::string(value));
                }
            }
        }
    }

    // A refused name must make the later save fail, even if the caller ignored the result of
    // adding it. For a good name, the saved file only has to load again; the name itself is not
    // compared.
    void namesXmlCannotHoldAreRefused() {
        TempDir dir;
        struct Case {
            const char* name;
            bool fine;
        };
        // The literal after \x9F is split because the letter e is a hex digit and would otherwise
        // be read as part of the escape. Among the bad names, 1abc starts with a digit, which may
        // only come later in a name, and \xE9 alone is an unfinished UTF-8 sequence.
        const Case cases[] = {{"Item", true},     {"ns-x.y_z", true}, {"Gr\xC3\xBC\xC3\x9F" "e", true},
                              {"", false},        {"a b", false},     {"1abc", false},
                              {"x\x1D", false},   {"caf\xE9", false}, {"a<b", false}};
        for (const Case& c : cases) {
            for (const bool asElement : {false, true}) {
                const std::string label = std::string("name '") + c.name + (asElement ? "' (element)" : "' (attribute)");
                qmxml::XMLDocPtr doc;
                CPPUNIT_ASSERT(doc.create("Config"));
                qmxml::Node root = doc.getRootElement();
                const bool made = asElement ? static_cast<bool>(root.addChild(c.name)) : root.setPropertyString(c.name, "v");
                std::string why;
                const bool saved = saveOverOldFile(dir, doc, label, why);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label + ": " + why, c.fine, saved);
                if (c.fine) {
                    CPPUNIT_ASSERT_MESSAGE(label, made);
                    qmxml::XMLDocPtr back;
                    CPPUNIT_ASSERT_MESSAGE(label, back.loadFile(qmdisk::Env::Default(), dir.file("out.xml")));
                }
            }
        }
    }

    // The bad bytes go in through libxml2 itself, so no setter of the wrapper sees them and only a
    // check made while saving can find them. An attribute value, a text node and a comment each
    // need to be covered by it.
    void nodesMadeWithoutTheWrapperAreCheckedWhenWritten() {
        TempDir dir;
        struct Case {
            const char* label;
            const char* text;
            const char* reason;
        };
        // Positions count bytes from zero within the one value, not within the document: (01)095
        // fills bytes 0 to 6, so the control character is at 7, and caf fills 0 to 2, so the bad
        // byte is at 3.
        const Case cases[] = {{"attribute value", "(01)095\x1D(10)A", "control character 0x1D at byte 7"},
                              {"text", "caf\xE9!", "invalid UTF-8 at byte 3"},
                              {"comment", "ok \xEF\xBF\xBF", "U+FFFF at byte 3"}};
        for (const Case& c : cases) {
            qmxml::XMLDocPtr doc;
            CPPUNIT_ASSERT(doc.create("Config"));
            // The new element is already linked under the root. The text and comment nodes below
            // start out detached and belong to the tree only once xmlAddChild has attached them.
            xmlNodePtr item = xmlNewChild(doc.getRootElement().get(), nullptr, x("Item"), nullptr);
            const std::string label = c.label;
            if (label == "attribute value")
                xmlNewProp(item, x("value"), x(c.text));
            else if (label == "text")
                xmlAddChild(item, xmlNewText(x(c.text)));
            else
                xmlAddChild(item, xmlNewComment(x(c.text)));
            std::string why;
            CPPUNIT_ASSERT_MESSAGE(label, !saveOverOldFile(dir, doc, label, why));
            CPPUNIT_ASSERT_MESSAGE(label + ": " + why, why.find(c.reason) != std::string::npos);
            // The position alone would not lead anyone to the bad value, so the message must also
            // name the element that holds it.
            CPPUNIT_ASSERT_MESSAGE(label + ": " + why, why.find("Item") != std::string::npos);
        }
    }

    void checkTextSaysWhatAndWhere() {
        struct Case {
            std::string text;
            const char* reason;  // null: XML 1.0 holds it
        };
        using namespace std::string_literals;
        // For a bad sequence the position is that of its first byte. The invalid ones are, in
        // order, a lone lead byte, a sequence cut short, an overlong form, a surrogate and a value
        // above U+10FFFF. U+FFFD is allowed while its neighbour U+FFFE is not. The text with the
        // zero byte needs the s suffix, since a plain literal would end at the zero when converted
        // to a string.
        const Case cases[] = {
            {"plain", nullptr},
            {"\t\n\r", nullptr},
            {"\xF0\x9F\x98\x80", nullptr},
            {"\xEF\xBF\xBD", nullptr},
            {"ab\x1D", "control character 0x1D at byte 2"},
            {"a\0"s, "control character 0x00 at byte 1"},
            {"caf\xE9", "invalid UTF-8 at byte 3"},
            {"\xE2\x82", "invalid UTF-8 at byte 0"},
            {"\xC0\xAF", "invalid UTF-8 at byte 0"},
            {"x\xED\xA0\x80", "invalid UTF-8 at byte 1"},
            {"\xF4\x90\x80\x80", "invalid UTF-8 at byte 0"},
            {"xy\xEF\xBF\xBE", "U+FFFE at byte 2"},
        };
        for (const Case& c : cases) {
            // Starts with a marker so that a refusal which leaves the reason unset fails the
            // comparison below.
            std::string reason = "untouched";
            const bool fine = qmxml::checkText(c.text, &reason);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.reason == nullptr, fine);
            if (c.reason) CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.reason), reason);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(XmlTextTest);
