/*
 * Checks reading, saving, creating, removing and observing identification documents against real
 * files in temporary folders. Each test builds its own folder and document, so the tests share no
 * state beyond the constant sample kGood, and most start by writing a file and loading it. Two
 * helpers support them: one makes writes fail by limiting the file size, the other records the
 * order in which observers are called. Errors are checked through the entries in
 * ZeltrovaException, where the last entry is the outermost step.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <sys/resource.h>

#include <csignal>

#include "DistrIdentDocument.h"
#include "TempDir.h"
#include "XmlTexts.h"
#include "qmdisk.h"

using Zeltrova::u8string;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// Several tests rely on details of this sample: attributes out of name order, elements the reader
// does not know, and "Attributes" and "Files" sections that occur twice. The first File names its
// second version; the second File names "c.pdf", which none of its versions has.
const char* kGood =
    "<?xml version=\"1.0\"?>\n"
    "<Document index=\"4\">\n"
    " <Attributes><Attribute name=\"b\" value=\"1\"/><Attribute name=\"a\" value=\"\"/><Other/></Attributes>\n"
    " <Ignored/>\n"
    " <Files>\n"
    "  <File name=\"b.tif\" mimeType=\"image/tiff\">\n"
    "   <Version name=\"a.tif\" mimeType=\"image/tiff\" description=\"first\"/>\n"
    "   <Version name=\"b.tif\" mimeType=\"image/tiff\" description=\"\"/>\n"
    "  </File>\n"
    " </Files>\n"
    " <Attributes><Attribute name=\"b\" value=\"2\"/></Attributes>\n"
    " <Files><File name=\"c.pdf\" mimeType=\"application/pdf\"><Version name=\"a.pdf\" mimeType=\"x\" "
    "description=\"d\"/></File></Files>\n"
    "</Document>\n";

// Sets the file size limit of the process for its life, so that writes beyond it fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        // By default a write beyond the limit raises SIGXFSZ, which ends the process. With the
        // signal ignored the write fails with an error that the code under test can report.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back before the handler, so the low limit is never in force while the
        // signal could end the process.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int);
};

// Recorders that share one string show the order of calls across observers, one tag per call. The
// string must outlive them, since they hold a reference to it.
class Recorder : public DistrIdentDocumentObserver {
public:
    explicit Recorder(std::string& log, char tag) : log_(log), tag_(tag) {}
    void documentChanged(DistrIdentDocument*) override { log_ += tag_; }

private:
    std::string& log_;
    char tag_;
};

}  // namespace

class DistrIdentDocumentTest : public CppUnit::TestFixture {
    // A test method runs only when it is listed here, and each listed test gets a fixture object
    // of its own.
    CPPUNIT_TEST_SUITE(DistrIdentDocumentTest);
    CPPUNIT_TEST(readsEveryPart);
    CPPUNIT_TEST(indexTable);
    CPPUNIT_TEST(malformedFilesFailWithTheirMessages);
    CPPUNIT_TEST(saveAndReadBack);
    CPPUNIT_TEST(saveWithoutCurrentVersionFails);
    CPPUNIT_TEST(failedSaveKeepsTheOldFile);
    CPPUNIT_TEST(createNewPicksFreeNames);
    CPPUNIT_TEST(removeDeletesStoredFiles);
    CPPUNIT_TEST(observers);
    CPPUNIT_TEST_SUITE_END();

public:
    void readsEveryPart() {
        TempDir dir;
        writeFile(dir.file("doc-1.0.xml"), kGood);
        ReferencedPtr<DistrDiskIdentDocument> doc;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(DistrDiskIdentDocument::load(dir.file("doc-1.0.xml"), doc, ex, qmdisk::Env::Default()));
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT_EQUAL(int32_t(4), doc->getIndex());
        // The sample says nothing about a kind; 2 is the value a document starts with.
        CPPUNIT_ASSERT_EQUAL(int32_t(2), doc->getKind());
        // load derives the folder from the path of the document file and gives it a trailing "/".
        CPPUNIT_ASSERT_EQUAL(dir.path() + "/", std::string(doc->getFolder()));
        // The two "Attributes" sections are merged and the later value wins: "b" is first 1, then
        // 2. An empty value still makes an entry, and "Other" makes none.
        const DistrIdentDocument::Attributes expected = {{"a", ""}, {"b", "2"}};
        CPPUNIT_ASSERT(expected == doc->attributes);
        // Files from both "Files" sections are collected in one list, in document order.
        CPPUNIT_ASSERT_EQUAL(size_t(2), doc->files.size());
        const DistrIdentFile& first = *doc->files[0];
        CPPUNIT_ASSERT_EQUAL(dir.path() + "/files/", std::string(first.getFolder()));
        CPPUNIT_ASSERT_EQUAL(size_t(2), first.getVersions().size());
        // The current version is the one whose name equals the File's own name, here "b.tif", the
        // second.
        CPPUNIT_ASSERT(first.getCurrent() == first.getVersions()[1].get());
        CPPUNIT_ASSERT_EQUAL(u8string("first"), first.getVersions()[0]->description);
        // A File naming no version of its own gets one with its type and no description.
        const DistrIdentFile& second = *doc->files[1];
        CPPUNIT_ASSERT_EQUAL(size_t(2), second.getVersions().size());
        const FileVersion* c = second.getCurrent();
        // The added version comes after the listed "a.pdf" and is the current one.
        CPPUNIT_ASSERT(c == second.getVersions()[1].get());
        CPPUNIT_ASSERT_EQUAL(std::string("c.pdf"), std::string(c->name));
        CPPUNIT_ASSERT_EQUAL(u8string("application/pdf"), c->mimeType);
        CPPUNIT_ASSERT(c->description.empty());
        CPPUNIT_ASSERT_EQUAL(dir.path() + "/files/c.pdf", second.storedPath(*c));
    }

    // A missing or empty index means none, -1, and digits are read up to the first other
    // character, so "3x" gives 3. The name "d.xml" also shows that load itself asks for no "doc-"
    // prefix; only the job's folder scan does.
    void indexTable() {
        const struct {
            const char* root;
            int32_t index;
        } cases[] = {{"<Document/>", -1}, {"<Document index=\"\"/>", -1}, {"<Document index=\"7\"/>", 7},
                     {"<Document index=\"3x\"/>", 3}};
        for (const auto& c : cases) {
            TempDir dir;
            writeFile(dir.file("d.xml"), c.root);
            ReferencedPtr<DistrDiskIdentDocument> doc;
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(c.root,
                                   DistrDiskIdentDocument::load(dir.file("d.xml"), doc, ex, qmdisk::Env::Default()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.root, c.index, doc->getIndex());
        }
    }

    // Each level adds its own entry on the way out. A File without a name yields "Missing
    // attribute name.", then the File entry, then the files entry, then the one from load: four in
    // all. The texts are compared exactly, so a message changed in the code must be changed here
    // too.
    void malformedFilesFailWithTheirMessages() {
        TempDir dir;
        const std::string path = dir.file("doc-1.0.xml");
        const struct {
            std::string text;
            std::vector<std::string> messages;  // innermost first, without the final "Cannot load file" entry
        } cases[] = {
            {"not xml", {"Cannot parse file: " + path}},
            {zeltrova_test::withDocumentType(kGood),
             {"Refused " + path + ": it declares a document type (DTD); entities are not accepted",
              "Cannot parse file: " + path}},
            {"<document/>", {"Expecting node Document. Found: document\nFile:" + path}},
            {"<Document><Attributes><Attribute name=\"a\"/></Attributes></Document>",
             {"Cannot read attribues.\nFile: " + path}},
            {"<Document><Files><Page/></Files></Document>",
             {"Unexpected node, expected: File, found: Page", "Cannot read files.\nFile: " + path}},
            {"<Document><Files><File mimeType=\"x\"/></Files></Document>",
             {"Missing attribute name.", "Cannot read File from xml.", "Cannot read files.\nFile: " + path}},
            {"<Document><Files><File name=\"a\"/></Files></Document>",
             {"Missing attribute mimeType.", "Cannot read File from xml.", "Cannot read files.\nFile: " + path}},
            {"<Document><Files><File name=\"a\" mimeType=\"x\"><Version name=\"a\" mimeType=\"x\"/></File></Files>"
             "</Document>",
             {"Missing attribute description.", "Cannot read File from xml.", "Cannot read files.\nFile: " + path}},
            {"<Document><Files><File name=\"a\" mimeType=\"x\"><Version name=\"../../etc/passwd\" mimeType=\"x\" "
             "description=\"\"/></File></Files></Document>",
             {"Invalid file name: ../../etc/passwd", "Cannot read File from xml.",
              "Cannot read files.\nFile: " + path}},
            {"<Document><Files><File name=\"/abs\" mimeType=\"x\"/></Files></Document>",
             {"Invalid file name: /abs", "Cannot read File from xml.", "Cannot read files.\nFile: " + path}},
        };
        for (const auto& c : cases) {
            // Every case overwrites the same file, because the expected messages contain its path.
            writeFile(path, c.text);
            ReferencedPtr<DistrDiskIdentDocument> doc;
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(c.text, !DistrDiskIdentDocument::load(path, doc, ex, qmdisk::Env::Default()));
            // A failed load must not hand over a half-read document.
            CPPUNIT_ASSERT_MESSAGE(c.text, !doc);
            std::vector<std::string> expected = c.messages;
            // load adds this entry last whatever went wrong, so the table leaves it out.
            expected.push_back("Cannot load file: " + path + ", parent path: " + dir.path() + "/");
            // Comparing the counts first makes a missing or extra entry show up as two numbers.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, expected.size(), ex.size());
            CPPUNIT_ASSERT_MESSAGE(c.text, expected == ex.messages());
        }
    }

    void saveAndReadBack() {
        TempDir dir;
        writeFile(dir.file("doc-1.0.xml"), kGood);
        ReferencedPtr<DistrDiskIdentDocument> doc;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(DistrDiskIdentDocument::load(dir.file("doc-1.0.xml"), doc, ex, qmdisk::Env::Default()));
        // Characters with a meaning in XML, in both name and value, must be escaped on saving and
        // come back unchanged.
        doc->attributes["z&<\""] = "v\"<&";
        doc->setIndex(9);
        CPPUNIT_ASSERT(doc->save(ex));
        const std::string text = readFile(dir.file("doc-1.0.xml"));
        // The File's name and type are written from its current version, not kept from the text
        // that was read.
        CPPUNIT_ASSERT(text.find("<File name=\"b.tif\" mimeType=\"image/tiff\">") != std::string::npos);
        // The file is built anew from the document's data, so elements the reader passed over are
        // gone after a save.
        CPPUNIT_ASSERT(text.find("<Ignored") == std::string::npos);
        // Attributes are written in name order.
        CPPUNIT_ASSERT(text.find("name=\"a\"") < text.find("name=\"b\""));

        ReferencedPtr<DistrDiskIdentDocument> back;
        CPPUNIT_ASSERT(DistrDiskIdentDocument::load(dir.file("doc-1.0.xml"), back, ex, qmdisk::Env::Default()));
        CPPUNIT_ASSERT_EQUAL(int32_t(9), back->getIndex());
        CPPUNIT_ASSERT(doc->attributes == back->attributes);
        CPPUNIT_ASSERT_EQUAL(doc->files.size(), back->files.size());
        for (size_t i = 0; i < doc->files.size(); ++i) {
            const DistrIdentFile& a = *doc->files[i];
            const DistrIdentFile& b = *back->files[i];
            // The second File was read with one listed version and got "c.pdf" added, so two are
            // saved. Read back, "c.pdf" is found among them and no third is added.
            CPPUNIT_ASSERT_EQUAL(a.getVersions().size(), b.getVersions().size());
            for (size_t v = 0; v < a.getVersions().size(); ++v) {
                CPPUNIT_ASSERT_EQUAL(std::string(a.getVersions()[v]->name), std::string(b.getVersions()[v]->name));
                CPPUNIT_ASSERT_EQUAL(a.getVersions()[v]->mimeType, b.getVersions()[v]->mimeType);
                CPPUNIT_ASSERT_EQUAL(a.getVersions()[v]->description, b.getVersions()[v]->description);
                // The two documents have separate version objects, so what is compared is whether
                // the same position is the current one.
                CPPUNIT_ASSERT_EQUAL(a.getVersions()[v].get() == a.getCurrent(),
                                     b.getVersions()[v].get() == b.getCurrent());
            }
        }
    }

    // addVersion does not make the new version current. Without a setCurrent call the File has no
    // name and type to write, so save must fail and leave no document file.
    void saveWithoutCurrentVersionFails() {
        TempDir dir;
        ReferencedPtr<DistrDiskIdentDocument> doc(
            DistrDiskIdentDocument::create(dir.path(), dir.file("d.xml"), qmdisk::Env::Default()));
        auto file = std::make_unique<DistrIdentFile>();
        file->addVersion(Zeltrova::pstring("a"), "x", "");
        doc->files.push_back(std::move(file));
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!doc->save(ex));
        CPPUNIT_ASSERT_EQUAL(std::string("Cannot save Files node"), ex.messages().back());
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("d.xml")));
    }

    void failedSaveKeepsTheOldFile() {
        TempDir dir;
        const std::string path = dir.file("doc-1.0.xml");
        writeFile(path, kGood);
        ReferencedPtr<DistrDiskIdentDocument> doc;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(DistrDiskIdentDocument::load(path, doc, ex, qmdisk::Env::Default()));
        // This value alone is longer than the 1024 bytes allowed below, so the save is bound to
        // hit the limit.
        doc->attributes["long"] = std::string(4096, 'x');
        // Declared outside the block so that the limit covers the save and nothing else; the
        // checks run once it is lifted.
        bool saved = true;
        {
            FileSizeLimit limit(1024);
            saved = doc->save(ex);
        }
        CPPUNIT_ASSERT(!saved);
        CPPUNIT_ASSERT_EQUAL("Cannot save file: " + path, ex.messages().back());
        // The new text goes to another file first and replaces the old one only when complete, so
        // the old bytes must be intact.
        CPPUNIT_ASSERT_EQUAL(std::string(kGood), readFile(path));
        std::vector<Zeltrova::u8string> names;
        qmdisk::getDirectoryContent(qmdisk::Env::Default(), dir.path(), names);
        CPPUNIT_ASSERT_EQUAL(size_t(1), names.size());  // no temporary file left behind
    }

    void createNewPicksFreeNames() {
        TempDir dir;
        ReferencedPtr<DistrDiskIdentDocument> a, b;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(DistrDiskIdentDocument::createNew(Zeltrova::pstring(dir.path()), a, ex, qmdisk::Env::Default()));
        CPPUNIT_ASSERT(DistrDiskIdentDocument::createNew(Zeltrova::pstring(dir.path()), b, ex, qmdisk::Env::Default()));
        // Cuts off the folder and the "/" after it, leaving the bare file name.
        const std::string first = a->getFilePath().substr(dir.path().size() + 1);
        const std::string second = b->getFilePath().substr(dir.path().size() + 1);
        long t1 = 0, t2 = 0;
        int n1 = -1, n2 = -1;
        // sscanf answers the number of values it converted: the seconds and the counter.
        CPPUNIT_ASSERT_EQUAL(2, std::sscanf(first.c_str(), "doc-%ld.%d.xml", &t1, &n1));
        CPPUNIT_ASSERT_EQUAL(2, std::sscanf(second.c_str(), "doc-%ld.%d.xml", &t2, &n2));
        // In an empty folder the first name tried is free, so the counter stays at 0.
        CPPUNIT_ASSERT_EQUAL(0, n1);
        // Within one second the counter moves on; across a second boundary the time does.
        CPPUNIT_ASSERT((t2 == t1 && n2 == 1) || (t2 == t1 + 1 && n2 == 0));
        CPPUNIT_ASSERT_EQUAL(int32_t(-1), a->getIndex());
        ReferencedPtr<DistrDiskIdentDocument> back;
        // The file must already exist and be readable after createNew, without another save.
        CPPUNIT_ASSERT(DistrDiskIdentDocument::load(a->getFilePath(), back, ex, qmdisk::Env::Default()));
        CPPUNIT_ASSERT(back->attributes.empty() && back->files.empty());
        CPPUNIT_ASSERT_EQUAL(int32_t(-1), back->getIndex());

        // A folder that cannot hold the file.
        CPPUNIT_ASSERT(
            !DistrDiskIdentDocument::createNew(Zeltrova::pstring(dir.file("missing")), a, ex, qmdisk::Env::Default()));
        CPPUNIT_ASSERT(
            ex.messages().back().rfind("Cannot save document, dirPath=" + dir.file("missing") + "/, path=", 0) == 0);
    }

    // Files are deleted by the versions' names, not by emptying the folder: "a.tif" and "b.tif"
    // go, while "other", which no version names, stays. The sample also names "a.pdf" and "c.pdf",
    // which are never created here, so absent files must not make remove fail.
    void removeDeletesStoredFiles() {
        TempDir dir;
        qmdisk::createDirectories(qmdisk::Env::Default(), dir.file("files"));
        writeFile(dir.file("files/a.tif"), "a");
        writeFile(dir.file("files/b.tif"), "b");
        writeFile(dir.file("files/other"), "kept");
        writeFile(dir.file("doc-1.0.xml"), kGood);
        ReferencedPtr<DistrDiskIdentDocument> doc;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(DistrDiskIdentDocument::load(dir.file("doc-1.0.xml"), doc, ex, qmdisk::Env::Default()));
        CPPUNIT_ASSERT(doc->remove());
        CPPUNIT_ASSERT(doc->files.empty());
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("files/a.tif")));
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("files/b.tif")));
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), dir.file("files/other")));
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("doc-1.0.xml")));
        CPPUNIT_ASSERT(doc->remove());  // nothing left: still true
    }

    // Observers are called in the order they were added, and one added twice is called twice. From
    // a, b, a the first removal leaves b, a and the second leaves b. The document is never saved,
    // since notifying needs no file.
    void observers() {
        TempDir dir;
        ReferencedPtr<DistrDiskIdentDocument> doc(
            DistrDiskIdentDocument::create(dir.path(), dir.file("d.xml"), qmdisk::Env::Default()));
        std::string log;
        Recorder a(log, 'a'), b(log, 'b');
        doc->addObserver(&a);
        doc->addObserver(&b);
        doc->addObserver(&a);
        doc->notifyObservers();
        CPPUNIT_ASSERT_EQUAL(std::string("aba"), log);
        doc->removeObserver(&a);
        doc->removeObserver(&a);
        doc->removeObserver(&a);  // absent: nothing
        // Emptied so that the last check sees only the calls made after the removals.
        log.clear();
        doc->notifyObservers();
        CPPUNIT_ASSERT_EQUAL(std::string("b"), log);
    }
};

// Enters the suite in the registry from which a CppUnit runner can collect its tests.
CPPUNIT_TEST_SUITE_REGISTRATION(DistrIdentDocumentTest);
