// Backups of received documents into document folders below a domain's backup folder.
#include <cppunit/extensions/HelperMacros.h>

#include <cstdio>

#include "EarthTime.h"
#include "ServerTestSupport.h"
#include "qmdisk.h"
#include "qmxml.h"

using namespace server_test;
using zeltrova_test::readFile;

namespace {

const TestPage kPdf{"scan.pdf", "application/pdf", true, "pdf bytes"};
const TestPage kPackage{"form.zpk", "Zeltrova.Package", true, "package bytes"};
const TestPage kText{"notes.txt", "text/plain", true, "text bytes"};
const TestPage kMissing{"late.pdf", "application/pdf", false};

std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<Zeltrova::u8string> names;
    if (!qmdisk::getDirectoryContent(folder, names)) return {};
    return std::vector<std::string>(names.begin(), names.end());
}

// The backup folder name of this second.
std::string currentStamp() {
    qmbase::EarthTime t;
    t.setNowLocal();
    char text[32];
    std::snprintf(text, sizeof text, "%d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

}  // namespace

class BackupTest : public AlphaDomainFixture {
    CPPUNIT_TEST_SUITE(BackupTest);
    CPPUNIT_TEST(everyValidPageIsSavedWithTheDocumentFile);
    CPPUNIT_TEST(takenStampGetsASuffix);
    CPPUNIT_TEST(invalidPageLeavesAnUnfinishedFolderEachTime);
    CPPUNIT_TEST(noBackupFolderNoBackup);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        AlphaDomainFixture::setUp();
        backupFolder_ = backup_ = scratch_.file("backup/alpha");
    }

    void everyValidPageIsSavedWithTheDocumentFile() {
        world_->addDocument("alpha", "1",
                            {{"Zeta", "z"}, {"Document.type", "invoice"}, {"Amount", "&lt;12&gt; &amp; &quot;3&quot;"}},
                            {kPdf, kPackage, kText});
        check();
        const auto folders = folderNames(backup_);
        CPPUNIT_ASSERT_EQUAL(size_t(1), folders.size());
        const std::string folder = backup_ + "/" + folders[0];
        CPPUNIT_ASSERT((folderNames(folder) == std::vector<std::string>{"1.pdf", "2.zpk", "3.txt", "document.xml"}));
        CPPUNIT_ASSERT_EQUAL(kPdf.content, readFile(folder + "/1.pdf"));
        CPPUNIT_ASSERT_EQUAL(kPackage.content, readFile(folder + "/2.zpk"));

        qmxml::XMLDocPtr xml;
        CPPUNIT_ASSERT(xml.loadFile(folder + "/document.xml"));
        const qmxml::Node root = xml.getRootElement();
        CPPUNIT_ASSERT(root.isName("Document"));
        // Exactly two children: the attributes in byte order of their names, then the files in page order with
        // their name and type only.
        const qmxml::Node attributes = root.getChildElement();
        CPPUNIT_ASSERT(attributes.isName("Attributes"));
        const qmxml::Node files = attributes.getNextElement();
        CPPUNIT_ASSERT(files.isName("Files"));
        CPPUNIT_ASSERT(!files.getNextElement());
        std::string seen;
        for (qmxml::Node a = attributes.getChildElement(); a; a = a.getNextElement()) {
            seen += propertiesOf(a) + "\n";
        }
        CPPUNIT_ASSERT_EQUAL(std::string("name=Amount value=<12> & \"3\"\nname=Document.type value=invoice\n"
                                         "name=Zeta value=z\n"),
                             seen);
        seen.clear();
        for (qmxml::Node f = files.getChildElement(); f; f = f.getNextElement()) seen += propertiesOf(f) + "\n";
        CPPUNIT_ASSERT_EQUAL(std::string("name=1.pdf mimeType=application/pdf\nname=2.zpk mimeType=Zeltrova.Package\n"
                                         "name=3.txt mimeType=text/plain\n"),
                             seen);
    }

    void takenStampGetsASuffix() {
        world_->addDocument("alpha", "1", {}, {kPackage});
        start(backup_);
        const auto document = pendingDocument(1);
        // Two backups in one second: the second folder ends in "-1". When the second changed in between, the pair
        // is made again.
        for (;;) {
            const std::string stamp = currentStamp();
            CPPUNIT_ASSERT(domain_->backupDocument(document.get()));
            CPPUNIT_ASSERT(domain_->backupDocument(document.get()));
            if (currentStamp() != stamp) {
                CPPUNIT_ASSERT(qmdisk::deleteDirContent(backup_));
                continue;
            }
            CPPUNIT_ASSERT((folderNames(backup_) == std::vector<std::string>{stamp, stamp + "-1"}));
            CPPUNIT_ASSERT(qmdisk::fileExists(backup_ + "/" + stamp + "-1/document.xml"));
            break;
        }
    }

    void invalidPageLeavesAnUnfinishedFolderEachTime() {
        world_->addDocument("alpha", "1", {}, {kPdf, kPackage, kMissing});
        check();
        check();
        const auto folders = folderNames(backup_);
        CPPUNIT_ASSERT_EQUAL(size_t(2), folders.size());
        for (const std::string& folder : folders) {
            CPPUNIT_ASSERT((folderNames(backup_ + "/" + folder) == std::vector<std::string>{"1.pdf", "2.zpk"}));
        }
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kMissingData), domain_->values().lastDocumentStatus);
    }

    void noBackupFolderNoBackup() {
        world_->addDocument("alpha", "1", {}, {kPackage});
        backupFolder_.clear();
        check();
        CPPUNIT_ASSERT_EQUAL(1, domain_->values().processedDocuments);
        CPPUNIT_ASSERT(world_->journalLines("Page.saveAs").empty());
        CPPUNIT_ASSERT(!qmdisk::fileExists(scratch_.file("backup")));
    }

private:
    static std::string propertiesOf(const qmxml::Node& node) {
        std::string out;
        for (xmlAttrPtr p = node.get()->properties; p; p = p->next) {
            Zeltrova::u8string value;
            node.getPropertyString(reinterpret_cast<const char*>(p->name), value);
            out += (out.empty() ? "" : " ") + std::string(reinterpret_cast<const char*>(p->name)) + "=" + value;
        }
        return out;
    }
    std::string backup_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(BackupTest);
