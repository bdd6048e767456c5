// Backups of received documents into document folders below a domain's backup folder.
#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EarthTime.h"
#include "FaultInjectionEnv.h"
#include "Process.h"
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
    if (!qmdisk::getDirectoryContent(qmdisk::Env::Default(), folder, names)) return {};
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

// An Env whose first sync of a file of one name fails, whichever thread syncs it.
class FailingPageSyncEnv : public qmdisk::EnvWrapper {
public:
    explicit FailingPageSyncEnv(std::string name) : EnvWrapper(qmdisk::Env::Default()), name_(std::move(name)) {}

    std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& path, unsigned mode) override {
        auto file = target()->newAppendableFile(path, mode);
        if (!file || !path.ends_with("/" + name_) || failed_.exchange(true)) return file;
        return std::make_unique<FailingSync>(std::move(file));
    }
    bool failed() const { return failed_; }

private:
    class FailingSync : public qmdisk::WritableFile {
    public:
        explicit FailingSync(std::unique_ptr<qmdisk::WritableFile> file) : file_(std::move(file)) {}
        bool append(std::string_view data) override { return file_->append(data); }
        bool sync() override { return false; }
        bool close() override { return file_->close(); }

    private:
        std::unique_ptr<qmdisk::WritableFile> file_;
    };

    const std::string name_;
    std::atomic<bool> failed_{false};
};

// What a backup folder shows: how many visible backups there are of each document (by its attribute "Number"; ""
// for one that is not whole), and the names of the hidden folders.
struct Shown {
    std::map<std::string, int> backups;
    std::vector<std::string> hidden;
    std::vector<std::string> names;
};

Shown shownIn(const std::string& folder) {
    Shown shown;
    for (const std::string& name : folderNames(folder)) {
        shown.names.push_back(name);
        if (name.starts_with(".")) {
            shown.hidden.push_back(name);
            continue;
        }
        qmxml::XMLDocPtr xml;
        std::string number;
        if (xml.loadFile(qmdisk::Env::Default(), folder + "/" + name + "/document.xml")) {
            const qmxml::Node attributes = xml.getRootElement().getChildElement("Attributes");
            for (qmxml::Node a = attributes.getChildElement("Attribute"); a; a = a.getNextElement("Attribute")) {
                Zeltrova::u8string key, value;
                if (a.getPropertyString("name", key) && key == "Number" && a.getPropertyString("value", value)) {
                    number = value;
                }
            }
        }
        ++shown.backups[number];
    }
    return shown;
}

std::string describe(const Shown& shown) {
    std::string text;
    for (const std::string& name : shown.names) text += " [" + name + "]";
    for (const auto& [number, count] : shown.backups) text += " " + number + ":" + std::to_string(count);
    for (const std::string& name : shown.hidden) text += " " + name;
    return text;
}

// True when every hidden folder below folder holds a document.xml that reads back: the backup writer is done with
// them (as far as a kill is concerned).
bool hiddenBackupsWhole(const std::string& folder) {
    for (const std::string& name : folderNames(folder)) {
        qmxml::XMLDocPtr xml;
        if (name.starts_with(".") && !xml.loadFile(qmdisk::Env::Default(), folder + "/" + name + "/document.xml")) {
            return false;
        }
    }
    return true;
}

// A disk that turns read-only when a backup is about to be moved into place: the move fails, and so does every
// removal, until the test ends the spell.
class ReadOnlyAtMoveEnv : public zeltrova_test::FaultInjectionEnv {
public:
    explicit ReadOnlyAtMoveEnv(std::string backupFolder) : backupFolder_(std::move(backupFolder)) {}
    bool renameFile(const std::string& from, const std::string& to) override {
        const std::string name = to.substr(to.find_last_of('/') + 1);
        if (!spelled_ && to == backupFolder_ + "/" + name && !name.starts_with(".")) {
            spelled_ = true;
            failChanges(EROFS, backupFolder_);
        }
        return FaultInjectionEnv::renameFile(from, to);
    }

private:
    const std::string backupFolder_;
    std::atomic<bool> spelled_{false};
};

}  // namespace

