// The value map and its XML form, the mapping file and the mapping of a document's type and attributes.
#include <cppunit/extensions/HelperMacros.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AttributeMapping.h"
#include "LumbrixLocalDocument.h"
#include "TempDir.h"
#include "XmlTexts.h"
#include "ZeltrovaAttributeMap.h"

using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

using Attributes = std::map<std::string, std::string>;

// Flattens the document's attributes into one string that a row can compare whole. The std::map
// sorts by name, so expected strings list names in byte order whatever order they were set in: c=z
// and b=y come out as "[b=y][c=z]". A document without attributes gives "".
std::string attributesOf(LumbrixLocalDocument& document) {
    Attributes attributes;
    document.getAttributes(attributes);
    std::string text;
    for (const auto& [name, value] : attributes) text += "[" + name + "=" + value + "]";
    return text;
}

// Puts body under a Mapping root. An empty body still gives a well-formed file with a root and no
// children, which is a different case from having no file.
std::string mappingFile(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<Mapping>" + body + "</Mapping>\n";
}

}  // namespace

// Covers the map on its own: saving, loading, merging and assigning, with no file or document
// involved.
class ValueMapTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ValueMapTest);
    CPPUNIT_TEST(testSaveAndLoad);
    CPPUNIT_TEST(testLoadRefusals);
    CPPUNIT_TEST(testMergeAndAssignKeepRules);
    CPPUNIT_TEST_SUITE_END();

public:
    // Saves a map, loads the text into a second map and compares the two, after checking that an
    // empty map still writes its root element.
    void testSaveAndLoad() {
        ZeltrovaAttributeMap empty;
        Zeltrova::u8string text;
        CPPUNIT_ASSERT(empty.save(text));
        CPPUNIT_ASSERT(text.find("<Values/>") != std::string::npos);

        ZeltrovaAttributeMap map;
        // Markup characters and quotes have to be escaped on saving, or the attribute would end
        // early and the text would not load again.
        map["b"] = "2 <&> \"q\"";
        map["a"] = "";
        // A name and a value outside ASCII, each a single character of two bytes in UTF-8.
        map["\xC3\xA4"] = "\xC3\xBC";
        CPPUNIT_ASSERT(map.save(text));
        // Key order, name before value.
        CPPUNIT_ASSERT(text.find("<Item name=\"a\" value=\"\"/>") < text.find("<Item name=\"b\""));
        // A fresh map, because load keeps the value of a key that already exists: loading into the
        // saved map would compare equal whatever the text held.
        ZeltrovaAttributeMap back;
        CPPUNIT_ASSERT(back.load(text));
        CPPUNIT_ASSERT(back == map);
    }

    // Two kinds of failure. A wrong root, broken XML or a document type leaves the map untouched,
    // while a well-formed text with a faulty Item keeps what was read before it.
    void testLoadRefusals() {
        ZeltrovaAttributeMap map;
        CPPUNIT_ASSERT(!map.load("<Value><Item name=\"a\" value=\"1\"/></Value>"));
        // The Item is complete but the root is never closed. Nothing of it is kept, so
        // well-formedness counts before any pair is stored.
        CPPUNIT_ASSERT(!map.load("<Values><Item name=\"a\" value=\"1\"/>"));
        // Text from memory that declares a document type, however harmless its entities.
        CPPUNIT_ASSERT(!map.load(zeltrova_test::withDocumentType("<Values><Item name=\"a\" value=\"&e;\"/></Values>")));
        // One check serves the three refusals above, since they all load into the same map.
        CPPUNIT_ASSERT(map.empty());
        // The pairs before the faulty Item stay; an existing key keeps its value; other elements are skipped.
        map["b"] = "old";
        // Traced: a=1 is added, Other is passed over, b stays "old", and c has no value, so load
        // stops there with false and never reaches d.
        CPPUNIT_ASSERT(!map.load("<Values><Item name=\"a\" value=\"1\"/><Other/><Item name=\"b\" value=\"new\"/>"
                                 "<Item name=\"c\"/><Item name=\"d\" value=\"4\"/></Values>"));
        // Comparing whole maps also proves that neither c nor d got in, which looking up a and b
        // would not show.
        const ZeltrovaAttributeMap expected = [] {
            ZeltrovaAttributeMap m;
            m["a"] = "1";
            m["b"] = "old";
            return m;
        }();
        CPPUNIT_ASSERT(expected == map);
    }

    // Merging fills gaps and never overwrites, so a stays "1" and b arrives as "2". Assigning
    // replaces the whole content.
    void testMergeAndAssignKeepRules() {
        ZeltrovaAttributeMap map;
        map["a"] = "1";
        map.merge({{"a", "other"}, {"b", "2"}});
        // The cast gives both arguments the same type, which the assertion's template needs.
        CPPUNIT_ASSERT_EQUAL(std::string("1"), static_cast<std::string>(map["a"]));
        CPPUNIT_ASSERT_EQUAL(std::string("2"), static_cast<std::string>(map["b"]));
        ZeltrovaAttributeMap other;
        other["c"] = "3";
        map = other;
        // Equality would fail if a or b had survived the assignment: only c may be left.
        CPPUNIT_ASSERT(map == other);
    }
};
CPPUNIT_TEST_SUITE_REGISTRATION(ValueMapTest);

