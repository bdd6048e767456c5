/*
 * Checks XML reading, walking and writing, and the layered configuration that loads and saves
 * through it. Text goes from a buffer or file into a document, from there into nodes or
 * configuration items, and back out by way of saveSettings and saveFile. Failures come back as
 * false or null and, where the caller passes a ZeltrovaException, as an entry in it. Entries add
 * up across calls, so a test that counts or searches them needs an object that is new, known to be
 * empty or just cleared. Tests that use files make their own TempDir and so do not depend on each
 * other.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "Config.h"
#include "ConfigFiles.h"
#include "TempDir.h"
#include "XmlTexts.h"
#include "qmxml.h"

using Zeltrova::u8string;
using zeltrova_test::configFile;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// Gives a missing key a text of its own, so that one string comparison tells it apart from a key
// whose value is empty.
std::string valueOf(const qmutils::Config& config, const char* key) {
    u8string v;
    return config.getValue(key, v) ? std::string(v) : std::string("<none>");
}

}  // namespace

class XmlConfigTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(XmlConfigTest);
    CPPUNIT_TEST(documentRoundTrip);
    CPPUNIT_TEST(elementWalkSkipsOtherNodes);
    CPPUNIT_TEST(externalEntitiesAreNotLoaded);
    CPPUNIT_TEST(badDocumentsGiveNull);
    CPPUNIT_TEST(documentTypesAreRefused);
    CPPUNIT_TEST(layersResolveUserOverVendorOverSystem);
    CPPUNIT_TEST(saveSettingsWritesOneLayerThatLoadsBackEqual);
    CPPUNIT_TEST(corruptFilesFailWithAMessage);
    CPPUNIT_TEST(addItemAndSetValue);
    CPPUNIT_TEST_SUITE_END();

public:
    void documentRoundTrip() {
        TempDir dir;
        qmxml::XMLDocPtr doc;
        CPPUNIT_ASSERT(doc.create("Document"));
        qmxml::Node root = doc.getRootElement();
        qmxml::Node attr = root.addChild("Attribute");
        // The value holds the characters that XML must escape in an attribute; callers pass and
        // get back plain text and never escape it themselves.
        CPPUNIT_ASSERT(attr.setPropertyString("name", "a&b<c\"d"));
        CPPUNIT_ASSERT(attr.setPropertyNumber("n", -42));
        CPPUNIT_ASSERT(root.addChild("Text").setElementText("x < y & z"));
        ZeltrovaException ex;
        CPPUNIT_ASSERT(doc.saveFile(qmdisk::Env::Default(), dir.file("d.xml"), true, ex, 0600));
        CPPUNIT_ASSERT(ex.empty());

        // A second document, so that the values checked below come from the file and not from the
        // tree still in memory.
        qmxml::XMLDocPtr back;
        CPPUNIT_ASSERT(back.loadFile(qmdisk::Env::Default(), dir.file("d.xml")));
        qmxml::Node r = back.getRootElement();
        CPPUNIT_ASSERT(r.isName("Document"));
        qmxml::Node a = r.getChildElement("Attribute");
        u8string v;
        CPPUNIT_ASSERT(a.getPropertyString("name", v));
        CPPUNIT_ASSERT_EQUAL(std::string("a&b<c\"d"), std::string(v));
        CPPUNIT_ASSERT(a.getPropertyString("n", v));
        // The number was stored as decimal text, so it is read as a string and converted.
        CPPUNIT_ASSERT_EQUAL(-42, v.toInt());
        CPPUNIT_ASSERT_EQUAL(std::string("x < y & z"), std::string(r.getChildElement("Text").getElementText()));

        u8string text;
        // The getters undo the escaping, so only the raw text can show that it was done. The quote
        // needs it as well, since double quotes enclose the attribute.
        CPPUNIT_ASSERT(back.saveBuffer(text, false));
        CPPUNIT_ASSERT(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
        CPPUNIT_ASSERT(text.find("a&amp;b&lt;c&quot;d") != std::string::npos);
        // The directory does not exist, so the save fails. The exception was still empty before
        // this call, so a size of 1 means that one failure adds one entry.
        CPPUNIT_ASSERT(!back.saveFile(qmdisk::Env::Default(), dir.file("missing/d.xml"), false, ex));
        CPPUNIT_ASSERT_EQUAL(size_t(1), ex.size());
    }

    void elementWalkSkipsOtherNodes() {
        // Between the elements a, b and a stand text, a comment and a processing instruction, each
        // a sibling node in the tree that the walk must step over.
        const std::string text = "<r> text <!-- c --><a x=\"\"/> <b/><?pi?><a/></r>";
        qmxml::XMLDocPtr doc;
        CPPUNIT_ASSERT(doc.loadBuffer(text.data(), text.size()));
        xmlNodePtr root = doc.getRootElement().get();
        xmlNodePtr first = qmxml::getChildElement(root);
        CPPUNIT_ASSERT(first && xmlStrcmp(first->name, BAD_CAST "a") == 0);
        // The old content shows that the getter writes: an attribute that is present but empty
        // returns true and empties the string, while an absent one returns false.
        u8string v("old");
        CPPUNIT_ASSERT(qmxml::getPropertyString(first, "x", v));
        CPPUNIT_ASSERT(v.empty());
        CPPUNIT_ASSERT(!qmxml::getPropertyString(first, "y", v));
        xmlNodePtr b = qmxml::getNextElement(first);
        CPPUNIT_ASSERT(b && xmlStrcmp(b->name, BAD_CAST "b") == 0);
        // With a name given, the search passes over b to the second a. It begins after the node it
        // is given, which therefore never finds itself.
        xmlNodePtr secondA = qmxml::getNextElement(first, "a");
        CPPUNIT_ASSERT(secondA && secondA != first);
        CPPUNIT_ASSERT(!qmxml::getNextElement(secondA));
        // Unlike getNextElement, getElement counts the node it starts from, so the first a is its
        // own answer.
        CPPUNIT_ASSERT_EQUAL(first, qmxml::getElement(first, "a"));
        CPPUNIT_ASSERT_EQUAL(first, qmxml::getElement(root->children));  // the text node is skipped
        CPPUNIT_ASSERT(!qmxml::getElement(root->children, "zzz"));
        // A null parent gives null and is not an error.
        CPPUNIT_ASSERT(!qmxml::getChildElement(nullptr));
    }

    void externalEntitiesAreNotLoaded() {
        TempDir dir;
        writeFile(dir.file("secret"), "TOPSECRET");
        const std::string text = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + dir.file("secret") +
                                 "\">]><r>&e;</r>";
        qmxml::XMLDocPtr doc;
        // Either outcome passes: the document is refused, or it loads without the file's content.
        // While document types are refused altogether, the checks inside are not reached; they
        // matter if that rule is ever relaxed.
        if (doc.loadBuffer(text.data(), text.size())) {
            u8string saved;
            CPPUNIT_ASSERT(doc.saveBuffer(saved, false));
            // The content could show up in the saved text or only when the element's text is read
            // and the reference resolved, so both are searched.
            CPPUNIT_ASSERT(saved.find("TOPSECRET") == std::string::npos);
            CPPUNIT_ASSERT(doc.getRootElement().getElementText().find("TOPSECRET") == std::string::npos);
        }
    }

    void badDocumentsGiveNull() {
        TempDir dir;
        // Three kinds of failure give the same null: tags that do not match, a file that is not
        // there and a buffer of zero bytes.
        writeFile(dir.file("bad.xml"), "<r><unclosed></r>");
        CPPUNIT_ASSERT(!qmxml::loadFile(qmdisk::Env::Default(), dir.file("bad.xml")));
        CPPUNIT_ASSERT(!qmxml::loadFile(qmdisk::Env::Default(), dir.file("missing.xml")));
        CPPUNIT_ASSERT(!qmxml::loadBuffer("", 0));
    }

    // A document type declaration is refused however it comes (and before its entities are expanded, which for a
    // large entity referenced often takes minutes and gigabytes), by every way of loading, naming what was read.
    void documentTypesAreRefused() {
        // With the entity of 20000 characters below, 400 references would expand to 8000000
        // characters, from a text of little more than 21000.
        std::string manyReferences;
        for (int i = 0; i < 400; ++i) manyReferences += "&e;";
        // FF FE marks little-endian UTF-16, and each ASCII character is then followed by a zero
        // byte. A search of the raw bytes for the declaration would miss it here.
        std::string utf16 = "\xFF\xFE";
        for (const char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE r><r a=\"1\"/>")) {
            utf16 += c;
            utf16 += '\0';
        }
        // Refusal must rest on the declaration, not on size: the nested entities come to just 80
        // characters, 8 times 10, and the bare document type declares no entity at all.
        const struct {
            const char* what;
            std::string text;
        } cases[] = {
            {"an entity referenced many times in an attribute",
             "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"" + std::string(20000, 'x') + "\">]><r a=\"" +
                 manyReferences + "\"/>"},
            {"nested entities", "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>"},
            {"a parameter entity", "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]><r/>"},
            {"an external DTD", "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"r.dtd\"><r/>"},
            {"a bare document type", "<!DOCTYPE r><r/>"},
            {"the shared fixture", zeltrova_test::withDocumentType("<?xml version=\"1.0\"?>\n<r a=\"&e;\"/>")},
            {"UTF-16 text", utf16},
        };
        TempDir dir;
        for (const auto& c : cases) {
            const std::string file = dir.file("dtd.xml");
            writeFile(file, c.text);
            CPPUNIT_ASSERT_MESSAGE(c.what, !qmxml::loadBuffer(c.text.data(), c.text.size()));
            CPPUNIT_ASSERT_MESSAGE(c.what, !qmxml::loadFile(qmdisk::Env::Default(), file));
            ZeltrovaException ex;
            // A buffer has no path, so the caller says what it holds, and the message must carry
            // that name along with the reason. For a file, the path takes this place.
            CPPUNIT_ASSERT_MESSAGE(c.what, !qmxml::loadBuffer(c.text.data(), c.text.size(), "the answer of X", ex));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, size_t(1), ex.size());
            CPPUNIT_ASSERT_MESSAGE(ex.format(), ex.messages().front().find("the answer of X") != std::string::npos &&
                                                    ex.messages().front().find(zeltrova_test::kDocumentTypeRefused) !=
                                                        std::string::npos);
            ex.clear();
            qmxml::XMLDocPtr doc;
            CPPUNIT_ASSERT_MESSAGE(c.what, !doc.loadFile(qmdisk::Env::Default(), file, ex));
            CPPUNIT_ASSERT_MESSAGE(ex.format(), ex.format().find(file) != std::string::npos);
            // The configuration store reads its files through the same loader.
            qmutils::Config config;
            // Emptied again, because an entry left by the load before could satisfy the search for
            // the refusal text below.
            ex.clear();
            CPPUNIT_ASSERT_MESSAGE(c.what, !config.load(qmdisk::Env::Default(), "System", file, ex));
            CPPUNIT_ASSERT_MESSAGE(ex.format(), ex.format().find(zeltrova_test::kDocumentTypeRefused) != std::string::npos);
        }
        // Without a document type the same loaders take it; a character reference is no entity.
        const std::string plain = "<?xml version=\"1.0\"?><Config a=\"&#65;&amp;\"/>";
        ZeltrovaException ex;
        qmxml::XMLDocPtr doc;
        CPPUNIT_ASSERT(doc.loadBuffer(plain.data(), plain.size(), "plain", ex));
        CPPUNIT_ASSERT(ex.empty());
        u8string value;
        CPPUNIT_ASSERT(doc.getRootElement().getPropertyString("a", value));
        // Character 65 is A, and &amp; is predefined by XML, so neither needs a document type.
        CPPUNIT_ASSERT_EQUAL(std::string("A&"), std::string(value));
    }

    void layersResolveUserOverVendorOverSystem() {
        TempDir dir;
        // Key a is in one layer, b in two and c in all three, so each layer wins once; u shows
        // that a key needs no counterpart in the system layer.
        writeFile(dir.file("Zeltrova.xml"), configFile({{"a", "system"}, {"b", "system"}, {"c", "system"}}));
        writeFile(dir.file("Vendor.xml"), configFile({{"b", "vendor"}, {"c", "vendor"}}));
        writeFile(dir.file("settings.xml"), configFile({{"c", "user"}, {"u", "only user"}}));
        qmutils::Config config;
        ZeltrovaException ex;
        // Loaded in reverse order: the layer decides, not the order of loading.
        CPPUNIT_ASSERT(config.load(qmdisk::Env::Default(), "User", dir.file("settings.xml"), ex));
        CPPUNIT_ASSERT(config.load(qmdisk::Env::Default(), "Vendor", dir.file("Vendor.xml"), ex));
        CPPUNIT_ASSERT(config.load(qmdisk::Env::Default(), "System", dir.file("Zeltrova.xml"), ex));
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT_EQUAL(std::string("system"), valueOf(config, "a"));
        CPPUNIT_ASSERT_EQUAL(std::string("vendor"), valueOf(config, "b"));
        // The user file was loaded first and two later files also set c, yet the user value
        // stands.
        CPPUNIT_ASSERT_EQUAL(std::string("user"), valueOf(config, "c"));
        CPPUNIT_ASSERT_EQUAL(std::string("<none>"), valueOf(config, "d"));
        // findItem returns the item that wins, so its layer tells where the value in force comes
        // from.
        CPPUNIT_ASSERT_EQUAL(qmutils::Config::kSystemLayer, config.findItem("a")->layer());
        CPPUNIT_ASSERT_EQUAL(qmutils::Config::kVendorLayer, config.findItem("b")->layer());
        CPPUNIT_ASSERT_EQUAL(qmutils::Config::kUserLayer, config.findItem("u")->layer());
        CPPUNIT_ASSERT(!config.findItem("d"));
    }

    void saveSettingsWritesOneLayerThatLoadsBackEqual() {
        TempDir dir;
        writeFile(dir.file("Zeltrova.xml"), configFile({{"sys", "1"}}));
        // These values are already escaped, as they go into the file's text; once loaded, the
        // value of a is x&y<" as checked below. The last key and its value are not ASCII, so the
        // round trip covers UTF-8 in both.
        writeFile(dir.file("settings.xml"), configFile({{"z", "last"}, {"a", "x&amp;y&lt;&quot;"}, {"\xC3\xA9", "\xE2\x82\xAC"}}));
        qmutils::Config config;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.load(qmdisk::Env::Default(), "System", dir.file("Zeltrova.xml"), ex));
        CPPUNIT_ASSERT(config.load(qmdisk::Env::Default(), "User", dir.file("settings.xml"), ex));
        // With three arguments the order is key, layer, value. The item exists only in memory
        // until the save, which must write it together with those loaded from the file.
        CPPUNIT_ASSERT(config.addItem("new", "User", "n"));
        qmxml::XMLDocPtr doc;
        CPPUNIT_ASSERT(config.saveSettings(doc, qmutils::Config::kUserLayer));
        CPPUNIT_ASSERT(doc.saveFile(qmdisk::Env::Default(), dir.file("out.xml"), true, ex));

        qmutils::Config back;
        CPPUNIT_ASSERT(back.load(qmdisk::Env::Default(), "User", dir.file("out.xml"), ex));
        for (const char* key : {"z", "a", "\xC3\xA9", "new"}) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(key, valueOf(config, key), valueOf(back, key));
        }
        CPPUNIT_ASSERT_EQUAL(std::string("x&y<\""), valueOf(back, "a"));
        CPPUNIT_ASSERT(!back.findItem("sys"));  // other layers are not written
        // Ordered by key.
        const std::string text = readFile(dir.file("out.xml"));
        // The file was read in the order z, a and new came last, but the output runs a, new, z.
        CPPUNIT_ASSERT(text.find("name=\"a\"") < text.find("name=\"new\""));
        CPPUNIT_ASSERT(text.find("name=\"new\"") < text.find("name=\"z\""));
        // The runtime layer cannot be saved: the call returns false, though the same document took
        // the user layer before.
        CPPUNIT_ASSERT(!config.saveSettings(doc, qmutils::Config::kRuntimeLayer));
    }

    void corruptFilesFailWithAMessage() {
        TempDir dir;
        // One text is cut off inside a tag, one is sound XML with the wrong root, and one has a
        // good item ahead of the bad one. A missing file is reported with the same words as one
        // that cannot be parsed.
        writeFile(dir.file("garbage.xml"), "<Config><Item name=\"a\" value=\"1\"");
        writeFile(dir.file("other.xml"), "<Settings/>");
        writeFile(dir.file("noname.xml"), "<Config><Item name=\"ok\" value=\"1\"/><Item value=\"2\"/></Config>");
        const struct {
            const char* file;
            const char* message;
        } cases[] = {
            {"garbage.xml", "Cannot parse configuration file: "},
            {"missing.xml", "Cannot parse configuration file: "},
            {"other.xml", "Not a configuration file: "},
            {"noname.xml", "Configuration item without a name in: "},
        };
        for (const auto& c : cases) {
            // A new configuration and exception for each row, so that the count of 1 and the
            // missing item speak for this file alone.
            qmutils::Config config;
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(c.file, !config.load(qmdisk::Env::Default(), "System", dir.file(c.file), ex));
            CPPUNIT_ASSERT_EQUAL(size_t(1), ex.size());
            CPPUNIT_ASSERT_EQUAL(std::string(c.message) + dir.file(c.file), ex.entries()[0].message);
            // In noname.xml this item comes before the faulty one, so a loader that stored items
            // while still reading would leave it behind.
            CPPUNIT_ASSERT(!config.findItem("ok"));  // nothing of a bad file is taken
        }
        qmutils::Config config;
        ZeltrovaException ex;
        writeFile(dir.file("good.xml"), configFile({}));
        // The layer name must be one of the known ones; the message blames the name and does not
        // mention the file.
        CPPUNIT_ASSERT(!config.load(qmdisk::Env::Default(), "Machine", dir.file("good.xml"), ex));
        CPPUNIT_ASSERT_EQUAL(std::string("Unknown configuration layer: Machine"), ex.entries()[0].message);
    }

    void addItemAndSetValue() {
        TempDir dir;
        writeFile(dir.file("Zeltrova.xml"), configFile({{"k", "system"}}));
        qmutils::Config config;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.load(qmdisk::Env::Default(), "System", dir.file("Zeltrova.xml"), ex));
        // setValue only changes keys that exist: for another it returns false and creates nothing.
        CPPUNIT_ASSERT(!config.setValue("missing", "v"));
        CPPUNIT_ASSERT(!config.findItem("missing"));
        CPPUNIT_ASSERT(config.setValue("k", "changed"));
        CPPUNIT_ASSERT_EQUAL(std::string("changed"), valueOf(config, "k"));
        // The value changes in place. The item stays in the system layer and is not raised to a
        // higher one.
        CPPUNIT_ASSERT_EQUAL(qmutils::Config::kSystemLayer, config.findItem("k")->layer());

        // Without a layer argument the item goes into the runtime layer.
        const auto* runtime = config.addItem("r", "1");
        CPPUNIT_ASSERT(runtime);
        CPPUNIT_ASSERT_EQUAL(qmutils::Config::kRuntimeLayer, runtime->layer());
        // The key already exists in the system layer; the new user item outranks it, so the value
        // in force goes from "changed" to "mine".
        const auto* user = config.addItem("k", "User", "mine");
        CPPUNIT_ASSERT(user);
        CPPUNIT_ASSERT_EQUAL(qmutils::Config::kUserLayer, user->layer());
        CPPUNIT_ASSERT_EQUAL(std::string("mine"), valueOf(config, "k"));
        // An unknown layer gives null, so the result must be checked before use.
        CPPUNIT_ASSERT(!config.addItem("x", "Nowhere", "v"));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(XmlConfigTest);
