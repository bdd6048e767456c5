// Reading document, root and page descriptions into templates: inheritance, the XML rules and the messages.
#include <cppunit/extensions/HelperMacros.h>

#include "Attribute.h"
#include "Document.h"
#include "DocumentRepository.h"
#include "DocumentTemplate.h"
#include "Page.h"
#include "PageTemplate.h"
#include "RepositoryHarness.h"

using coretest::Descriptions;
using coretest::messagesOf;
using Messages = std::vector<std::string>;

namespace {

// The smallest root description that is accepted: one element of a valid root type, with neither
// attributes nor properties. A type read after it inherits nothing, so the counts and positions a
// test expects come from its own text alone.
const char kRootTyped[] = R"(<Documents><Document type="DocumentType.Root"/></Documents>)";

// Walks the positions from 0 to getCount() - 1, so comparing the result with a list checks names,
// order and number at once. An empty set gives an empty list.
std::vector<std::string> attributeNames(const AttributeSetTemplate& set) {
    std::vector<std::string> names;
    for (int i = 0; i < set.getCount(); ++i) names.push_back(set.getAttributeTemplate(i)->getName());
    return names;
}

// The assertion throws when the name is missing, so getProperty() is not reached with the -1 that
// findProperty() returns. The test then fails with the property's name instead of a null
// dereference.
std::string valueAt(const GenericPropertySet& set, const std::string& name) {
    const int position = set.findProperty(name);
    CPPUNIT_ASSERT_MESSAGE("no property " + name, position >= 0);
    return set.getProperty(position)->value();
}

// A factory with the given root, reading one more description; the record gets the messages.
struct Reader {
    // Declared before the factory and therefore destroyed after it, as members go in reverse
    // order: the descriptions outlive the factory that read them.
    Descriptions xml;
    DocumentFactory factory{std::make_unique<PageFactory>()};
    // Both read functions add to this one record and neither clears it. Two failing reads on the
    // same Reader leave both messages, in the order they happened, so a test of a single failure
    // needs a fresh Reader.
    ZeltrovaException ex;

    // Tests that expect a later read() to succeed call this first, because the document templates
    // are built on top of the root template.
    bool readRoot(const std::string& root) { return factory.readRoot(xml.add(root), ex); }
    bool read(const std::string& text) { return factory.read(xml.add(text), ex); }
};

}  // namespace

// There is no setUp() and no shared member: a test builds its own Reader or Descriptions, so
// templates, numbering and messages do not carry over from one test to another.
class DescriptionTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DescriptionTest);
    CPPUNIT_TEST(inheritedTemplateOverridesInPlaceAndLeavesParent);
    CPPUNIT_TEST(declarationOrderRules);
    CPPUNIT_TEST(propertyValueForms);
    CPPUNIT_TEST(inheritFromRootByName);
    CPPUNIT_TEST(rootDescriptionFailures);
    CPPUNIT_TEST(readerMessages);
    CPPUNIT_TEST(errorChainOfANestedFailure);
    CPPUNIT_TEST(secondTemplateOfATypeIsDiscarded);
    CPPUNIT_TEST(pageDescription);
    CPPUNIT_TEST(documentNumbersCountFromOneAndSkipUnknownTypes);
    CPPUNIT_TEST_SUITE_END();

