// Reading and writing document folders.
#include <cppunit/extensions/HelperMacros.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Lumbrix.h"
#include "Env.h"
#include "FaultInjectionEnv.h"
#include "LumbrixLocalDocument.h"
#include "TempDir.h"
#include "XmlTexts.h"
#include "qmdisk.h"

using zeltrova_test::TempDir;
using zeltrova_test::XmlText;
using zeltrova_test::xmlTexts;
using zeltrova_test::readFile;
using zeltrova_test::writeFile;

namespace {

std::string xmlWith(const std::string& body) { return "<?xml version=\"1.0\"?>\n<Document>" + body + "</Document>\n"; }

// Loads folder and hands back what it printed.
std::unique_ptr<LumbrixLocalDocument> load(const std::string& folder, std::string& printed) {
    std::ostringstream errors;
    auto document = LumbrixLocalDocument::load(qmdisk::Env::Default(), folder, errors);
    printed = errors.str();
    return document;
}

std::unique_ptr<LumbrixLocalDocument> loadQuietly(const std::string& folder) {
    std::string printed;
    auto document = load(folder, printed);
    CPPUNIT_ASSERT_EQUAL(std::string(), printed);
    CPPUNIT_ASSERT(document != nullptr);
    return document;
}

// True when every one of the messages appears in text, in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& messages) {
    size_t at = 0;
    for (const std::string& m : messages) {
        at = text.find(m, at);
        if (at == std::string::npos) return false;
        at += m.size();
    }
    return true;
}

}  // namespace

class DocumentFolderTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DocumentFolderTest);
    CPPUNIT_TEST(testEmptyRoot);
    CPPUNIT_TEST(testBadFoldersAreRefusedAndNothingIsSent);
    CPPUNIT_TEST(testAttributesLaterValueWins);
    CPPUNIT_TEST(testPageNumbers);
    CPPUNIT_TEST(testSaveAndLoadAgain);
    CPPUNIT_TEST(testTypeAttributeWrittenAfterType);
    CPPUNIT_TEST(testSaveCompleteKeepsWhatTheFileCanHold);
    CPPUNIT_TEST(testPagesAndAttributeAccess);
    CPPUNIT_TEST(testSaveToUnwritablePath);
    CPPUNIT_TEST(testSaveGoesThroughTheDocumentsEnv);
    CPPUNIT_TEST(testTextsReadBackExactlyOrSaveRefusesThem);
    CPPUNIT_TEST(testPageFilesThatAreNotPlainFilesAreRefused);
    CPPUNIT_TEST(testPageSwappedForALinkAfterLoadingIsNotOpened);
    CPPUNIT_TEST(testFolderChangedBetweenLoadAndSend);
    CPPUNIT_TEST(testFolderAndDescriptionMustBePlain);
    CPPUNIT_TEST_SUITE_END();