class BackupTest : public AlphaDomainFixture {
    CPPUNIT_TEST_SUITE(BackupTest);
    CPPUNIT_TEST(everyValidPageIsSavedWithTheDocumentFile);
    CPPUNIT_TEST(takenStampGetsASuffix);
    CPPUNIT_TEST(invalidPageLeavesNoFolderAndThePackageClosed);
    CPPUNIT_TEST(interruptedBackupOfAnEarlierRunIsCleared);
    CPPUNIT_TEST(stuckPackagePageIsBackedUpOnce);
    CPPUNIT_TEST(backupThatCannotBeMadeKeepsThePackageClosed);
    CPPUNIT_TEST(backupThatCannotBeMadeDurableKeepsThePackageClosed);
    CPPUNIT_TEST(failedBackupKeepsTheApplicationsReason);
    CPPUNIT_TEST(backupStartedAheadThatFailsIsMadeAgain);
    CPPUNIT_TEST(aheadBackupGoesWithItsDocument);
    CPPUNIT_TEST(restartPutsInPlaceNoBackupAhead);
    CPPUNIT_TEST(backupThatCouldNotBeMovedIsNeverShown);
    CPPUNIT_TEST(fullOrReadOnlyDiskIsNamed);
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
        // Only the server's account may read the documents.
        for (const std::string& path : {backup_, folder}) CPPUNIT_ASSERT_EQUAL_MESSAGE(path, 0700u, modeOf(path));
        for (const std::string& name : folderNames(folder)) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 0600u, modeOf(folder + "/" + name));
        }

        qmxml::XMLDocPtr xml;
        CPPUNIT_ASSERT(xml.loadFile(qmdisk::Env::Default(), folder + "/document.xml"));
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
        // Two backups in one second: the second folder ends in "-1"; backups of an earlier run in the same second
        // keep their folders. When the second changed in between, the whole is made again, by a new domain.
        for (;;) {
            start(backup_);
            const auto document = pendingDocument(1);
            const std::string stamp = currentStamp();
            for (const std::string& earlier : {stamp, stamp + "-1"}) {
                CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), backup_ + "/" + earlier));
                zeltrova_test::writeFile(backup_ + "/" + earlier + "/document.xml", "earlier run");
            }
            for (int i = 0; i < 3; ++i) {
                ZeltrovaException ex;
                CPPUNIT_ASSERT_EQUAL_MESSAGE(ex.format(), int(ZeltrovaServer::kProcessed),
                                             domain_->backup().backupDocument(document.get(), ex));
            }
            if (currentStamp() != stamp) {
                CPPUNIT_ASSERT(qmdisk::deleteDirContent(qmdisk::Env::Default(), backup_));
                continue;
            }
            const auto names = folderNames(backup_);
            CPPUNIT_ASSERT_MESSAGE(capture_test::joined(names),
                                   (names == std::vector<std::string>{stamp, stamp + "-1", stamp + "-2", stamp + "-3",
                                                                      stamp + "-4"}));
            CPPUNIT_ASSERT_EQUAL(std::string("earlier run"), readFile(backup_ + "/" + stamp + "-1/document.xml"));
            CPPUNIT_ASSERT(readFile(backup_ + "/" + stamp + "-4/document.xml").starts_with("<?xml"));
            break;
        }
    }

    void invalidPageLeavesNoFolderAndThePackageClosed() {
        world_->addDocument("alpha", "1", {}, {kPdf, kPackage, kMissing});
        check();
        check();
        // No backup can be whole yet, so there is none, not even a partial one, and the package stays closed.
        CPPUNIT_ASSERT(folderNames(backup_).empty());
        CPPUNIT_ASSERT(world_->journalLines("Page.open").empty());
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kMissingData), domain_->values().lastDocumentStatus);
        CPPUNIT_ASSERT_EQUAL(size_t(1), linesStartingWith(dailyLogLines(*domain_), "Document missing data.").size());
    }

    void interruptedBackupOfAnEarlierRunIsCleared() {
        // A server killed while it built a backup, or before it moved a backup of its own or one it made ahead into
        // place, left hidden folders. None of them is a backup that was made (that one's move into place is
        // durable before its package is opened), so the next run removes them all, whole or not.
        const std::string listing =
            R"(<?xml version="1.0"?><Document><Attributes/><Files><File name="1.pdf" mimeType="application/pdf"/>)"
            R"(</Files></Document>)";
        struct Leftover {
            const char* name;
            const char* pdf;          // null: no page file
            const char* documentXml;  // null: no document.xml
        };
        const Leftover leftovers[] = {
            {"20200101-000000", "half", nullptr},          // cut short before its document.xml
            {"20200101-000001", nullptr, listing.c_str()},  // lists a page that is not there
            {"20200101-000002", "whole", "<Document"},      // document.xml cut short
            {"20200101-000003", "whole", listing.c_str()},  // whole
        };
        for (const Leftover& l : leftovers) {
            const std::string folder = backup_ + "/.partial-" + l.name;
            CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), folder));
            if (l.pdf) zeltrova_test::writeFile(folder + "/1.pdf", l.pdf);
            if (l.documentXml) zeltrova_test::writeFile(folder + "/document.xml", l.documentXml);
        }
        world_->addDocument("alpha", "1", {}, {kPackage});
        check();
        const auto folders = folderNames(backup_);
        CPPUNIT_ASSERT_EQUAL(size_t(1), folders.size());
        CPPUNIT_ASSERT(!folders[0].starts_with("20200101-") && !folders[0].starts_with("."));
    }

    void stuckPackagePageIsBackedUpOnce() {
        // A package whose page cannot be opened is met again at every check; one whole backup is enough.
        world_->addDocument("alpha", "1", {}, {kPackage, kPackage});
        world_->writeFaults("alpha", "Page.open E_FAIL *");
        for (int i = 0; i < 4; ++i) check();
        CPPUNIT_ASSERT_EQUAL(size_t(4), world_->journalLines("Page.open").size());
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentFailed), domain_->values().lastDocumentStatus);
        const auto folders = folderNames(backup_);
        CPPUNIT_ASSERT_EQUAL(size_t(1), folders.size());
        CPPUNIT_ASSERT((folderNames(backup_ + "/" + folders[0]) ==
                        std::vector<std::string>{"1.zpk", "2.zpk", "document.xml"}));
        // Once the page opens, the document goes without a second backup.
        world_->writeFaults("alpha", "");
        check();
        CPPUNIT_ASSERT_EQUAL(1, domain_->values().processedDocuments);
        CPPUNIT_ASSERT_EQUAL(size_t(1), folderNames(backup_).size());
    }

    void backupThatCannotBeMadeKeepsThePackageClosed() {
        // A page that cannot be saved: nothing of the backup stays, the package is not opened, the log says why,
        // and the next check makes the backup whole.
        world_->addDocument("alpha", "1", {}, {kPdf, kPackage});
        world_->writeFaults("alpha", "Page.saveAs E_FAIL 1");
        check();
        CPPUNIT_ASSERT(folderNames(backup_).empty());
        CPPUNIT_ASSERT(world_->journalLines("Page.open").empty());
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentFailed), domain_->values().lastDocumentStatus);
        const auto lines = dailyLogLines(*domain_);
        CPPUNIT_ASSERT_EQUAL(size_t(1), linesStartingWith(lines, "Document failed, exception:").size());
        CPPUNIT_ASSERT_EQUAL(1l, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                                 return line.ends_with("): Failed to back up the document");
                             }));
        check();
        CPPUNIT_ASSERT_EQUAL(1, domain_->values().processedDocuments);
        const auto folders = folderNames(backup_);
        CPPUNIT_ASSERT_EQUAL(size_t(1), folders.size());
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), backup_ + "/" + folders[0] + "/document.xml"));

        // A backup folder that cannot be created.
        world_->addDocument("alpha", "2", {}, {kPackage});
        CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), backup_));
        zeltrova_test::writeFile(backup_, "in the way");
        check();
        CPPUNIT_ASSERT_EQUAL(1, domain_->values().processedDocuments);
        CPPUNIT_ASSERT_EQUAL(size_t(1), world_->journalLines("Page.open").size());
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/inbox/2/document.xml")));
        CPPUNIT_ASSERT(!domain_->lastError().empty());
    }

    void backupThatCannotBeMadeDurableKeepsThePackageClosed() {
        // The server's file steps of a backup of two pages, each failing once: the document stays pending with its
        // package closed, no backup is in place, the log says which step failed and why, and the next check makes
        // the backup whole. When the unfinished folder cannot be removed either, it stays hidden and that is logged.
        const std::string io = ": Input/output error", full = ": No space left on device";
        const struct {
            const char* step;
            std::function<void(zeltrova_test::FaultInjectionEnv&)> arm;
            int injected;
            std::vector<std::string> logged;  // the log's record has a line with each, ending in reason
            std::string reason;
        } cases[] = {
            {"creation of the backup's folder",
             [](auto& env) { env.failCreateDirAt(1); },
             1,
             {"Cannot create the backup folder " + backup_ + "/.partial-"},
             full},
            {"sync of a page file", [](auto& env) { env.failSyncAt(2); }, 1, {"Cannot sync the page file "}, io},
            {"sync of document.xml", [](auto& env) { env.failSyncAt(3); }, 1, {"/document.xml"}, io},
            {"sync of the backup's folder",
             [](auto& env) { env.failSyncDirAt(1); },
             1,
             {"Cannot sync " + backup_ + "/.partial-"},
             io},
            {"sync of the folder that holds the backups, after the move into place",
             [](auto& env) { env.failSyncDirAt(2); },
             1,
             {"Cannot sync " + backup_},
             io},
            {"move into place",
             [](auto& env) { env.failRenameAt(1); },
             1,
             {"Cannot move the backup into place as " + backup_ + "/"},
             io},
            {"removal of the unfinished folder after a failed sync",
             [](auto& env) {
                 env.failSyncAt(2);
                 env.failRemoveAt(1);
             },
             2,
             {"Cannot sync the page file ", "Cannot remove the unfinished backup " + backup_ + "/.partial-"},
             io},
            {"removal of the unfinished folder after a failed move",
             [](auto& env) {
                 env.failRenameAt(1);
                 env.failRemoveAt(2);
             },
             2,
             {"Cannot move the backup into place as ", "Cannot remove the unfinished backup " + backup_ + "/.partial-"},
             io},
        };
        const auto visible = [](std::vector<std::string> names) {
            std::erase_if(names, [](const std::string& name) { return name.starts_with("."); });
            return names;
        };
        for (const auto& c : cases) {
            tearDown();
            setUp();
            world_->addDocument("alpha", "1", {}, {kPdf, kPackage});
            qmdisk::Env* const disk = qmdisk::Env::Default();
            CPPUNIT_ASSERT(qmdisk::deleteDirectory(disk, backup_) && qmdisk::createDirectories(disk, backup_));
            zeltrova_test::FaultInjectionEnv& env = startOnDisk<zeltrova_test::FaultInjectionEnv>();
            c.arm(env);
            // The rows share the daily log's file.
            const size_t earlier = dailyLogLines(*domain_).size();
            check();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.step, c.injected, env.injected());
            const bool leftHidden = c.injected > 1;
            CPPUNIT_ASSERT_MESSAGE(c.step, visible(folderNames(backup_)).empty());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.step, leftHidden ? size_t(1) : size_t(0), folderNames(backup_).size());
            CPPUNIT_ASSERT_MESSAGE(c.step, world_->journalLines("Page.open").empty());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.step, int(ZeltrovaServer::kDocumentFailed),
                                         domain_->values().lastDocumentStatus);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.step, 0, domain_->values().processedDocuments);
            CPPUNIT_ASSERT_MESSAGE(c.step, pendingDocument(1));
            std::vector<std::string> lines = dailyLogLines(*domain_);
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(earlier));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.step, size_t(1),
                                         linesStartingWith(lines, "Document failed, exception:").size());
            for (const std::string& text : c.logged) {
                CPPUNIT_ASSERT_MESSAGE(c.step + ("\n" + text + "\n" + capture_test::joined(lines)),
                                       std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                                           return line.find(text) != std::string::npos && line.ends_with(c.reason);
                                       }));
            }
            check();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.step, 1, domain_->values().processedDocuments);
            const auto folders = visible(folderNames(backup_));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.step, size_t(1), folders.size());
            CPPUNIT_ASSERT_MESSAGE(c.step, (folderNames(backup_ + "/" + folders[0]) ==
                                            std::vector<std::string>{"1.pdf", "2.zpk", "document.xml"}));
        }
    }

    void failedBackupKeepsTheApplicationsReason() {
        // What the capture application answered stays in the record below the step that it made fail, and nothing
        // of the backup stays.
        // Each fault fires once, in the order of the rows: the pages are saved before the attributes are read.
        const struct {
            const char* fault;
            std::string reason, step;
        } cases[] = {
            {"Page.saveAs error 1 Disk full", "Disk full", "Cannot save page 1 of the document into " + backup_},
            {"Attributes.values E_FAIL", "Failed to get values", "Cannot write document.xml into " + backup_},
        };
        world_->addDocument("alpha", "1", {}, {kPdf, kPackage});
        std::string faults;
        for (const auto& c : cases) faults += std::string(c.fault) + "\n";
        world_->writeFaults("alpha", faults);
        start(backup_);
        const auto document = pendingDocument(1);
        for (const auto& c : cases) {
            ZeltrovaException ex;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.fault, int(ZeltrovaServer::kResultFailed),
                                         domain_->backup().backupDocument(document.get(), ex));
            const std::vector<std::string> messages = ex.messages();
            const auto holding = [&](const std::string& text) {
                return std::find_if(messages.begin(), messages.end(),
                                    [&](const std::string& m) { return m.find(text) != std::string::npos; });
            };
            CPPUNIT_ASSERT_MESSAGE(c.fault + ("\n" + ex.format()), holding(c.reason) < holding(c.step));
            CPPUNIT_ASSERT_MESSAGE(c.fault + ("\n" + ex.format()), holding(c.step) != messages.end());
            CPPUNIT_ASSERT_MESSAGE(c.fault, folderNames(backup_).empty());
        }
    }

    void backupStartedAheadThatFailsIsMadeAgain() {
        // The second document is backed up while the first is processed; when that backup fails, the document's
        // own turn makes it again, and nothing is reported.
        world_->addDocument("alpha", "1", {}, {kPdf, kPackage});
        world_->addDocument("alpha", "2", {}, {kPackage});
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), backup_));
        // The second document's package is its first page; the first document's is its second.
        const FailingPageSyncEnv& env = startOnDisk<FailingPageSyncEnv>("1.zpk");
        check();
        CPPUNIT_ASSERT(env.failed());
        CPPUNIT_ASSERT_EQUAL(2, domain_->values().processedDocuments);
        CPPUNIT_ASSERT(linesStartingWith(dailyLogLines(*domain_), "Document failed").empty());
        const auto folders = folderNames(backup_);
        CPPUNIT_ASSERT_EQUAL(size_t(2), folders.size());
        CPPUNIT_ASSERT((folderNames(backup_ + "/" + folders[1]) == std::vector<std::string>{"1.zpk", "document.xml"}));
        CPPUNIT_ASSERT_EQUAL(kPackage.content, readFile(backup_ + "/" + folders[1] + "/1.zpk"));
    }

    void aheadBackupGoesWithItsDocument() {
        // Documents 2 and 3 are backed up ahead while 1 is processed; the loop stops after 1. When they leave the
        // pending list before their turn, through the web pages or on disk, their backups go with them.
        const struct {
            const char* how;
            bool throughTheServer;  // deleted by the server (the web pages' deletion); else removed on disk
        } cases[] = {{"deleted through the server", true}, {"removed on disk", false}};
        for (const auto& c : cases) {
            startRow();
            for (const char* id : {"1", "2", "3"}) world_->addDocument("alpha", id, {{"Number", id}}, {kPackage});
            progress_.mayContinue = false;
            check();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.how, 1, domain_->values().processedDocuments);
            CPPUNIT_ASSERT_MESSAGE(c.how, waitFor([&] { return hiddenBackupsWhole(backup_); }));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.how + describe(shownIn(backup_)), size_t(2), shownIn(backup_).hidden.size());
            for (const uint32_t id : {2u, 3u}) {
                if (c.throughTheServer) {
                    ZeltrovaException ex;
                    CPPUNIT_ASSERT_MESSAGE(ex.format(), domain_->deleteDocument(id, ex));
                } else {
                    CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(),
                                                           world_->path("domains/alpha/inbox/" + std::to_string(id))));
                }
            }
            // The server drops them at once; a removal on disk is seen at the next check, with the inbox empty.
            if (!c.throughTheServer) check();
            const Shown shown = shownIn(backup_);
            CPPUNIT_ASSERT_MESSAGE(c.how + describe(shown), shown.hidden.empty());
            CPPUNIT_ASSERT_MESSAGE(c.how + describe(shown), (shown.backups == std::map<std::string, int>{{"1", 1}}));
        }
    }

    void restartPutsInPlaceNoBackupAhead() {
        // The server is killed while documents 2 and 3 are backed up ahead of their turn, after 2 was deleted (or
        // not). The next run shows one backup of each document it processed, and none of the deleted one.
        const struct {
            const char* how;
            int deletion;  // 0: none, 1: through the server, 2: on disk
        } cases[] = {{"nothing deleted", 0}, {"2 deleted through the server", 1}, {"2 removed on disk", 2}};
        for (const auto& c : cases) {
            startRow();
            for (const char* id : {"1", "2", "3"}) world_->addDocument("alpha", id, {{"Number", id}}, {kPackage});
            CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), backup_));
            // The first run in a copy of this process, which ends as a kill would once its backups are whole.
            qmbase::Process copy;
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(ex.format(), copy.startCopy(
                                                    [&] {
                                                        progress_.mayContinue = false;
                                                        check();
                                                        ZeltrovaException deleted;
                                                        if (c.deletion == 1 && !domain_->deleteDocument(2, deleted)) {
                                                            return 2;
                                                        }
                                                        if (c.deletion == 2 &&
                                                            !qmdisk::deleteDirectory(
                                                                qmdisk::Env::Default(),
                                                                world_->path("domains/alpha/inbox/2"))) {
                                                            return 2;
                                                        }
                                                        return waitFor([&] { return hiddenBackupsWhole(backup_); })
                                                                   ? 0
                                                                   : 3;
                                                    },
                                                    ex));
            CPPUNIT_ASSERT(copy.wait(qmbase::Process::kInfinite) == qmbase::Process::WaitResult::Exited);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.how, 0, copy.exitCode());
            // The next run, until the inbox is empty.
            for (int i = 0; i < 5 && !folderNames(world_->path("domains/alpha/inbox")).empty(); ++i) check();
            const Shown shown = shownIn(backup_);
            std::map<std::string, int> expected = {{"1", 1}, {"2", 1}, {"3", 1}};
            if (c.deletion != 0) expected.erase("2");
            CPPUNIT_ASSERT_MESSAGE(c.how + describe(shown) + "\n" + capture_test::joined(dailyLogLines(*domain_)),
                                   shown.backups == expected);
            CPPUNIT_ASSERT_MESSAGE(c.how + describe(shown), shown.hidden.empty());
        }
    }

    void backupThatCouldNotBeMovedIsNeverShown() {
        // The disk turns read-only as a backup is moved into place: the document fails and the hidden backup cannot
        // be removed. The spell ends before the next check, or only after a clean stop. Either way the document ends
        // up with one backup, however often the server stops and starts, and nothing hidden stays.
        for (const bool throughTheStop : {false, true}) {
            const std::string how = throughTheStop ? "read-only through the stop" : "read-only for one check";
            startRow();
            world_->addDocument("alpha", "1", {{"Number", "1"}}, {kPdf, kPackage});
            CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), backup_));
            ReadOnlyAtMoveEnv& env = startOnDisk<ReadOnlyAtMoveEnv>(backup_);
            check();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(how, int(ZeltrovaServer::kDocumentFailed), domain_->values().lastDocumentStatus);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(how + describe(shownIn(backup_)), size_t(1), shownIn(backup_).hidden.size());
            if (!throughTheStop) {
                env.failChanges(0);
                check();
                CPPUNIT_ASSERT_EQUAL_MESSAGE(how, 1, domain_->values().processedDocuments);
            }
            const std::string dailyLog = domain_->dailyLogPath();
            domain_.reset();
            env.failChanges(0);
            // A hidden folder that stays through the stop is named, with the reason.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(how, throughTheStop,
                                         readFile(dailyLog).find(": Read-only file system; the next start removes it") !=
                                             std::string::npos);
            // The next run, with a second document to back up; its first check connects the domain again.
            world_->addDocument("alpha", "2", {{"Number", "2"}}, {kPackage});
            start(backup_);
            check();
            check();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(how, throughTheStop ? 2 : 1, domain_->values().processedDocuments);
            const Shown shown = shownIn(backup_);
            CPPUNIT_ASSERT_MESSAGE(how + describe(shown),
                                   (shown.backups == std::map<std::string, int>{{"1", 1}, {"2", 1}}));
            CPPUNIT_ASSERT_MESSAGE(how + describe(shown), shown.hidden.empty());
        }
    }

    void fullOrReadOnlyDiskIsNamed() {
        // A disk that is full or read-only from the start: the daily log names the step, the folder and the
        // system's reason, also when the domain's backup folder is not there yet.
        const struct {
            int error;
            bool domainFolderThere;
            std::string reason;
        } cases[] = {
            {EROFS, false, "Read-only file system"},
            {ENOSPC, false, "No space left on device"},
            {EROFS, true, "Read-only file system"},
            {ENOSPC, true, "No space left on device"},
        };
        for (const auto& c : cases) {
            const std::string what = c.reason + (c.domainFolderThere ? " in the domain's folder" : " above it");
            startRow();
            world_->addDocument("alpha", "1", {}, {kPackage});
            if (c.domainFolderThere) CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), backup_));
            startOnDisk<zeltrova_test::FaultInjectionEnv>().failChanges(c.error, scratch_.file("backup"));
            const size_t earlier = dailyLogLines(*domain_).size();
            check();
            // The rows share the daily log's file.
            std::vector<std::string> lines = dailyLogLines(*domain_);
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, lines.size())));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, int(ZeltrovaServer::kDocumentFailed),
                                         domain_->values().lastDocumentStatus);
            CPPUNIT_ASSERT_MESSAGE(what + "\n" + capture_test::joined(dailyLogLines(*domain_)),
                                   std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                                       return line.find("Cannot create the backup folder " + backup_) !=
                                                  std::string::npos &&
                                              line.ends_with(": " + c.reason);
                                   }));
        }
    }

    void noBackupFolderNoBackup() {
        world_->addDocument("alpha", "1", {}, {kPackage});
        backupFolder_.clear();
        check();
        CPPUNIT_ASSERT_EQUAL(1, domain_->values().processedDocuments);
        CPPUNIT_ASSERT(world_->journalLines("Page.saveAs").empty());
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), scratch_.file("backup")));
    }

private:
    // A row of a table: a new world, no domain, and no backups.
    void startRow() {
        tearDown();
        setUp();
        progress_.mayContinue = true;
        CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), scratch_.file("backup")));
    }
    // Starts the application and a prepared domain whose file steps go through a new Env of type E, which outlives
    // the domain.
    template <class E, class... A>
    E& startOnDisk(A&&... args) {
        domain_.reset();
        auto disk = std::make_unique<E>(std::forward<A>(args)...);
        E& env = *disk;
        disk_ = std::move(disk);
        app_ = world_->start();
        domain_ = std::make_unique<ZeltrovaServer::Domain>("alpha", "scan", "pw", scratch_.path() + "/", backup_,
                                                           &progress_, disk_.get());
        ZeltrovaException ex;
        CPPUNIT_ASSERT_MESSAGE(ex.format(), domain_->prepare(app_.get(), ex));
        return env;
    }
    static unsigned modeOf(const std::string& path) {
        uint32_t owner = 0;
        unsigned mode = 0;
        CPPUNIT_ASSERT(qmdisk::getOwnerAndMode(qmdisk::Env::Default(), path, owner, mode));
        return mode;
    }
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
    std::unique_ptr<qmdisk::Env> disk_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(BackupTest);