// Tests the table in two halves: what its rules do to a document once a file is read, and what is
// printed and kept when a file is refused.
class MappingTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(MappingTest);
    CPPUNIT_TEST(testMappingRules);
    CPPUNIT_TEST(testUnreadableMappingFiles);
    CPPUNIT_TEST_SUITE_END();

public:
    // Runs each row through the same path: write the file, read it into a new table, map a
    // document, compare type and attributes.
    void testMappingRules() {
        struct Case {
            const char* what;
            const char* mapping;  // null: no mapping file
            std::string type;
            Attributes attributes;
            std::string expectedType;
            std::string expectedAttributes;
        };
        // Two rows show that attributes are handled in order of source name and the last write to
        // a target wins. With a=1, c=3 and a renamed to c, c first gets 1 and then its own 3. With
        // c renamed to a, a first keeps 1 and is then overwritten by 3. A translation is applied
        // once and only from direct children of the rule: x becomes y, and the nested y to w has
        // no effect.
        const std::vector<Case> cases = {
            {"no mapping file drops only empty names", nullptr, "invoice", {{"", "x"}, {"a", "1"}}, "invoice", "[a=1]"},
            {"root without children", "", "invoice", {{"a", "1"}, {"", "x"}}, "invoice", "[a=1]"},
            {"rule without target or values", "<Attribute src=\"a\"/>", "t", {{"a", "x"}}, "t", "[a=x]"},
            {"rename and translate",
             "<Attribute src=\"a\" trg=\"b\"><Value src=\"x\" trg=\"y\"/></Attribute>", "t",
             {{"a", "x"}, {"c", "z"}}, "t", "[b=y][c=z]"},
            {"rename keeps an untranslated value",
             "<Attribute src=\"a\" trg=\"b\"><Value src=\"x\" trg=\"y\"/></Attribute>", "t", {{"a", "z"}}, "t",
             "[b=z]"},
            {"translation element of any name, inner content ignored",
             "<Attribute src=\"a\"><Map src=\"x\" trg=\"y\"><Value src=\"y\" trg=\"w\"/></Map></Attribute>", "t",
             {{"a", "x"}}, "t", "[a=y]"},
            {"translation with empty trg ignored",
             "<Attribute src=\"a\"><Value src=\"x\" trg=\"\"/><Value trg=\"q\"/></Attribute>", "t", {{"a", "x"}}, "t",
             "[a=x]"},
            {"later translation of a value wins",
             "<Attribute src=\"a\"><Value src=\"x\" trg=\"1\"/><Value src=\"x\" trg=\"2\"/></Attribute>", "t",
             {{"a", "x"}}, "t", "[a=2]"},
            {"type translated, its target ignored",
             "<Attribute src=\"Document.type\" trg=\"kind\"><Value src=\"invoice\" trg=\"bill\"/></Attribute>",
             "invoice", {{"a", "1"}}, "bill", "[a=1]"},
            {"type without translation stays",
             "<Attribute src=\"Document.type\"><Value src=\"invoice\" trg=\"bill\"/></Attribute>", "letter", {},
             "letter", ""},
            {"later source name wins a shared target", "<Attribute src=\"a\" trg=\"c\"/>", "t",
             {{"a", "1"}, {"c", "3"}}, "t", "[c=3]"},
            {"earlier source name loses to a mapped later one", "<Attribute src=\"c\" trg=\"a\"/>", "t",
             {{"a", "1"}, {"c", "3"}}, "t", "[a=3]"},
            {"second rule for one source replaces the first",
             "<Attribute src=\"a\" trg=\"b\"/><Attribute src=\"a\" trg=\"d\"><Value src=\"1\" trg=\"2\"/></Attribute>",
             "t", {{"a", "1"}}, "t", "[d=2]"},
            {"other root children skipped",
             "<Rule src=\"a\" trg=\"b\"/><!-- c --><Attribute src=\"e\" trg=\"f\"/>", "t",
             {{"a", "1"}, {"e", "2"}}, "t", "[a=1][f=2]"},
        };
        // Directory, table and document are new for each row, so no rule or attribute carries over
        // to the next.
        for (const Case& c : cases) {
            TempDir dir;
            AttributeMappingTable table;
            // Tests the pointer, not the text: "" still writes and reads a file, while null leaves
            // the table without rules.
            if (c.mapping) {
                writeFile(dir.file("mapping.xml"), mappingFile(c.mapping));
                std::ostringstream errors;
                CPPUNIT_ASSERT_MESSAGE(c.what,
                                       table.readMappingFile(qmdisk::Env::Default(), dir.file("mapping.xml"), errors));
                // A successful read must also be silent, even where it skips root children it does
                // not use.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string(), errors.str());
            }
            LumbrixLocalDocument document(qmdisk::Env::Default());
            document.setType(c.type.c_str());
            document.setAttributes(c.attributes);
            table.mapDocument(document);
            // Wrapping getType() in a string makes this a comparison of characters with the
            // expected type.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.expectedType, std::string(document.getType()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.expectedAttributes, attributesOf(document));
        }
    }

    // Every row must make readMappingFile return false. A missing or malformed file prints nothing
    // to errors; the other rows print one exact line.
    void testUnreadableMappingFiles() {
        struct Case {
            const char* what;
            std::string content;  // empty: no file
            std::string printed;  // "<file>" stands for the file's path
            size_t rulesKept;
        };
        // In the row without src, the rule for a is read, the second Attribute stops the reading
        // and c is never reached, so one rule is kept.
        const std::vector<Case> cases = {
            {"missing file", "", "", 0},
            {"not well-formed", "<Mapping><Attribute src=\"a\"></Mapping>", "", 0},
            {"Attribute without src",
             "<Mapping><Attribute src=\"a\"/><Attribute trg=\"b\"/><Attribute src=\"c\"/></Mapping>",
             "Cannot read attribute 'src'\n", 1},
            {"Attribute with empty src", "<Mapping><Attribute src=\"\" trg=\"b\"/></Mapping>",
             "Cannot read attribute 'src'\n", 0},
            {"document type declared", zeltrova_test::withDocumentType(mappingFile("<Attribute src=\"&e;\"/>")),
             "Refused <file>: it declares a document type (DTD); entities are not accepted\n", 0},
        };
        for (const Case& c : cases) {
            TempDir dir;
            // An empty content skips the write, so the path points to a file that does not exist.
            if (!c.content.empty()) writeFile(dir.file("mapping.xml"), c.content);
            AttributeMappingTable table;
            std::ostringstream errors;
            CPPUNIT_ASSERT_MESSAGE(c.what,
                                   !table.readMappingFile(qmdisk::Env::Default(), dir.file("mapping.xml"), errors));
            std::string printed = c.printed;
            // The path is known only once the directory exists, so rows carry a placeholder of 6
            // characters that is replaced here. Rows without it are compared as they stand.
            if (const size_t at = printed.find("<file>"); at != std::string::npos)
                printed.replace(at, 6, dir.file("mapping.xml"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, printed, errors.str());
            // A failed read is not rolled back: rules read before the fault still count in size().
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.rulesKept, table.size());
        }
    }
};
CPPUNIT_TEST_SUITE_REGISTRATION(MappingTest);