public:
    void inheritedTemplateOverridesInPlaceAndLeavesParent() {
        Reader r;
        CPPUNIT_ASSERT(r.readRoot(coretest::kRootDescription));
        // The result is kept in a variable before the assertion. The order in which the macro's
        // arguments are evaluated is unspecified, so with the call inside it the message could be
        // formatted before the read has filled the record.
        const bool ok = r.read(coretest::kDocumentDescription);
        CPPUNIT_ASSERT_MESSAGE(r.ex.format(), ok);
        const DocumentTemplate* root = r.factory.getTemplate("root");
        const DocumentTemplate* child = r.factory.getTemplate("TestDocument");
        CPPUNIT_ASSERT(root && child);
        // Parents are compared by address: the templates form a chain from TestDocument over root
        // to the root template, linked by pointers and not by copies.
        CPPUNIT_ASSERT(child->getParent() == root);
        CPPUNIT_ASSERT(root->getParent() == r.factory.getRootTemplate());

        const AttributeSetTemplate& mine = child->getAttributeSetTemplate();
        const AttributeSetTemplate& parents = root->getAttributeSetTemplate();
        CPPUNIT_ASSERT((attributeNames(mine) == Messages{"ID", "TEST"}));
        // ID: overridden mask first, inherited size second; TEST: the parent's own object.
        const GenericPropertySet& id = mine.getAttributeTemplate(0)->getProperties();
        // Three properties here would mean that the inherited mask was kept beside the overriding
        // one.
        CPPUNIT_ASSERT_EQUAL(2, id.getCount());
        CPPUNIT_ASSERT_EQUAL(0, id.findProperty("mask"));
        CPPUNIT_ASSERT_EQUAL(1, id.findProperty("size"));
        CPPUNIT_ASSERT_EQUAL(std::string("YYYYY"), valueAt(id, "mask"));
        CPPUNIT_ASSERT_EQUAL(std::string("10"), valueAt(id, "size"));
        // TEST is shared because the child leaves it unchanged. ID is overridden and so needs an
        // object of its own: writing YYYYY into a shared one would also change the parent, whose
        // mask must still read XXXXXX.
        CPPUNIT_ASSERT(mine.getAttributeTemplate(1) == parents.getAttributeTemplate(1));
        CPPUNIT_ASSERT(mine.getAttributeTemplate(0) != parents.getAttributeTemplate(0));
        CPPUNIT_ASSERT_EQUAL(std::string("XXXXXX"), valueAt(parents.getAttributeTemplate(0)->getProperties(), "mask"));
        // The unchanged size is the very object the parent holds.
        CPPUNIT_ASSERT(id.getProperty(1) == parents.getAttributeTemplate(0)->getProperties().getProperty(1));

        // The same rule one level up, for the properties of the document itself: docType and
        // canCreate hold TestDocument and Y in the child while root keeps root and N, so the
        // child's values must not reach the parent's set.
        const GenericPropertySet& properties = child->getProperties();
        CPPUNIT_ASSERT_EQUAL(0, properties.findProperty("docType"));
        CPPUNIT_ASSERT_EQUAL(1, properties.findProperty("text"));
        CPPUNIT_ASSERT_EQUAL(2, properties.findProperty("canCreate"));
        CPPUNIT_ASSERT_EQUAL(std::string("TestDocument"), valueAt(properties, "docType"));
        CPPUNIT_ASSERT_EQUAL(std::string("Text"), valueAt(properties, "text"));
        CPPUNIT_ASSERT_EQUAL(std::string("Y"), valueAt(properties, "canCreate"));
        CPPUNIT_ASSERT_EQUAL(std::string("root"), valueAt(root->getProperties(), "docType"));
        CPPUNIT_ASSERT_EQUAL(std::string("N"), valueAt(root->getProperties(), "canCreate"));

        // Out of range positions.
        CPPUNIT_ASSERT(mine.getAttributeTemplate(mine.getCount()) == nullptr);
        CPPUNIT_ASSERT(mine.getAttributeTemplate(-1) == nullptr);
        // The -1 is part of the contract: valueAt() tells a missing property from one at position
        // 0 by testing for position >= 0.
        CPPUNIT_ASSERT_EQUAL(-1, properties.findProperty("absent"));
        CPPUNIT_ASSERT(properties.getProperty(properties.getCount()) == nullptr);

        // A document starts with one empty attribute per declaration, in template order.
        std::unique_ptr<Document> document = r.factory.createDocument(nullptr, "TestDocument");
        AttributeMap values;
        // The map is compared as a whole, so an attribute that no template declares would fail the
        // test just as a missing one would.
        document->getAttributes(values);
        CPPUNIT_ASSERT((values == AttributeMap{{"ID", ""}, {"TEST", ""}}));
        CPPUNIT_ASSERT(document->getTemplate() == child);
    }

    // Attribute names of a type "T" that inherits "root" (ID, TEST), for the body of its Document element.
    void declarationOrderRules() {
        // The rows differ only in what stands inside the Document element. A redeclared name keeps
        // its inherited position, which is why TEST stays second when it is written between NEW
        // and LAST, while new names are appended in the order they appear.
        struct Case {
            // Just direct Attribute children count: one inside an Attributes wrapper is passed
            // over without an error, as are comments, text and unknown XML attributes. An empty
            // name is accepted, unlike a missing one, which readerMessages() expects to fail.
            const char* body;
            // The complete expected list, starting with the inherited ID and TEST. Names are
            // case-sensitive, so "id" becomes a third attribute instead of overriding ID.
            Messages names;
        } cases[] = {
            {"", {"ID", "TEST"}},
            {R"(<Attribute name="NEW"/><Attribute name="TEST"/><Attribute name="LAST"/>)",
             {"ID", "TEST", "NEW", "LAST"}},
            {R"(<Attribute name="A"/><Attribute name="A"/>)", {"ID", "TEST", "A"}},
            {R"(<Attributes><Attribute name="WRAPPED"/></Attributes>)", {"ID", "TEST"}},
            {R"(<Attribute name=""/>)", {"ID", "TEST", ""}},
            {R"(<Attribute name="id"/>)", {"ID", "TEST", "id"}},
            {R"(<!-- note --><Attribute type="string" name="X"/>text)", {"ID", "TEST", "X"}},
        };
        for (const Case& c : cases) {
            // A new Reader for each row is needed because all rows define the type T and the
            // factory keeps the first template of a type: with a shared one, later rows would be
            // compared with the first row's attributes.
            Reader r;
            CPPUNIT_ASSERT(r.readRoot(coretest::kRootDescription));
            CPPUNIT_ASSERT(r.read(coretest::kDocumentDescription));
            const std::string text =
                std::string(R"(<Documents><Document type="T" inherit="root">)") + c.body + "</Document></Documents>";
            const bool ok = r.read(text);
            CPPUNIT_ASSERT_MESSAGE(text + "\n" + r.ex.format(), ok);
            CPPUNIT_ASSERT_MESSAGE(text,
                                   c.names == attributeNames(r.factory.getTemplate("T")->getAttributeSetTemplate()));
        }

        // A second declaration of a name in one element starts from the first one's properties; a later
        // property of a name wins at the earlier one's position.
        Reader r;
        CPPUNIT_ASSERT(r.readRoot(kRootTyped));
        // The first A gives p=1, q=2. The second starts from these, appends r=3 and replaces p in
        // place, which leaves p=4, q=2, r=3. Among the document's own properties, x becomes "new"
        // but stays ahead of y.
        const bool ok = r.read(R"(<Documents><Document type="T">
            <Attribute name="A"><Property name="p" value="1"/><Property name="q" value="2"/></Attribute>
            <Attribute name="A"><Property name="r" value="3"/><Property name="p" value="4"/></Attribute>
            <Property name="x" value="old"/><Property name="y" value="y"/><Property name="x" value="new"/>
            </Document></Documents>)");
        CPPUNIT_ASSERT_MESSAGE(r.ex.format(), ok);
        const DocumentTemplate* t = r.factory.getTemplate("T");
        const GenericPropertySet& a = t->getAttributeSetTemplate().getAttributeTemplate(0)->getProperties();
        // Declaring A twice must update the one entry, not add a second with the same name.
        CPPUNIT_ASSERT_EQUAL(1, t->getAttributeSetTemplate().getCount());
        CPPUNIT_ASSERT_EQUAL(3, a.getCount());
        CPPUNIT_ASSERT_EQUAL(0, a.findProperty("p"));
        CPPUNIT_ASSERT_EQUAL(std::string("4"), valueAt(a, "p"));
        CPPUNIT_ASSERT_EQUAL(1, a.findProperty("q"));
        CPPUNIT_ASSERT_EQUAL(2, a.findProperty("r"));
        CPPUNIT_ASSERT_EQUAL(0, t->getProperties().findProperty("x"));
        CPPUNIT_ASSERT_EQUAL(std::string("new"), valueAt(t->getProperties(), "x"));
        CPPUNIT_ASSERT_EQUAL(2, t->getProperties().getCount());
    }

    // Where a property's text comes from: a value attribute takes precedence over content, and
    // without one the first child node supplies the text.
    void propertyValueForms() {
        struct Case {
            // The row with value="" succeeds because the attribute is present, even though it is
            // empty. With neither attribute nor content the read fails, as readerMessages() shows.
            const char* property;
            // The text after parsing: a CDATA section arrives without its markers, so its a<b
            // needs no escaping.
            const char* value;
        } cases[] = {
            {R"(<Property name="p" value=""/>)", ""},
            {R"(<Property name="p" value="v">ignored</Property>)", "v"},
            {R"(<Property name="p">text</Property>)", "text"},
            {R"(<Property name="p"><![CDATA[a<b]]></Property>)", "a<b"},
            // Only the first child node counts, whatever follows it.
            {R"(<Property name="p">a<!--x-->b</Property>)", "a"},
            {R"(<Property name="p">a<x/>b</Property>)", "a"},
        };
        for (const Case& c : cases) {
            Reader r;
            CPPUNIT_ASSERT(r.readRoot(kRootTyped));
            // The tested property is the only one that T declares, and the root declares none, so
            // the value found below cannot have been inherited.
            const std::string text =
                std::string(R"(<Documents><Document type="T">)") + c.property + "</Document></Documents>";
            const bool ok = r.read(text);
            CPPUNIT_ASSERT_MESSAGE(text + "\n" + r.ex.format(), ok);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(text, std::string(c.value),
                                         valueAt(r.factory.getTemplate("T")->getProperties(), "p"));
        }
    }

    void inheritFromRootByName() {
        // The child asks for the root under one of its two accepted names, while the first root
        // below is declared under the other one. The look-up has to translate the name for this to
        // succeed.
        const char child[] =
            R"(<Documents><Document type="Child" inherit="Zeltrova.rootDocument"><Attribute name="C"/></Document></Documents>)";
        Reader found;
        CPPUNIT_ASSERT(found.readRoot(
            R"(<Documents><Document type="DocumentType.Root"><Attribute name="R"/></Document></Documents>)"));
        const bool ok = found.read(child);
        CPPUNIT_ASSERT_MESSAGE(found.ex.format(), ok);
        const DocumentTemplate* t = found.factory.getTemplate("Child");
        CPPUNIT_ASSERT(t->getParent() == found.factory.getRootTemplate());
        // Inherited R comes first and the child's own C is appended, the same order as for
        // inheritance from an ordinary type.
        CPPUNIT_ASSERT((attributeNames(t->getAttributeSetTemplate()) == Messages{"R", "C"}));

        Reader missing;
        CPPUNIT_ASSERT(missing.readRoot(coretest::kRootDescription));
        CPPUNIT_ASSERT(!missing.read(child));
        // The message names DocumentType.Root although the child wrote Zeltrova.rootDocument: the
        // name is translated before the look-up, and the message reports what was looked for.
        CPPUNIT_ASSERT((messagesOf(missing.ex) == Messages{"Cannot find template: DocumentType.Root"}));
        // The root of the standard descriptions declares nothing: its attribute is wrapped.
        CPPUNIT_ASSERT_EQUAL(0, missing.factory.getRootTemplate()->getAttributeSetTemplate().getCount());
    }

    // Exactly one Document element of an accepted type makes a valid root. None at all and two
    // give the same message, since the check is on the count being one.
    void rootDescriptionFailures() {
        struct Case {
            const char* root;
            // Innermost cause first, then what each enclosing step added. In the last row the
            // missing type is reported by the template reader, whose message ends after the colon
            // because no inherit name was given, and then by the root reader.
            Messages messages;
        } cases[] = {
            {R"(<Documents><Document type="DocumentType.Root"/><Document type="Other"/></Documents>)",
             {"More root documents"}},
            {R"(<Documents/>)", {"More root documents"}},
            {R"(<Documents><Document type="root"/></Documents>)",
             {"Root document have to have name DocumentType.Root"}},
            {R"(<Root/>)", {"Expecting <Documents>, found <Root>", "Cannot initialize rootTemplate from XML"}},
            {R"(<Documents><Document/></Documents>)",
             {"Missing attribute 'type'",
              "Cannot initialize template inherited from: ", "Cannot initialize rootTemplate from XML"}},
        };
        for (const Case& c : cases) {
            Reader r;
            CPPUNIT_ASSERT_MESSAGE(c.root, !r.readRoot(c.root));
            // The lists must be equal, so an additional message or a changed order fails too, not
            // just a missing one.
            CPPUNIT_ASSERT_MESSAGE(c.root + std::string("\n") + r.ex.format(), c.messages == messagesOf(r.ex));
        }
        // Either name is a valid root.
        for (const char* type : {"Zeltrova.rootDocument", "DocumentType.Root"}) {
            Reader r;
            CPPUNIT_ASSERT(r.readRoot(std::string(R"(<Documents><Document type=")") + type + "\"/></Documents>"));
            // The template keeps the spelling from the text: neither accepted name is rewritten to
            // the other when the root is stored.
            CPPUNIT_ASSERT_EQUAL(std::string(type), std::string(r.factory.getRootTemplate()->getName()));
        }
    }

    // Messages of single failures in a document description read after a valid root.
    void readerMessages() {
        // The text ends where the inherit name would follow. An element without that attribute
        // leaves it bare, while the second row adds DocumentType.Root to it. A parent that cannot
        // be found is reported alone, without this line.
        const std::string noInherit = "Cannot initialize template inherited from: ";
        struct Case {
            const char* document;
            // The chain grows with the depth of the fault. A nameless property inside attribute A
            // passes through the property, attribute and document readers and leaves five
            // messages, while a wrong document type stops after two.
            Messages messages;
        } cases[] = {
            {R"(<Document type=""/>)", {"Attribute 'type' is empty", noInherit}},
            {R"(<Document inherit="DocumentType.Root"/>)",
             {"Missing attribute 'type'", noInherit + "DocumentType.Root"}},
            {R"(<Document type="T" inherit="Nowhere"/>)", {"Cannot find template: Nowhere"}},
            {R"(<Document type="T"><Attribute/></Document>)",
             {"Missing attribute 'name' in <Attribute>", "Cannot initialize attributes, name=T", noInherit}},
            {R"(<Document type="T"><Attribute name="A"><Property value="1"/></Attribute></Document>)",
             {"Cannot find attribute 'name'", "Cannot read properties",
              "Cannot read properties, <Attribute name=\"A\">", "Cannot initialize attributes, name=T", noInherit}},
            {R"(<Document type="T"><Property name="p"/></Document>)",
             {"Tag is missing content (value)", "Cannot initialize Property, name=p",
              "Cannot initialize properties, name=T", noInherit}},
            // A first child without text (a comment, an element) leaves the property without content.
            {R"(<Document type="T"><Property name="p"><!-- c -->value</Property></Document>)",
             {"Tag is missing content (value)", "Cannot initialize Property, name=p",
              "Cannot initialize properties, name=T", noInherit}},
            {R"(<Document type="T"><Property name="p"><x/>value</Property></Document>)",
             {"Tag is missing content (value)", "Cannot initialize Property, name=p",
              "Cannot initialize properties, name=T", noInherit}},
        };
        for (const Case& c : cases) {
            // Messages pile up in the record, so a Reader shared between rows would show the
            // earlier rows' failures in front of the expected ones.
            Reader r;
            CPPUNIT_ASSERT(r.readRoot(kRootTyped));
            const std::string text = std::string("<Documents>") + c.document + "</Documents>";
            CPPUNIT_ASSERT_MESSAGE(text, !r.read(text));
            CPPUNIT_ASSERT_MESSAGE(text + "\n" + r.ex.format(), c.messages == messagesOf(r.ex));
        }
        Reader r;
        // No root description was read here, yet the messages speak only of the node: a null node
        // and a wrong outer element are rejected before a parent template is needed.
        CPPUNIT_ASSERT(!r.factory.read(nullptr, r.ex));
        CPPUNIT_ASSERT(!r.read("<Document type=\"T\"/>"));
        CPPUNIT_ASSERT((messagesOf(r.ex) == Messages{"Missing root node", "Expecting <Documents>, found <Document>"}));
    }

    // A property without value inside attribute ID of type "root": every reader adds its entry on the way out,
    // up to the repository factory.
    void errorChainOfANestedFailure() {
        Descriptions xml;
        // The store comes before the repository that is built on it, so it is destroyed later.
        memstore::MemoryStore store;
        memstore::MemoryRepository persistent(store);
        ZeltrovaException ex;
        // The mask before the faulty size is complete, so the failure occurs on the second
        // property, after one has already been read. The root and page descriptions passed below
        // are the standard ones, which leaves this as the only fault.
        const std::list<xmlNodePtr> documents{xml.add(R"(<Documents><Document type="root">
            <Attribute name="ID"><Property name="mask" value="X"/><Property name="size"/></Attribute>
            </Document></Documents>)")};
        CPPUNIT_ASSERT(!DocumentRepositoryFactory().createRepository(&persistent, documents,
                                                                     xml.add(coretest::kRootDescription),
                                                                     xml.add(coretest::kPageDescription), nullptr, ex));
        // From the innermost reader outwards: two entries for the property, two for the attribute,
        // two for the document template and a last one from the repository factory. The line about
        // inheritance ends after the colon, as this element names no parent.
        const Messages expected{"Tag is missing content (value)",
                                "Cannot initialize Property, name=size",
                                "Cannot read properties",
                                "Cannot read properties, <Attribute name=\"ID\">",
                                "Cannot initialize attributes, name=root",
                                "Cannot initialize template inherited from: ",
                                "Cannot initialize DocumentFactory from XML"};
        CPPUNIT_ASSERT_MESSAGE(ex.format(), expected == messagesOf(ex));
        // Runs parallel to expected, one source file for each of the seven messages, and so pins
        // down which layer added which entry.
        const Messages files{"GenericProperty.cpp",   "GenericProperty.cpp",  "AttributeTemplate.cpp",
                             "AttributeTemplate.cpp", "DocumentTemplate.cpp", "DocumentTemplate.cpp",
                             "DocumentRepository.cpp"};
        const std::vector<ZeltrovaException::Entry>& entries = ex.entries();
        for (size_t i = 0; i < entries.size(); ++i) {
            CPPUNIT_ASSERT_EQUAL(files[i], entries[i].file);
            CPPUNIT_ASSERT(entries[i].line > 0);
        }
        // An empty journal shows that the descriptions are read before the store is touched: a
        // faulty one must not leave anything behind in the database.
        CPPUNIT_ASSERT(store.journal().empty());
    }

    void secondTemplateOfATypeIsDiscarded() {
        Reader r;
        CPPUNIT_ASSERT(r.readRoot(kRootTyped));
        CPPUNIT_ASSERT(r.read(R"(<Documents><Document type="T"><Attribute name="first"/></Document></Documents>)"));
        // A repeated type is not an error: the read reports success although its template is
        // dropped.
        CPPUNIT_ASSERT(r.read(R"(<Documents><Document type="T"><Attribute name="second"/></Document></Documents>)"));
        // The first definition wins as a whole. The second one's attribute is neither merged in
        // nor put in place of "first".
        CPPUNIT_ASSERT((attributeNames(r.factory.getTemplate("T")->getAttributeSetTemplate()) == Messages{"first"}));
        // The discarded one is still validated.
        CPPUNIT_ASSERT(!r.read(R"(<Documents><Document type="T"><Attribute/></Document></Documents>)"));
        // No Document children: nothing registered, success.
        CPPUNIT_ASSERT(r.read("<Documents><Other type=\"U\"/></Documents>"));
        CPPUNIT_ASSERT(r.factory.getTemplate("U") == nullptr);
    }

    // Covers the factory's numbering and its page attributes first, then the descriptions it
    // accepts or rejects, and last a factory that was given no description.
    void pageDescription() {
        {
            Descriptions xml;
            PageFactory pages;
            ZeltrovaException ex;
            CPPUNIT_ASSERT(pages.read(xml.add(coretest::kPageDescription), ex));
            std::unique_ptr<Page> first = pages.createPage();
            std::unique_ptr<Page> second = pages.createPage();
            // Numbers start at 1 and belong to the factory, so this block depends on its own new
            // PageFactory.
            CPPUNIT_ASSERT_EQUAL(1u, first->getId());
            CPPUNIT_ASSERT_EQUAL(2u, second->getId());
            AttributeMap values;
            first->getAttributes(values);
            CPPUNIT_ASSERT((values == AttributeMap{{"creationtime", ""}, {"extension", ""}}));
            CPPUNIT_ASSERT_EQUAL(std::string("extension"), std::string(first->findAttribute("extension")->getName()));
            // Setting a declared name fills the attribute the template created, which is then read
            // back through findAttribute().
            first->setAttribute(nullptr, "extension", ".jpeg");
            std::string value;
            first->findAttribute("extension")->getValue(value);
            CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), value);
        }
        struct Case {
            const char* text;
            // An empty list marks a description that must be accepted. The first element under
            // Objects has to be Object: a comment before it is skipped and an element after it is
            // ignored, but Other in front of it is an error. With text alone there is no element,
            // which gives the same message as a null node.
            Messages messages;
        } cases[] = {
            {"<Objects><!-- first --><Object/><Other/></Objects>", {}},
            {"<Objects><Other/><Object/></Objects>", {"Missing tag <Object>, but found <Other>"}},
            {"<Object/>", {"Missing tag <Objects>, but found <Object>"}},
            {"<Objects>text only</Objects>", {"NULL pointer"}},
            {R"(<Objects><Object><Attribute name="a"><Property name="p"/></Attribute></Object></Objects>)",
             {"Tag is missing content (value)", "Cannot initialize Property, name=p", "Cannot read properties",
              "Cannot read properties, <Attribute name=\"a\">", "Cannot initialize attributes",
              "Cannot initialize PageTemplate"}},
            {R"(<Objects><Object><Property value="1"/></Object></Objects>)",
             {"Cannot find attribute 'name'", "Cannot initialize properties", "Cannot initialize PageTemplate"}},
        };
        for (const Case& c : cases) {
            Descriptions xml;
            PageFactory pages;
            ZeltrovaException ex;
            // One expression covers both outcomes: a row that lists no messages expects true, the
            // others expect false.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.messages.empty(), pages.read(xml.add(c.text), ex));
            CPPUNIT_ASSERT_MESSAGE(c.text + std::string("\n") + ex.format(), c.messages == messagesOf(ex));
        }
        PageFactory pages;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!pages.read(nullptr, ex));
        CPPUNIT_ASSERT((messagesOf(ex) == Messages{"NULL pointer"}));
        // After a failed read there is no page template, so the factory hands out null instead of
        // a page without attributes. Callers have to check for it.
        CPPUNIT_ASSERT(pages.createPage() == nullptr);
    }

    // One counter serves all types, and an unknown or empty type returns null before using it up.
    // The sequence is therefore null, 1, null, 2, 3, although each document is destroyed at the
    // end of its statement: a number is not given out again.
    void documentNumbersCountFromOneAndSkipUnknownTypes() {
        Reader r;
        CPPUNIT_ASSERT(r.readRoot(coretest::kRootDescription));
        CPPUNIT_ASSERT(r.read(coretest::kDocumentDescription));
        CPPUNIT_ASSERT(r.factory.createDocument(nullptr, "root-unknown") == nullptr);
        CPPUNIT_ASSERT_EQUAL(1u, r.factory.createDocument(nullptr, "TestDocument")->getId());
        CPPUNIT_ASSERT(r.factory.createDocument(nullptr, "") == nullptr);
        CPPUNIT_ASSERT_EQUAL(2u, r.factory.createDocument(nullptr, "root")->getId());
        // The root template can be instantiated by its name like an ordinary type.
        CPPUNIT_ASSERT_EQUAL(3u, r.factory.createDocument(nullptr, "Zeltrova.rootDocument")->getId());
    }
};

// Adds the suite to CppUnit's default registry, which is called "All Tests", during static
// initialisation. No other code has to name the class.
CPPUNIT_TEST_SUITE_REGISTRATION(DescriptionTest);