public:
    void testEmptyRoot() {
        TempDir dir;
        writeFile(dir.file("document.xml"), "<Document/>");
        auto document = loadQuietly(dir.path());
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(document->getType()));
        CPPUNIT_ASSERT_EQUAL(0u, document->getPageCount());
        std::map<std::string, std::string> attributes;
        document->getAttributes(attributes);
        CPPUNIT_ASSERT(attributes.empty());
        CPPUNIT_ASSERT_EQUAL(dir.path(), static_cast<const std::string&>(document->getFolder()));
    }

    void testBadFoldersAreRefusedAndNothingIsSent() {
        struct Case {
            const char* what;
            std::string xml;                     // empty: no document.xml at all
            std::vector<std::string> messages;   // printed, innermost first; empty: prints nothing
        };
        const std::string file = "<Files><File name=\"p1.tif\" mimeType=\"image/tiff\" pageNumber=\"1\"/></Files>";
        const std::vector<Case> cases = {
            {"wrong root", "<document><Files/></document>", {"Wrong xml root, found document, expecting Document"}},
            {"missing page file",
             xmlWith("<Files><File name=\"gone.tif\" mimeType=\"image/tiff\" pageNumber=\"1\"/></Files>"),
             {"Missing file: ", "/gone.tif", "Cannot read File", "Cannot read Files"}},
            // A name from the file is printed escaped: it cannot start a line of its own.
            {"page file name with a line break",
             xmlWith("<Files><File name=\"a&#10;Document set was succefully sent\" mimeType=\"text/plain\" "
                     "pageNumber=\"1\"/></Files>"),
             {"Missing file: ", "/a\\nDocument set was succefully sent", "Cannot read File"}},
            {"parent folder name",
             xmlWith("<Files><File name=\"../outside.txt\" mimeType=\"text/plain\" pageNumber=\"1\"/></Files>"),
             {"Wrong tag File, name is not a plain file name: ../outside.txt", "Cannot read File",
              "Cannot read Files"}},
            {"absolute name",
             xmlWith("<Files><File name=\"/etc/hostname\" mimeType=\"text/plain\" pageNumber=\"1\"/></Files>"),
             {"Wrong tag File, name is not a plain file name: /etc/hostname", "Cannot read File"}},
            {"nested name",
             xmlWith("<Files><File name=\"sub/p1.tif\" mimeType=\"image/tiff\" pageNumber=\"1\"/></Files>"),
             {"Wrong tag File, name is not a plain file name: sub/p1.tif", "Cannot read File"}},
            {"huge pageNumber",
             xmlWith("<Files><File name=\"p1.tif\" mimeType=\"image/tiff\" pageNumber=\"99999999999\"/></Files>"),
             {"Wrong tag File, pageNumber out of range: 99999999999", "Cannot read File", "Cannot read Files"}},
            {"pageNumber one past the limit",
             xmlWith("<Files><File name=\"p1.tif\" mimeType=\"image/tiff\" pageNumber=\"2147483648\"/></Files>"),
             {"Wrong tag File, pageNumber out of range: 2147483648"}},
            {"missing pageNumber (a backup folder)",
             xmlWith("<Files><File name=\"p1.tif\" mimeType=\"image/tiff\" origName=\"a.tif\"/></Files>"),
             {"Wrong tag File, missing pageNumber=...", "Cannot read File", "Cannot read Files"}},
            {"missing name",
             xmlWith("<Files><File mimeType=\"image/tiff\" pageNumber=\"1\"/></Files>"),
             {"Wrong tag File, missing name=...", "Cannot read File", "Cannot read Files"}},
            {"missing mimeType",
             xmlWith("<Files><File name=\"p1.tif\" pageNumber=\"1\"/></Files>"),
             {"Wrong tag File, missing mimeType=...", "Cannot read File"}},
            {"attribute without value",
             xmlWith("<Attributes><Attribute name=\"a\"/></Attributes>" + file),
             {"Wrong tag Attribute, missing value=...", "Cannot read attributes", "Cannot read Attributes"}},
            {"attribute without name",
             xmlWith("<Attributes><Attribute value=\"v\"/></Attributes>"),
             {"Wrong tag Attribute, missing name=...", "Cannot read attributes", "Cannot read Attributes"}},
            // A document type declared (an entity the attribute uses): refused, naming the file.
            {"document type declared",
             zeltrova_test::withDocumentType(
                 xmlWith("<Attributes><Attribute name=\"a\" value=\"&e;\"/></Attributes>" + file)),
             {"/document.xml", zeltrova_test::kDocumentTypeRefused}},
            // Not well-formed XML, and no description file: refused without a message of their own.
            {"truncated XML", xmlWith(file).substr(0, 60), {}},
            {"no document.xml", "", {}},
        };

        TempDir dir;
        writeFile(dir.file("outside.txt"), "not a page");
        Receiver receiver(dir.file("spool"));
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const std::string folder = dir.file("case" + std::to_string(i));
            CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), folder));
            writeFile(folder + "/p1.tif", "page");
            if (!c.xml.empty()) writeFile(folder + "/document.xml", c.xml);
            std::string printed;
            auto document = load(folder, printed);
            CPPUNIT_ASSERT_MESSAGE(c.what, document == nullptr);
            if (c.messages.empty())
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string(), printed);
            else
                CPPUNIT_ASSERT_MESSAGE(std::string(c.what) + ": " + printed, inOrder(printed, c.messages));
            if (document) receiver.send(*document);
        }
        CPPUNIT_ASSERT_EQUAL(0, receiver.documents());
    }

    void testAttributesLaterValueWins() {
        TempDir dir;
        writeFile(
            dir.file("document.xml"),
            xmlWith("<Attributes><Attribute name=\"a\" value=\"1\"/><Attribute name=\"Document.type\" value=\"t1\"/>"
                    "<Attribute name=\"empty\" value=\"\"/><Ignored/></Attributes>"
                    "<Attributes><Attribute name=\"a\" value=\"2\"/><Attribute name=\"Document.type\" value=\"t2\"/>"
                    "<Attribute name=\"Document.id\" value=\"id\"/><Attribute name=\"Document.version\" value=\"v\"/>"
                    "<Attribute name=\"Document.serverVersion\" value=\"sv\"/></Attributes><!-- note -->"));
        auto document = loadQuietly(dir.path());
        CPPUNIT_ASSERT_EQUAL(std::string("t2"), std::string(document->getType()));
        CPPUNIT_ASSERT_EQUAL(std::string("id"), std::string(document->getId()));
        CPPUNIT_ASSERT_EQUAL(std::string("v"), std::string(document->getVersion()));
        CPPUNIT_ASSERT_EQUAL(std::string("sv"), std::string(document->getServerVersion()));
        std::map<std::string, std::string> attributes;
        document->getAttributes(attributes);
        const std::map<std::string, std::string> expected = {{"a", "2"}, {"empty", ""}};
        CPPUNIT_ASSERT(expected == attributes);
    }

    void testPageNumbers() {
        // atoi's reading, with out-of-range numbers refused (see the bad folder table).
        const std::vector<std::pair<std::string, int32_t>> cases = {
            {"abc", 0}, {"3x", 3}, {" -2", -2}, {"+7", 7}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
        TempDir dir;
        writeFile(dir.file("p.tif"), "x");
        std::string files;
        for (const auto& [text, number] : cases)
            files += "<File name=\"p.tif\" mimeType=\"m\" pageNumber=\"" + text + "\"/>";
        writeFile(dir.file("document.xml"), xmlWith("<Files>" + files + "</Files>"));
        auto document = loadQuietly(dir.path());
        CPPUNIT_ASSERT_EQUAL(static_cast<uint32_t>(cases.size()), document->getPageCount());
        for (uint32_t i = 0; i < cases.size(); ++i)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(cases[i].first, cases[i].second, document->getPage(i)->getPageNumber());
    }

    void testSaveAndLoadAgain() {
        TempDir dir;
        writeFile(dir.file("b.pdf"), "second");
        writeFile(dir.file("a.tif"), "first");
        writeFile(
            dir.file("document.xml"),
            xmlWith("<Attributes><Attribute name=\"Document.type\" value=\"invoice\"/>"
                    "<Attribute name=\"Document.id\" value=\"42\"/><Attribute name=\"z\" value=\"&lt;&amp;&gt;\"/>"
                    "<Attribute name=\"a\" value=\"\xC3\xA4\"/></Attributes>"
                    "<Files><File name=\"b.pdf\" mimeType=\"application/pdf\" pageNumber=\"7\" identificator=\"i\"/>"
                    "<File name=\"a.tif\" mimeType=\"image/tiff\" pageNumber=\"2\" origName=\"scan.tif\"/></Files>"));
        auto original = loadQuietly(dir.path());
        CPPUNIT_ASSERT(original->save(dir.file("document.xml")));
        auto again = loadQuietly(dir.path());

        CPPUNIT_ASSERT_EQUAL(std::string("invoice"), std::string(again->getType()));
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(again->getId()));
        std::map<std::string, std::string> a1, a2;
        original->getAttributes(a1);
        again->getAttributes(a2);
        CPPUNIT_ASSERT(a1 == a2);
        CPPUNIT_ASSERT_EQUAL(2u, again->getPageCount());
        const char* expected[][4] = {{"b.pdf", "application/pdf", "b.pdf", "7"},
                                     {"a.tif", "image/tiff", "scan.tif", "2"}};
        for (uint32_t i = 0; i < 2; ++i) {
            LumbrixPageI* page = again->getPage(i);
            CPPUNIT_ASSERT_EQUAL(dir.file(expected[i][0]), static_cast<const std::string&>(page->getPath()));
            CPPUNIT_ASSERT_EQUAL(std::string(expected[i][1]), std::string(page->getMimeType()));
            CPPUNIT_ASSERT_EQUAL(std::string(expected[i][2]), std::string(page->getOrigName()));
            CPPUNIT_ASSERT_EQUAL(std::stoi(expected[i][3]), page->getPageNumber());
            CPPUNIT_ASSERT_EQUAL(std::string(), std::string(page->getIdentificator()));
        }
    }

    void testTypeAttributeWrittenAfterType() {
        TempDir dir;
        LumbrixLocalDocument document(qmdisk::Env::Default());
        document.setType("first");
        document.setAttributes({{"Document.type", "second"}, {"A", "1"}});
        CPPUNIT_ASSERT(document.save(dir.file("document.xml")));
        const std::string text = readFile(dir.file("document.xml"));
        CPPUNIT_ASSERT(text.find("<?xml version=\"1.0\"") == 0);
        CPPUNIT_ASSERT(inOrder(text, {"<Attributes>", "name=\"Document.type\" value=\"first\"", "name=\"A\"",
                                      "name=\"Document.type\" value=\"second\"", "</Attributes>", "<Files"}));
        CPPUNIT_ASSERT_EQUAL(std::string("second"), std::string(loadQuietly(dir.path())->getType()));
    }

    // The writer for received documents keeps the id, versions and page identifiers, which the reader takes back;
    // it refuses an attribute that would replace one of the document's own fields on reading, and an identifier
    // that XML cannot hold (save, which writes no identifiers, takes that document).
    void testSaveCompleteKeepsWhatTheFileCanHold() {
        TempDir dir;
        writeFile(dir.file("a.tif"), "first");
        writeFile(dir.file("b.pdf"), "second");
        writeFile(
            dir.file("document.xml"),
            xmlWith("<Attributes><Attribute name=\"Document.type\" value=\"invoice\"/>"
                    "<Attribute name=\"Document.id\" value=\"42\"/><Attribute name=\"Document.version\" value=\"3\"/>"
                    "<Attribute name=\"Document.serverVersion\" value=\"v&amp;9\"/><Attribute name=\"z\" value=\"1\"/>"
                    "</Attributes><Files>"
                    "<File name=\"b.pdf\" mimeType=\"application/pdf\" pageNumber=\"7\" identificator=\"i &lt;1&gt;\"/>"
                    "<File name=\"a.tif\" mimeType=\"image/tiff\" pageNumber=\"2\"/></Files>"));
        auto original = loadQuietly(dir.path());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(original->saveComplete(dir.file("document.xml"), ex));
        auto again = loadQuietly(dir.path());
        CPPUNIT_ASSERT_EQUAL(std::string("invoice"), std::string(again->getType()));
        CPPUNIT_ASSERT_EQUAL(std::string("42"), std::string(again->getId()));
        CPPUNIT_ASSERT_EQUAL(std::string("3"), std::string(again->getVersion()));
        CPPUNIT_ASSERT_EQUAL(std::string("v&9"), std::string(again->getServerVersion()));
        std::map<std::string, std::string> attributes;
        again->getAttributes(attributes);
        CPPUNIT_ASSERT(attributes == (std::map<std::string, std::string>{{"z", "1"}}));
        CPPUNIT_ASSERT_EQUAL(2u, again->getPageCount());
        CPPUNIT_ASSERT_EQUAL(std::string("i <1>"), std::string(again->getPage(0)->getIdentificator()));
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(again->getPage(1)->getIdentificator()));
        // Empty fields are left out, as the reader takes a missing one as empty.
        CPPUNIT_ASSERT_EQUAL(std::string::npos, readFile(dir.file("document.xml")).find("identificator=\"\""));

        const std::string before = readFile(dir.file("document.xml"));
        for (const char* name : {"Document.type", "Document.id", "Document.version", "Document.serverVersion"}) {
            LumbrixLocalDocument document(qmdisk::Env::Default());
            document.setType("invoice");
            document.setAttributes({{name, "evil"}});
            ZeltrovaException refused;
            CPPUNIT_ASSERT_MESSAGE(name, !document.saveComplete(dir.file("document.xml"), refused));
            CPPUNIT_ASSERT_MESSAGE(name, refused.format().find(std::string("attribute \"") + name +
                                                               "\" bears a name") != std::string::npos);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, before, readFile(dir.file("document.xml")));
        }
        LumbrixLocalDocument control(qmdisk::Env::Default());
        control.addPage("id\x01", "image/tiff")->setFilePath(dir.file("a.tif"));
        ZeltrovaException refused;
        CPPUNIT_ASSERT(!control.saveComplete(dir.file("document.xml"), refused));
        CPPUNIT_ASSERT_MESSAGE(refused.format(),
                               refused.format().find("the identifier of page 1 holds") != std::string::npos);
        CPPUNIT_ASSERT(control.save(dir.file("other.xml")));
    }

    void testPagesAndAttributeAccess() {
        LumbrixLocalDocument document(qmdisk::Env::Default());
        CPPUNIT_ASSERT_EQUAL(1, document.addPage("p1", "m")->getPageNumber());
        document.addPage("p2", "m");
        LumbrixLocalDocumentFile* third = document.addPage("p3", "m");
        CPPUNIT_ASSERT_EQUAL(3, third->getPageNumber());
        CPPUNIT_ASSERT(document.getPage(3) == nullptr);
        CPPUNIT_ASSERT(document.getPage(2) == third);

        document.setAttributes({{"a", "mine"}, {"b", "2"}});
        std::map<std::string, std::string> callers = {{"a", "callers"}};
        document.getAttributes(callers);
        CPPUNIT_ASSERT_EQUAL(std::string("callers"), callers["a"]);
        CPPUNIT_ASSERT_EQUAL(std::string("2"), callers["b"]);
        document.clearAttributes();
        std::map<std::string, std::string> none;
        document.getAttributes(none);
        CPPUNIT_ASSERT(none.empty());

        for (const char* name : {"x", "y", "z"}) third->setAttribute(name, "v");
        LumbrixAttributes* list = lumbrixAttributesCreate();
        CPPUNIT_ASSERT_EQUAL(3, third->copyAttributes(list));
        CPPUNIT_ASSERT_EQUAL(3u, lumbrixAttributesGetCount(list));
        lumbrixAttributesDelete(list);

        char buffer[4];
        CPPUNIT_ASSERT_EQUAL(-1, third->read(nullptr, buffer, sizeof buffer));
        CPPUNIT_ASSERT(third->close(nullptr));
        FILE* handle = nullptr;
        CPPUNIT_ASSERT(!third->open(&handle));  // a page from addPage has no file yet

        TempDir dir;
        writeFile(dir.file("content"), "abcdef");
        third->setFilePath(dir.file("content"));
        CPPUNIT_ASSERT(third->open(&handle));
        CPPUNIT_ASSERT_EQUAL(4, third->read(handle, buffer, 4));
        CPPUNIT_ASSERT_EQUAL(2, third->read(handle, buffer, 4));
        CPPUNIT_ASSERT_EQUAL(0, third->read(handle, buffer, 4));
        CPPUNIT_ASSERT(third->close(handle));
    }

    void testSaveToUnwritablePath() {
        TempDir dir;
        LumbrixLocalDocument document(qmdisk::Env::Default());
        CPPUNIT_ASSERT(!document.save(dir.file("no/such/folder/document.xml")));
    }

    // A document writes its description through the Env it was given, so that Env's failures reach the caller.
    void testSaveGoesThroughTheDocumentsEnv() {
        TempDir dir;
        zeltrova_test::FaultInjectionEnv env;
        env.failCreateAt(1);
        LumbrixLocalDocument document(&env);
        document.setType("invoice");
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!document.save(dir.file("document.xml"), ex));
        CPPUNIT_ASSERT_EQUAL(1, env.injected());
        CPPUNIT_ASSERT_MESSAGE(ex.format(), !ex.empty());
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("document.xml")));
    }

    // Every text field that save writes, with each text of the table: it reads back exactly, or save refuses it
    // naming the field and leaves the description file that was there.
    void testTextsReadBackExactlyOrSaveRefusesThem() {
        enum Field { kType, kAttributeName, kAttributeValue, kMimeType, kOrigName };
        const std::vector<std::pair<Field, std::string>> fields = {
            {kType, "the document type"},
            {kAttributeName, "the name of an attribute"},
            {kAttributeValue, "the value of attribute \"batch\""},
            {kMimeType, "the MIME type of page 1"},
            {kOrigName, "the original name of page 1"}};
        TempDir dir;
        writeFile(dir.file("p1.bin"), "page");
        const std::string oldXml =
            xmlWith("<Attributes><Attribute name=\"Document.type\" value=\"old\"/></Attributes>");
        for (const XmlText& t : xmlTexts()) {
            for (const auto& [field, fieldName] : fields) {
                const std::string label = std::string(t.label) + " in " + fieldName;
                LumbrixLocalDocument document(qmdisk::Env::Default());
                document.setType(field == kType ? t.text.c_str() : "invoice");
                // c_str() would cut a text at its NUL; the type is the only field set through a C string.
                if (field == kType && t.text.find('\0') != std::string::npos) continue;
                std::map<std::string, std::string> attributes = {{"batch", "b1"}};
                if (field == kAttributeName) attributes = {{t.text, "v"}};
                if (field == kAttributeValue) attributes = {{"batch", t.text}};
                document.setAttributes(attributes);
                auto page = std::make_unique<LumbrixLocalDocumentFile>(qmdisk::Env::Default(), 
                    qmdisk::File(dir.file("p1.bin")), "id", field == kMimeType ? t.text : "image/tiff", 1);
                page->setOrigName(field == kOrigName ? t.text : "scan.tif");
                document.appendPage(std::move(page));

                writeFile(dir.file("document.xml"), oldXml);
                ZeltrovaException ex;
                const bool saved = document.save(dir.file("document.xml"), ex);
                if (t.kind != XmlText::kFine) {
                    CPPUNIT_ASSERT_MESSAGE(label, !saved);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, oldXml, readFile(dir.file("document.xml")));
                    const std::string why = ex.format();
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + why, why.find(fieldName) != std::string::npos);
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + why, why.find("XML 1.0") != std::string::npos);
                    CPPUNIT_ASSERT_MESSAGE(label, !document.save(dir.file("document.xml")));
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, oldXml, readFile(dir.file("document.xml")));
                    continue;
                }
                CPPUNIT_ASSERT_MESSAGE(label + ": " + ex.format(), saved);
                if (field == kAttributeName && t.text.empty()) continue;  // an empty name is not an attribute
                auto back = loadQuietly(dir.path());
                std::map<std::string, std::string> read;
                back->getAttributes(read);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(document.getType()), std::string(back->getType()));
                CPPUNIT_ASSERT_MESSAGE(label, read == attributes);
                CPPUNIT_ASSERT_EQUAL(1u, back->getPageCount());
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(document.getPage(0)->getMimeType()),
                                             std::string(back->getPage(0)->getMimeType()));
                // An empty origName reads back as the page file's own name.
                const std::string origName = document.getPage(0)->origName();
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, origName.empty() ? std::string("p1.bin") : origName,
                                             std::string(back->getPage(0)->getOrigName()));
            }
        }
    }

    // A page file must be a regular file in the folder itself: a symbolic link (to a file of the machine, or
    // dangling), a folder or a FIFO is refused with its path, like a missing one, and nothing is sent.
    void testPageFilesThatAreNotPlainFilesAreRefused() {
        enum Kind { kLinkToFile, kDanglingLink, kFolder, kFifo };
        const std::vector<std::pair<Kind, std::string>> cases = {{kLinkToFile, "Symbolic link refused: "},
                                                                 {kDanglingLink, "Symbolic link refused: "},
                                                                 {kFolder, "Not a regular file: "},
                                                                 {kFifo, "Not a regular file: "}};
        TempDir dir;
        writeFile(dir.file("secret.txt"), "not for sending");
        Receiver receiver(dir.file("spool"));
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& [kind, message] = cases[i];
            const std::string folder = dir.file("case" + std::to_string(i));
            const std::string page = folder + "/s.txt";
            CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), folder));
            writeFile(folder + "/document.xml",
                      xmlWith("<Files><File name=\"s.txt\" mimeType=\"text/plain\" pageNumber=\"1\"/></Files>"));
            if (kind == kLinkToFile) CPPUNIT_ASSERT_EQUAL(0, ::symlink(dir.file("secret.txt").c_str(), page.c_str()));
            if (kind == kDanglingLink) CPPUNIT_ASSERT_EQUAL(0, ::symlink(dir.file("gone").c_str(), page.c_str()));
            if (kind == kFolder) CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), page));
            if (kind == kFifo) CPPUNIT_ASSERT_EQUAL(0, ::mkfifo(page.c_str(), 0600));
            std::string printed;
            auto document = load(folder, printed);
            CPPUNIT_ASSERT_MESSAGE(message, document == nullptr);
            CPPUNIT_ASSERT_MESSAGE(printed,
                                   inOrder(printed, {message + page, "Cannot read File", "Cannot read Files"}));
            if (document) receiver.send(*document);
        }
        CPPUNIT_ASSERT_EQUAL(0, receiver.documents());
    }

    // The check at loading is not the only one: a page replaced by a link before it is read is not followed.
    void testPageSwappedForALinkAfterLoadingIsNotOpened() {
        TempDir dir;
        writeFile(dir.file("secret.txt"), "not for sending");
        writeFile(dir.file("s.txt"), "page");
        writeFile(dir.file("document.xml"),
                  xmlWith("<Files><File name=\"s.txt\" mimeType=\"text/plain\" pageNumber=\"1\"/></Files>"));
        auto document = loadQuietly(dir.path());
        CPPUNIT_ASSERT_EQUAL(0, ::unlink(dir.file("s.txt").c_str()));
        CPPUNIT_ASSERT_EQUAL(0, ::symlink(dir.file("secret.txt").c_str(), dir.file("s.txt").c_str()));
        FILE* handle = nullptr;
        CPPUNIT_ASSERT(!document->getPage(0)->open(&handle));
        CPPUNIT_ASSERT(handle == nullptr);
    }

    // What is sent comes from the folder that was loaded, whatever happened to its path since: a folder renamed
    // and replaced by a link to another folder still sends its own page, and a page replaced by a FIFO or a link
    // is refused at once (opening a FIFO would wait for a writer for ever) and nothing is sent. The changes are
    // made between the load and the send, so no timing is involved.
    void testFolderChangedBetweenLoadAndSend() {
        enum Change { kFolderSwappedForLink, kFolderRemoved, kPageSwappedForFifo, kPageSwappedForLink };
        const struct {
            Change change;
            const char* label;
            int32_t result;
            std::vector<std::string> sent;  // page contents that arrive
        } cases[] = {
            {kFolderSwappedForLink, "folder swapped for a link", LUMBRIX_OK, {"loaded page"}},
            {kFolderRemoved, "folder removed, a link in its place", LUMBRIX_E_DOCUMENT, {}},
            {kPageSwappedForFifo, "page swapped for a FIFO", LUMBRIX_E_DOCUMENT, {}},
            {kPageSwappedForLink, "page swapped for a link", LUMBRIX_E_DOCUMENT, {}}};
        TempDir dir;
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), dir.file("other")));
        writeFile(dir.file("other/p.txt"), "passwd of another folder");
        writeFile(dir.file("other/document.xml"), "<Document/>");
        Receiver receiver(dir.file("spool"));
        int number = 0;
        for (const auto& c : cases) {
            const std::string folder = dir.file("drop" + std::to_string(++number));
            CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), folder));
            writeFile(folder + "/p.txt", "loaded page");
            writeFile(folder + "/document.xml",
                      xmlWith("<Files><File name=\"p.txt\" mimeType=\"text/plain\" pageNumber=\"1\"/></Files>"));
            auto document = loadQuietly(folder);
            const std::string page = folder + "/p.txt";
            switch (c.change) {
                case kFolderSwappedForLink:
                    CPPUNIT_ASSERT_EQUAL(0, ::rename(folder.c_str(), (folder + ".old").c_str()));
                    CPPUNIT_ASSERT_EQUAL(0, ::symlink(dir.file("other").c_str(), folder.c_str()));
                    break;
                case kFolderRemoved:
                    CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), folder));
                    CPPUNIT_ASSERT_EQUAL(0, ::symlink(dir.file("other").c_str(), folder.c_str()));
                    break;
                case kPageSwappedForFifo:
                    CPPUNIT_ASSERT_EQUAL(0, ::unlink(page.c_str()));
                    CPPUNIT_ASSERT_EQUAL(0, ::mkfifo(page.c_str(), 0600));
                    break;
                case kPageSwappedForLink:
                    CPPUNIT_ASSERT_EQUAL(0, ::unlink(page.c_str()));
                    CPPUNIT_ASSERT_EQUAL(0, ::symlink(dir.file("other/p.txt").c_str(), page.c_str()));
                    break;
            }
            // The page's own open, as the library calls it after asking whether the file is there.
            FILE* handle = nullptr;
            const bool opened = document->getPage(0)->open(&handle);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.result == LUMBRIX_OK, opened);
            if (opened) {
                char buffer[64];
                const int32_t n = document->getPage(0)->read(handle, buffer, sizeof buffer);
                document->getPage(0)->close(handle);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, std::string("loaded page"), std::string(buffer, n > 0 ? n : 0));
            }
            const size_t before = receiver.contents().size();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.result, receiver.send(*document));
            const std::vector<std::string> all = receiver.contents();
            CPPUNIT_ASSERT_MESSAGE(
                c.label, std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()) == c.sent);
        }
    }

    // The folder itself is not taken through a symbolic link, and its description file must be a regular file
    // of it: a FIFO there is refused at once instead of waiting for a writer.
    void testFolderAndDescriptionMustBePlain() {
        enum Kind { kFolderLink, kFolderLinkWithSlash, kDescriptionLink, kDescriptionFifo, kDescriptionFolder };
        const struct {
            Kind kind;
            const char* label;
            std::string printed;  // the start of what is printed, followed by the path
        } cases[] = {{kFolderLink, "folder is a link", "Symbolic link refused: "},
                     {kFolderLinkWithSlash, "folder is a link, named with a slash", "Symbolic link refused: "},
                     {kDescriptionLink, "document.xml is a link", "Symbolic link refused: "},
                     {kDescriptionFifo, "document.xml is a FIFO", "Not a regular file: "},
                     {kDescriptionFolder, "document.xml is a folder", "Not a regular file: "}};
        TempDir dir;
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), dir.file("real")));
        writeFile(dir.file("real/document.xml"), "<Document/>");
        int number = 0;
        for (const auto& c : cases) {
            const std::string folder = dir.file("case" + std::to_string(++number));
            std::string named = folder, path = folder + "/document.xml";
            if (c.kind == kFolderLink || c.kind == kFolderLinkWithSlash) {
                CPPUNIT_ASSERT_EQUAL(0, ::symlink(dir.file("real").c_str(), folder.c_str()));
                if (c.kind == kFolderLinkWithSlash) named += "/";
                path = folder;
            } else {
                CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), folder));
            }
            if (c.kind == kDescriptionLink)
                CPPUNIT_ASSERT_EQUAL(0, ::symlink(dir.file("real/document.xml").c_str(), path.c_str()));
            if (c.kind == kDescriptionFifo) CPPUNIT_ASSERT_EQUAL(0, ::mkfifo(path.c_str(), 0600));
            if (c.kind == kDescriptionFolder) CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), path));
            std::string printed;
            auto document = load(named, printed);
            CPPUNIT_ASSERT_MESSAGE(c.label, document == nullptr);
            CPPUNIT_ASSERT_MESSAGE(c.label + std::string(": ") + printed, inOrder(printed, {c.printed + path}));
        }
    }

private:
    // A server on a free loopback port and a client logged in to it: sends what the table lets through.
    class Receiver {
    public:
        explicit Receiver(const std::string& spool) {
            qmdisk::createDirectories(qmdisk::Env::Default(), spool);
            LumbrixServerConfig config;
            config.port = 0;
            config.spoolFolder = spool;
            config.env = qmdisk::Env::Default();
            config.authorize = [](LumbrixAuthorizationRequest*) {};
            config.document = [this](const LumbrixReceivedDocument& document, std::string&) {
                ++documents_;
                std::lock_guard<std::mutex> lock(mutex_);
                for (const LumbrixReceivedPage& page : document.pages) {
                    std::string content = "(unreadable)";
                    qmdisk::readFileToString(qmdisk::Env::Default(), page.path, content);
                    contents_.push_back(content);
                }
                return 0;
            };
            CPPUNIT_ASSERT_EQUAL(0, lumbrixServerCreate(config, &server_));
            const std::string connection = "port=" + std::to_string(lumbrixServerGetPort(server_)) + ";user=u";
            CPPUNIT_ASSERT_EQUAL(0, lumbrixInit(connection.c_str(), nullptr, nullptr, nullptr, &handle_));
            CPPUNIT_ASSERT_EQUAL(0, lumbrixSetState(handle_, LUMBRIX_STATE_ACTIVE));
        }
        ~Receiver() {
            lumbrixClose(handle_);
            lumbrixServerDelete(server_);
        }
        int32_t send(LumbrixDocumentI& document) { return lumbrixSend(handle_, &document, nullptr); }
        int documents() const { return documents_; }
        // The contents of every page received, in order.
        std::vector<std::string> contents() {
            std::lock_guard<std::mutex> lock(mutex_);
            return contents_;
        }

    private:
        LumbrixServer* server_ = nullptr;
        LumbrixHandle handle_ = nullptr;
        std::atomic<int> documents_{0};
        std::mutex mutex_;
        std::vector<std::string> contents_;
    };
};

CPPUNIT_TEST_SUITE_REGISTRATION(DocumentFolderTest);
