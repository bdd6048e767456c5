/*
 * Runs scan exports against local test servers and checks what the service received, what the
 * callback was told and what stayed on disk. A World holds the job folder, the manager and the
 * service config; a test writes documents into it, sets the server's answers, and then runs a
 * whole export or calls single steps of a TestItem. Where steps are called directly, createSession
 * comes before sendInBlocks or sendWholeBatch. With the config's block size left at 0 the zip goes
 * out in one multipart request; with 1 it goes out as StartSending and a series of blocks.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "ScanTestSupport.h"
#include "ScanWSItem.h"
#include "ScanWSManager.h"
#include "ScanWSService.h"
#include "TempDir.h"
#include "XmlTexts.h"
#include "qmdisk.h"

using scan_test::FakeScanComponent;
using scan_test::FakeScanService;
using scan_test::RawScanService;
using scan_test::RecordingCallback;
using scan_test::RecordingListener;
using Zeltrova::u8string;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// Opens the item's protected steps to the tests.
class TestItem : public ScanWSItem {
public:
    using ScanWSItem::ScanWSItem;
    using ScanWSItem::createSession;
    using ScanWSItem::sendInBlocks;
    using ScanWSItem::sendWholeBatch;
    int32_t totalKBForTest() const { return static_cast<int32_t>(totalKB); }
    // Lets packingProgress choose the total that filePacked measures against, without packing a
    // real job.
    void setTotalKB(uint32_t kb) { totalKB = kb; }
};

// One file of a document: World::document stores the content under the job's files folder and
// lists the name in the document's XML.
struct FileSpec {
    std::string name;
    std::string content;
};

// A job folder, a configured manager with a listener, a service on the test server and a callback.
struct World {
    // Members are built in this order and destroyed in reverse. job is derived from dir, and
    // manager is handed pointers to component and listener, so those must stay declared before it.
    TempDir dir;
    TempDir temp;  // where the upload makes its zip
    std::string job = dir.file("job");
    // One server object serves the whole process, and tests count its requests from zero, so they
    // depend on shared() handing it out with a cleared record and default answers.
    FakeScanService& server = FakeScanService::shared();
    nsCOMPtr<FakeScanComponent> component{new FakeScanComponent()};
    RecordingListener listener;
    ScanWSManager manager{qmdisk::Env::Default()};
    nsCOMPtr<RecordingCallback> callback{new RecordingCallback()};
    // Port 0 stands only until the constructor assigns the server's real port.
    ScanWSServiceConfig config{"Test", "127.0.0.1", 0, "/path/Upload", false};
    // The number of documents written so far, which is also the index of the next one.
    int docs = 0;

    World() {
        // TMPDIR belongs to the whole process and the destructor removes it, so a second World
        // alive at the same time would redirect the first one's zip and later take its setting
        // away. Tests that need two Worlds end the first one before they make the second.
        setenv("TMPDIR", temp.path().c_str(), 1);
        qmdisk::createDirectories(qmdisk::Env::Default(), job + "/files");
        ZeltrovaException ex;
        // The name "user" given here is the one the tests later look for in the requests' user
        // field.
        manager.configure(component.get(), &listener, qmxml::Node(), "user", "", ex);
        config = ScanWSServiceConfig("Test", "127.0.0.1", server.port(), "/path/Upload", false);
    }
    ~World() { unsetenv("TMPDIR"); }

    // A document file with attributes and files (each file one version with its content stored).
    void document(std::initializer_list<std::pair<const char*, const char*>> attributes,
                  std::initializer_list<FileSpec> files) {
        // The XML is put together as plain text without escaping, so names and values passed in
        // must not contain quotes, ampersands or angle brackets.
        std::string text = "<Document index=\"" + std::to_string(docs) + "\"><Attributes>";
        for (const auto& [n, v] : attributes)
            text += std::string("<Attribute name=\"") + n + "\" value=\"" + v + "\"/>";
        text += "</Attributes><Files>";
        for (const FileSpec& f : files) {
            text += "<File name=\"" + f.name + "\" mimeType=\"image/tiff\"/>";
            writeFile(job + "/files/" + f.name, f.content);
        }
        // docs is raised only here, after it was used for the index attribute, so attribute and
        // file name agree: the first document has index 0 and lies in doc-1.0.xml.
        writeFile(job + "/doc-1." + std::to_string(docs++) + ".xml", text + "</Files></Document>");
    }

    // Each call builds a new service from config as it is at that moment, so a test has to finish
    // its changes to config before it calls service() or run().
    nsCOMPtr<ScanWSService> service() {
        return nsCOMPtr<ScanWSService>(new ScanWSService(std::make_shared<ScanWSQueueLink>(&manager), config));
    }

    // Runs one export of the job and answers the callback's events.
    std::vector<std::string> run(const std::string& path = "") {
        // The pointer returned by service() is a temporary that is released at the end of this
        // declaration, so the item must hold a reference of its own from its constructor on.
        TestItem item(&manager, path.empty() ? job : path, service().get(), callback.get(), qmdisk::Env::Default());
        // Shortens the wait between attempts, so that an export which retries does not slow the
        // tests down.
        item.setRetryPause(std::chrono::milliseconds(10));
        item.run();
        // Whoever learns the end may take the folder at once: the job has given its lock back by then.
        CPPUNIT_ASSERT_EQUAL(size_t(0), callback->toldWhileLocked());
        return callback->events();
    }

    // True only if the failure is the one event so far and names the job folder. It therefore does
    // not fit a run on another path or a callback that has already been told something.
    bool failedWith(const std::string& userText) {
        const auto events = callback->events();
        return events.size() == 1 && events[0] == "failed:" + job && callback->userText() == userText;
    }

    // Looks for a substring, so a text that is also the start of a longer entry matches both; a
    // caller who needs the entry to end there appends a line break.
    bool detailHas(const std::string& text) { return callback->detail().find(text) != std::string::npos; }

    // Unpacks the zip again on each call, into the World's own folder, which goes away with it.
    std::map<std::string, std::string> zip() { return scan_test::unzipAll(server.receivedZip(), dir.path()); }

    // The batches of the received zip: name to the "tag" attribute values of its documents, joined.
    std::map<std::string, std::string> batches() {
        std::map<std::string, std::string> out;
        for (const auto& [entry, content] : zip()) {
            // The suffix "/batch.xml" has 10 characters. The size test must come first, because
            // for a shorter name the unsigned subtraction would wrap and compare would throw
            // out_of_range.
            if (entry.size() < 10 || entry.compare(entry.size() - 10, 10, "/batch.xml") != 0) continue;
            qmxml::XMLDocPtr doc;
            doc.loadBuffer(content.data(), content.size());
            u8string name, tags;
            doc.getRootElement().getPropertyString("name", name);
            for (qmxml::Node d = doc.getRootElement().getChildElement("Document"); d;
                 d = d.getNextElement("Document")) {
                for (qmxml::Node a = d.getChildElement("Attributes").getChildElement(); a; a = a.getNextElement()) {
                    u8string n, v;
                    a.getPropertyString("name", n);
                    a.getPropertyString("value", v);
                    // Tags are joined in document order without a separator, so a batch holding
                    // the documents tagged 1 and 3 yields "13".
                    if (n == "tag") tags += v;
                }
            }
            out[name] = tags;
        }
        return out;
    }
};

// The fixed seed gives the same bytes for the same length on every call, so a test can compare
// received data with a fresh call instead of keeping a copy. Random bytes also hardly compress, so
// the zip stays about as large as its content, which the block tests need.
std::string randomBytes(size_t n) {
    std::mt19937 random(42);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

}  // namespace

class ScanWSItemTest : public CppUnit::TestFixture {
    // A test method runs only if it is listed here.
    CPPUNIT_TEST_SUITE(ScanWSItemTest);
    CPPUNIT_TEST(jobsThatCannotBeOpened);
    CPPUNIT_TEST(attributeRules);
    CPPUNIT_TEST(oneBatchPerDocumentWithoutSplit);
    CPPUNIT_TEST(splitAttributeGroupsDocuments);
    CPPUNIT_TEST(documentWithoutFilesFailsTheSend);
    CPPUNIT_TEST(wholeTransferSendsEverything);
    CPPUNIT_TEST(onlyActiveVersionsAreSent);
    CPPUNIT_TEST(wholeTransferAnswers);
    CPPUNIT_TEST(requestedAttributesGoToTheBatches);
    CPPUNIT_TEST(allocationFailures);
    CPPUNIT_TEST(blocksTileTheZip);
    CPPUNIT_TEST(blockTransferThroughTheRun);
    CPPUNIT_TEST(blockTransferOutcomes);
    CPPUNIT_TEST(blockRetriesAskForTheStatus);
    CPPUNIT_TEST(httpFailuresAreReported);
    CPPUNIT_TEST(packingProgress);
    CPPUNIT_TEST(cancelReportsOnce);
    CPPUNIT_TEST(zipThatCannotBeClosedIsNotSent);
    CPPUNIT_TEST(numbersOutOfRangeAreProtocolErrors);
    CPPUNIT_TEST(answersThatDeclareADocumentTypeAreRefused);
    CPPUNIT_TEST(failedRequestsCarryTheHttpLayersText);
    CPPUNIT_TEST(progressNeverGoesBackwards);
    CPPUNIT_TEST(serviceThatStopsReadingEndsAtTheLimit);
    CPPUNIT_TEST(cancelEndsAnUploadInFlight);
    CPPUNIT_TEST(transportFaultsDuringBlocks);
    CPPUNIT_TEST_SUITE_END();

public:
    void jobsThatCannotBeOpened() {
        {
            // The export is given a path other than job, so the event is checked by hand:
            // failedWith expects the job folder's name.
            World w;
            w.run(w.dir.file("missing"));
            const auto events = w.callback->events();
            CPPUNIT_ASSERT_EQUAL(size_t(1), events.size());
            CPPUNIT_ASSERT_EQUAL(std::string("Failed to read."), w.callback->userText());
            CPPUNIT_ASSERT(w.detailHas("Failed to read job info"));
        }
        {
            // The folder can be opened but holds no document file. The export must end before it
            // contacts the server and must give back its lock.
            World w;
            w.run();
            CPPUNIT_ASSERT(w.failedWith("There are no documents to export."));
            CPPUNIT_ASSERT(w.server.requests().empty());
            CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), w.job + "/lock"));
        }
        {
            World w;
            // The file name is that of a document, but the root element is Page instead of
            // Document, so opening the batch fails after the job itself was found.
            writeFile(w.job + "/doc-1.0.xml", "<Page/>");
            w.run();
            CPPUNIT_ASSERT(w.failedWith("Failed to open batch."));
            CPPUNIT_ASSERT(w.detailHas("Failed to open"));
            CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), w.job + "/lock"));
        }
    }

    // Checks the attribute rules that run before anything is sent. AM_REQUIRED wants a named main
    // attribute with a value, and a split attribute must be present once it is configured.
    // AM_REQUEST is the opposite case: the server issues the value, so an empty one passes and a
    // filled one is refused.
    void attributeRules() {
        // The attribute's name is appended to this text. In the case with no configured name
        // nothing follows the colon, even though the document carries an attribute M.
        const std::string missingMain =
            "Some documents are without main attributes. Please add this attribute.\nMissing attribute : ";
        const std::string missingSplit =
            "Some documents are without split attribute. Please add this attribute.\nMissing attribute : ";
        const std::string wrong = "Document contains attribut issued by server. Please remove this attribute.";
        const struct {
            const char* name;
            ScanWSServiceConfig::AttrMode mode;
            const char* main;
            const char* split;
            std::pair<const char*, const char*> attribute;  // of the second document
            std::string userText;                           // empty: the export goes through
            const char* entry;
        } cases[] = {
            {"required, no name", ScanWSServiceConfig::AM_REQUIRED, "", "", {"M", "x"}, missingMain,
             "Documents without main attribute"},
            {"required, empty", ScanWSServiceConfig::AM_REQUIRED, "M", "", {"M", ""}, missingMain + "M",
             "Documents without main attribute"},
            {"required, present", ScanWSServiceConfig::AM_REQUIRED, "M", "", {"M", "x"}, "", ""},
            {"split missing", ScanWSServiceConfig::AM_NONE, "", "S", {"other", "x"}, missingSplit + "S",
             "Documents without split attribute"},
            {"request, empty value", ScanWSServiceConfig::AM_REQUEST, "M", "", {"M", ""}, "", ""},
            {"request, value", ScanWSServiceConfig::AM_REQUEST, "M", "", {"M", "x"}, wrong,
             "Documents with wrong attribute"},
        };
        for (const auto& c : cases) {
            World w;
            w.config.setAttrMode(c.mode);
            w.config.setMainAttribute(c.main);
            w.config.setSplitAttribute(c.split);
            // An empty configured name would give the document an attribute without a name, so the
            // first document gets a main attribute only when there is a name for it.
            const bool needsMain = c.mode == ScanWSServiceConfig::AM_REQUIRED && *c.main;
            const bool needsSplit = *c.split != 0;
            // The first document always passes; the second carries the case's attribute.
            if (needsMain && needsSplit) {
                w.document({{c.main, "m"}, {c.split, "s"}}, {{"a.tif", "A"}});
            } else if (needsMain) {
                w.document({{c.main, "m"}}, {{"a.tif", "A"}});
            } else if (needsSplit) {
                w.document({{c.split, "s"}}, {{"a.tif", "A"}});
            } else {
                w.document({}, {{"a.tif", "A"}});
            }
            // Only this document differs between a passing and a failing case, so a single faulty
            // document is enough to stop the export.
            w.document({c.attribute}, {{"b.tif", "B"}});
            w.run();
            if (c.userText.empty()) {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string("done:" + w.job), w.callback->events().at(0));
            } else {
                CPPUNIT_ASSERT_MESSAGE(c.name, w.failedWith(c.userText));
                CPPUNIT_ASSERT_MESSAGE(c.name, w.detailHas(c.entry));
                // A refusal must come before the network is used, so the server may not have seen
                // even an allocation request.
                CPPUNIT_ASSERT_MESSAGE(c.name, w.server.requests().empty());
            }
        }
    }

    void oneBatchPerDocumentWithoutSplit() {
        World w;
        w.document({{"tag", "a"}}, {{"a.tif", "A"}});
        w.document({{"tag", "b"}}, {{"b.tif", "B"}});
        w.document({{"tag", "c"}}, {{"c.tif", "C"}});
        w.run();
        // Without a split attribute the batches are numbered from 1 in document order and hold one
        // document each.
        const std::map<std::string, std::string> expected = {{"1", "a"}, {"2", "b"}, {"3", "c"}};
        CPPUNIT_ASSERT(expected == w.batches());
    }

    void splitAttributeGroupsDocuments() {
        World w;
        w.config.setSplitAttribute("S");
        w.document({{"tag", "1"}, {"S", "A"}}, {{"a.tif", "A"}});
        w.document({{"tag", "2"}, {"S", "B"}}, {{"b.tif", "B"}});
        w.document({{"tag", "3"}, {"S", "A"}}, {{"c.tif", "C"}});
        w.run();
        // The split value becomes the batch's name. Documents 1 and 3 both have A and share a
        // batch although document 2 stands between them, so grouping goes by value and not by
        // neighbourhood.
        const std::map<std::string, std::string> expected = {{"A", "13"}, {"B", "2"}};
        CPPUNIT_ASSERT(expected == w.batches());
    }

    void documentWithoutFilesFailsTheSend() {
        World w;
        w.document({}, {{"a.tif", "A"}});
        // This document has an empty file list. The first one is complete, but it is not sent on
        // its own: one document without pages fails the whole export.
        w.document({}, {});
        w.run();
        CPPUNIT_ASSERT(
            w.failedWith("Failed to send data to the server. Please check your connection or try it later."));
        // The record holds the cause as well as the step that failed because of it, while the
        // user's text stays general.
        CPPUNIT_ASSERT(w.detailHas("Document without pages."));
        CPPUNIT_ASSERT(w.detailHas("Failed to create virtual batches"));
        CPPUNIT_ASSERT(w.server.requests().empty());
    }

    void wholeTransferSendsEverything() {
        World w;
        w.document({{"tag", "a"}}, {{"a.tif", "first file"}});
        w.document({{"tag", "b"}}, {{"b.tif", std::string(5000, 'b')}});
        // The block size was left at its default of 0, so the job travels as a single SendAllBatch
        // request.
        const auto events = w.run();
        CPPUNIT_ASSERT_EQUAL(size_t(1), events.size());
        CPPUNIT_ASSERT_EQUAL("done:" + w.job, events[0]);
        const auto requests = w.server.requests();
        CPPUNIT_ASSERT_EQUAL(size_t(1), requests.size());
        CPPUNIT_ASSERT_EQUAL(std::string("/path/Upload"), requests[0].uri);
        CPPUNIT_ASSERT_EQUAL(std::string("SendAllBatch"), requests[0].command);
        CPPUNIT_ASSERT_EQUAL(std::string("user"), requests[0].fields.at("user"));
        // The size field has to be the byte length of the zip that was sent with it.
        CPPUNIT_ASSERT_EQUAL(std::to_string(requests[0].data.size()), requests[0].fields.at("size"));
        const auto zip = w.zip();
        size_t files = 0;
        for (const auto& [entry, content] : zip) {
            // The entry is searched for the end of its path, because each file lies under the
            // folder of its batch.
            if (entry.find("/files/a.tif") != std::string::npos) {
                CPPUNIT_ASSERT_EQUAL(std::string("first file"), content);
                ++files;
            }
            if (entry.find("/files/b.tif") != std::string::npos) {
                CPPUNIT_ASSERT_EQUAL(std::string(5000, 'b'), content);
                ++files;
            }
        }
        CPPUNIT_ASSERT_EQUAL(size_t(2), files);
        // Two documents without a split attribute make two batches, and each brings a batch.xml
        // and one file: 2 x 2 = 4 entries.
        CPPUNIT_ASSERT_EQUAL(size_t(4), zip.size());
        // The temporary zip is gone, and so is the job's lock.
        std::vector<u8string> left;
        // temp is the folder TMPDIR points to, so a zip that was left behind would show up in this
        // listing.
        qmdisk::getDirectoryContent(qmdisk::Env::Default(), w.temp.path(), left);
        CPPUNIT_ASSERT(left.empty());
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), w.job + "/lock"));
        // Progress went through the manager to the listener and ended at 99 of the item's 100 steps.
        const auto calls = w.listener.calls();
        CPPUNIT_ASSERT(!calls.empty());
        CPPUNIT_ASSERT_EQUAL(std::string("update 99/100"), calls.back());
    }

    void onlyActiveVersionsAreSent() {
        // The file has two versions, old.tif and new.tif, and its own name is new.tif, which makes
        // that one the active version. With the flag off both are packed; with it on old.tif must
        // be missing.
        for (const bool onlyActive : {false, true}) {
            World w;
            w.config = ScanWSServiceConfig("Test", "127.0.0.1", w.server.port(), "/", onlyActive);
            writeFile(w.job + "/files/old.tif", "old");
            writeFile(w.job + "/files/new.tif", "new");
            writeFile(w.job + "/doc-1.0.xml",
                      "<Document><Files><File name=\"new.tif\" mimeType=\"image/tiff\">"
                      "<Version name=\"old.tif\" mimeType=\"image/tiff\" description=\"\"/>"
                      "<Version name=\"new.tif\" mimeType=\"image/tiff\" description=\"\"/></File></Files></Document>");
            w.run();
            size_t old = 0;
            // The comparison counts as 0 or 1, so old becomes the number of zip entries that
            // belong to the old version.
            for (const auto& entry : w.zip()) old += entry.first.find("old.tif") != std::string::npos;
            CPPUNIT_ASSERT_EQUAL(onlyActive ? size_t(0) : size_t(1), old);
        }
    }

    // Status 0 is an id collision and not a success, and 2 is a failure; 1 and 5 let the export
    // end well. The server's message is added to the collision text or replaces the general
    // failure text, and an empty message leaves the fixed text alone.
    void wholeTransferAnswers() {
        const struct {
            int status;
            const char* message;
            const char* entry;  // empty: success
        } cases[] = {{0, "dup 7", "Id collision:dup 7"}, {0, "", "Id collision"}, {2, "disk full", "disk full"},
                     {2, "", "Server return fail"},       {1, "", ""},            {5, "", ""}};
        for (const auto& c : cases) {
            World w;
            w.server.allBatchStatus = c.status;
            w.server.allBatchMessage = c.message;
            w.document({}, {{"a.tif", "A"}});
            w.run();
            if (!*c.entry) {
                CPPUNIT_ASSERT_EQUAL("done:" + w.job, w.callback->events().at(0));
                continue;
            }
            CPPUNIT_ASSERT(
                w.failedWith("Failed to send data to the server. Please check your connection or try it later."));
            // The line break demands that the entry ends there. Without it "Id collision" would
            // also match "Id collision:dup 7", and the case with an empty message would prove
            // nothing.
            CPPUNIT_ASSERT_MESSAGE(c.entry, w.detailHas(std::string(c.entry) + "\n"));
            CPPUNIT_ASSERT(w.detailHas("Fail to send batches"));
        }
    }

    void requestedAttributesGoToTheBatches() {
        World w;
        w.config.setAttrMode(ScanWSServiceConfig::AM_REQUEST);
        w.config.setMainAttribute("M");
        // As many values as there will be batches; allocationFailures covers too few.
        w.server.allocValues = {"X1", "X2", "X3"};
        for (int i = 0; i < 3; ++i) w.document({}, {{"f" + std::to_string(i), "F"}});
        w.run();
        CPPUNIT_ASSERT_EQUAL("done:" + w.job, w.callback->events().at(0));
        const auto requests = w.server.requests();
        // The allocation has to precede the upload, because the values are written into the
        // batch.xml files that the zip contains.
        CPPUNIT_ASSERT_EQUAL(std::string("AllocAttributes"), requests.at(0).command);
        CPPUNIT_ASSERT_EQUAL(std::string("3"), requests[0].fields.at("count"));
        CPPUNIT_ASSERT_EQUAL(std::string("user"), requests[0].fields.at("user"));
        // Each batch got one value of its own, in the order the batches were packed.
        std::vector<std::string> given;
        for (int n = 1; n <= 3; ++n) {
            const std::string xml = w.zip().at("batch-" + std::to_string(n) + "/batch.xml");
            const size_t at = xml.find("name=\"M\" value=\"");
            CPPUNIT_ASSERT(at != std::string::npos);
            // The searched text is 16 characters long, so at + 16 is the first character of the
            // value, and two characters cover X1, X2 or X3.
            given.push_back(xml.substr(at + 16, 2));
        }
        CPPUNIT_ASSERT(given == std::vector<std::string>({"X1", "X2", "X3"}));
    }

    // Two documents make two batches, so one value is not enough even though the server answered
    // OK. In both cases the allocation stays the only request, so nothing was uploaded.
    void allocationFailures() {
        const struct {
            const char* result;
            std::vector<std::string> values;
            const char* entry;
        } cases[] = {{"FAIL", {}, "Fail to allocate attributes, response is FAIL"},
                     {"OK", {"only one"}, "The server allocated 1 values for 2 batches"}};
        for (const auto& c : cases) {
            World w;
            w.config.setAttrMode(ScanWSServiceConfig::AM_REQUEST);
            w.config.setMainAttribute("M");
            w.server.allocResult = c.result;
            w.server.allocValues = c.values;
            w.document({}, {{"a", "A"}});
            w.document({}, {{"b", "B"}});
            w.run();
            CPPUNIT_ASSERT(
                w.failedWith("Failed to send data to the server. Please check your connection or try it later."));
            CPPUNIT_ASSERT_MESSAGE(c.entry, w.detailHas(c.entry));
            CPPUNIT_ASSERT(w.detailHas("Failed to allocate attributes"));
            CPPUNIT_ASSERT_EQUAL(size_t(1), w.server.requests().size());
        }
    }

    void blocksTileTheZip() {
        World w;
        // 150 KiB are 153600 bytes: two blocks of 65536 make 131072, which leaves 22528 for the
        // last one. With StartSending that makes four requests.
        const std::string zip = randomBytes(150 * 1024);
        writeFile(w.dir.file("upload.zip"), zip);
        TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
        ZeltrovaException ex;
        // sendInBlocks is called without run(), so the session that run() would need has to be
        // made here first.
        CPPUNIT_ASSERT(item.createSession(ex));
        CPPUNIT_ASSERT(item.sendInBlocks("user", "", w.dir.file("upload.zip"), zip.size(), 65536, ex));
        const auto requests = w.server.requests();
        CPPUNIT_ASSERT_EQUAL(size_t(4), requests.size());
        CPPUNIT_ASSERT_EQUAL(std::string("StartSending"), requests[0].command);
        CPPUNIT_ASSERT_EQUAL(std::to_string(zip.size()), requests[0].fields.at("size"));
        // Each offset is the sum of the lengths before it, so the blocks neither overlap nor leave
        // a gap.
        const char* offsets[] = {"0", "65536", "131072"};
        const char* lengths[] = {"65536", "65536", "22528"};
        for (int i = 0; i < 3; ++i) {
            // Request 0 is StartSending, so block i is request i + 1.
            const auto& r = requests[static_cast<size_t>(i) + 1];
            CPPUNIT_ASSERT_EQUAL(std::string("SendDataBlock"), r.command);
            CPPUNIT_ASSERT_EQUAL(std::string("H-1"), r.fields.at("handle"));
            CPPUNIT_ASSERT_EQUAL(std::string(offsets[i]), r.fields.at("offset"));
            CPPUNIT_ASSERT_EQUAL(std::string(lengths[i]), r.fields.at("length"));
        }
        // The offsets could be right while the wrong bytes were read, so the assembled data is
        // compared as well.
        CPPUNIT_ASSERT(zip == w.server.receivedZip());
    }

    void blockTransferThroughTheRun() {
        World w;
        // A block size other than 0 makes the export choose the block transfer.
        w.config.setBlockSize(1);
        w.document({{"tag", "a"}}, {{"a.bin", randomBytes(5000)}});
        w.run();
        CPPUNIT_ASSERT_EQUAL("done:" + w.job, w.callback->events().at(0));
        const auto commands = w.server.commands();
        // StartSending and at least three blocks: the random file does not shrink in the zip, so
        // the data really is divided.
        CPPUNIT_ASSERT(commands.size() > 3);
        CPPUNIT_ASSERT_EQUAL(std::string("StartSending"), commands[0]);
        const std::map<std::string, std::string> expected = {{"1", "a"}};
        CPPUNIT_ASSERT(expected == w.batches());
        CPPUNIT_ASSERT_EQUAL(randomBytes(5000), w.zip().at("batch-1/files/a.bin"));
    }

    // Every failed transfer says why in the record that reaches the user.
    void blockTransferOutcomes() {
        // The blocks column lists the server's answer to each block in turn: 3 takes it and asks
        // for the next, 2 says the transfer is complete, 1 that it failed and 4 that it cannot go
        // on. 3000 bytes in blocks of 1024 start at 0, 1024 and 2048, so the answers 3, 2 end well
        // after two blocks, while 3, 3, 3 uses up the data without a confirmation and fails.
        const struct {
            const char* name;
            uint64_t size;
            int startStatus;
            std::deque<int> blocks;
            bool ok;
            size_t blocksSent;
            const char* entry;  // the last entry of a failure
        } cases[] = {
            {"complete early", 3000, 0, {3, 2}, true, 2, nullptr},
            {"last block only taken", 3000, 0, {3, 3, 3}, false, 3,
             "Every block was sent, but the server did not confirm the end of the transfer"},
            {"block failed", 3000, 0, {3, 1}, false, 2, "The server failed the transfer at the block at offset 1024"},
            {"unable to continue", 3000, 0, {4}, false, 1,
             "The server cannot continue the transfer at the block at offset 0"},
            {"refused start", 3000, 1, {}, false, 0, "Fail to get handle for sending"},
            {"empty zip", 0, 0, {}, false, 0, "The zip file is empty: there is nothing to send"},
        };
        for (const auto& c : cases) {
            World w;
            writeFile(w.dir.file("upload.zip"), randomBytes(c.size));
            w.server.startStatus = c.startStatus;
            w.server.blockStatuses = c.blocks;
            TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
            ZeltrovaException ex;
            item.createSession(ex);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.ok,
                                         item.sendInBlocks("u", "", w.dir.file("upload.zip"), c.size, 1024, ex));
            // Counts just the block requests, so StartSending does not disturb the comparison with
            // blocksSent.
            size_t blocks = 0;
            for (const auto& command : w.server.commands()) blocks += command == "SendDataBlock";
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.blocksSent, blocks);
            // Successful cases have no entry, and a std::string must not be made from a null
            // pointer, so they have to leave the loop here.
            if (c.ok) continue;
            CPPUNIT_ASSERT_MESSAGE(c.name, !ex.messages().empty());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.entry), ex.messages().back());
        }
    }

    void blockRetriesAskForTheStatus() {
        // Answer 0 to a block means it was not taken, and the item then asks for the status. The
        // status codes differ from the block codes: 2 allows another try, 1 is complete, 0 is
        // failed and 3 is unable to continue. A block gets three tries with a query between them,
        // so "never taken" shows three blocks but only two queries.
        const struct {
            const char* name;
            std::deque<int> blocks;
            std::deque<int> statuses;
            bool ok;
            std::vector<std::string> commands;  // after StartSending
            const char* entry;
        } cases[] = {
            {"never taken", {0, 0, 0}, {2, 2}, false,
             {"SendDataBlock", "SendStatus", "SendDataBlock", "SendStatus", "SendDataBlock"},
             "The server did not take the block at offset 0 in 3 attempts"},
            {"taken on retry", {0, 2}, {2}, true, {"SendDataBlock", "SendStatus", "SendDataBlock"}, nullptr},
            {"status complete", {0}, {1}, true, {"SendDataBlock", "SendStatus"}, nullptr},
            {"status failed", {0}, {0}, false, {"SendDataBlock", "SendStatus"},
             "The server failed the transfer at the block at offset 0"},
            {"status unable", {0}, {3}, false, {"SendDataBlock", "SendStatus"},
             "The server cannot continue the transfer at the block at offset 0"},
        };
        for (const auto& c : cases) {
            World w;
            writeFile(w.dir.file("upload.zip"), randomBytes(1000));
            w.server.blockStatuses = c.blocks;
            w.server.statusAnswers = c.statuses;
            TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
            item.setRetryPause(std::chrono::milliseconds(10));
            ZeltrovaException ex;
            item.createSession(ex);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.ok,
                                         item.sendInBlocks("u", "", w.dir.file("upload.zip"), 1000, 4096, ex));
            auto commands = w.server.commands();
            // Drops StartSending, which is the first command of each case and is not part of the
            // expected lists.
            commands.erase(commands.begin());
            CPPUNIT_ASSERT_MESSAGE(c.name, c.commands == commands);
            if (c.entry) {
                CPPUNIT_ASSERT_MESSAGE(c.name, !ex.messages().empty());
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.entry), ex.messages().back());
            }
            // Every resent block starts where the first one did.
            for (const auto& r : w.server.requests()) {
                if (r.command == "SendDataBlock") CPPUNIT_ASSERT_EQUAL(std::string("0"), r.fields.at("offset"));
            }
        }
        // A server that cannot answer the status query ends the block after three queries.
        World w;
        writeFile(w.dir.file("upload.zip"), randomBytes(100));
        w.server.blockStatuses = {0};
        // The queries themselves fail here, unlike the cases above, where they were answered. The
        // item may not send the block again without knowing its state, so one block is followed by
        // three queries and then the end.
        w.server.failCommands = {"SendStatus"};
        TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
        item.setRetryPause(std::chrono::milliseconds(10));
        ZeltrovaException ex;
        item.createSession(ex);
        CPPUNIT_ASSERT(!item.sendInBlocks("u", "", w.dir.file("upload.zip"), 100, 4096, ex));
        const std::vector<std::string> expected = {"StartSending", "SendDataBlock", "SendStatus", "SendStatus",
                                                   "SendStatus"};
        CPPUNIT_ASSERT(expected == w.server.commands());
        CPPUNIT_ASSERT_EQUAL(std::string("Fail to get status of transmission"), ex.messages().back());
    }

    void httpFailuresAreReported() {
        {
            World w;
            // The server answers each request with an HTTP error, so the record must name the
            // address and the status code.
            w.server.httpStatus = 404;
            w.document({}, {{"a.tif", "A"}});
            w.run();
            const std::string port = std::to_string(w.server.port());
            CPPUNIT_ASSERT(w.detailHas(": Request: 127.0.0.1:" + port + "\nError code: 404"));
            CPPUNIT_ASSERT(w.detailHas("Communication fail"));
        }
        {
            World w;
            w.config.setBlockSize(1);
            // The HTTP exchange succeeds but its body cannot be parsed; the record then quotes the
            // text that was received.
            w.server.rawAnswer = "this is no xml";
            w.document({}, {{"a.tif", "A"}});
            w.run();
            CPPUNIT_ASSERT(w.detailHas("Cannot parse received data :\nthis is no xml"));
        }
        {
            World w;
            w.document({}, {{"a.tif", "A"}});
            // Replacing config after the documents were written still works, because run() builds
            // the service from it only afterwards.
            w.config = ScanWSServiceConfig("Test", "127.0.0.1", 1, "/", false);  // nothing listens on port 1
            w.run();
            CPPUNIT_ASSERT(w.detailHas("Cannot dispatch request, check network connection or if server is running."));
        }
    }

    void packingProgress() {
        World w;
        TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
        // 8 * 1024 bytes count as 8 in the KB totals that the calls below add up.
        writeFile(w.dir.file("big"), std::string(8 * 1024, 'x'));
        item.filePacked(w.dir.file("big"));  // total 0: becomes 1, packed kept at most at the total
        item.setTotalKB(16);
        item.filePacked(w.dir.file("big"));  // packed 1 + 8 = 9 of 16
        item.filePacked(w.dir.file("big"));  // 17, kept at 16
        const auto calls = w.listener.calls();
        const std::vector<std::string> expected = {"update 3/100", "update 6/100", "update 10/100"};
        // Only the last three updates are compared, so updates from building the item would not
        // matter. The three filePacked calls must each have produced one, or the range would begin
        // in the wrong place.
        CPPUNIT_ASSERT(std::vector<std::string>(calls.end() - 3, calls.end()) == expected);
    }

    // The callback hears of one end per item, whichever comes first. The first item has already
    // ended when it is cancelled, so it adds no event; the second is cancelled twice and adds
    // exactly one.
    void cancelReportsOnce() {
        World w;
        TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
        item.run();  // no documents: the end is told
        item.cancel();
        CPPUNIT_ASSERT_EQUAL(size_t(1), w.callback->events().size());
        // This item shares the callback with the first, so its event stands at index 1 and the
        // total becomes 2.
        TestItem fresh(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
        fresh.cancel();
        fresh.cancel();
        CPPUNIT_ASSERT_EQUAL(std::string("cancelled:" + w.job), w.callback->events().at(1));
        CPPUNIT_ASSERT_EQUAL(size_t(2), w.callback->events().size());
        // A cancelled item that is run anyway sends nothing and tells nothing more.
        w.document({}, {{"a.tif", "A"}});
        fresh.run();
        CPPUNIT_ASSERT(w.server.requests().empty());
        CPPUNIT_ASSERT_EQUAL(size_t(2), w.callback->events().size());
    }

    // The disk fills while the zip is closed: everything but its last bytes fits under a file-size limit.
    void zipThatCannotBeClosedIsNotSent() {
        const std::string content = randomBytes(64 * 1024);
        // The first export measures the finished zip. The second packs the same content under the
        // same name, so its zip would reach the same size and the limit can be set just below it.
        size_t full = 0;
        {
            World w;
            w.document({}, {{"a.bin", content}});
            w.run();
            full = w.server.receivedZip().size();
            // Makes sure that the content was not compressed: the data must fill nearly the whole
            // file, so that only the closing part goes beyond the limit.
            CPPUNIT_ASSERT(full > content.size());
        }
        World w;
        w.document({}, {{"a.bin", content}});
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored the write fails with an error instead, and that is what the packing code has to
        // notice.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // A zip ends with a closing record of at least 22 bytes, so 16 bytes less cuts into what
        // is written at the close. Only the soft limit is lowered; the hard one stays, or the old
        // value could not be set again.
        const rlimit limited{full - 16, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limited);
        w.run();
        // The limit applies to each file the process writes, so it is lifted before the checks
        // below, which leave the method by an exception when they fail.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        CPPUNIT_ASSERT(
            w.failedWith("Failed to send data to the server. Please check your connection or try it later."));
        CPPUNIT_ASSERT(w.detailHas("Failed to pack batch"));
        CPPUNIT_ASSERT(w.server.requests().empty());
    }

    void numbersOutOfRangeAreProtocolErrors() {
        // The first four values would look valid if they were cut to 32 bits: 4294967298 is 2^32 +
        // 2 and would become 2, "complete" for a block, and -4294967293 would become 3, "taken".
        // The last one does not fit into 64 bits either. The block size picks the route on which
        // the command is sent.
        const struct {
            const char* command;
            const char* answer;
            int blockSize;
        } cases[] = {
            {"SendDataBlock", "<SendDataBlockResponse status=\"4294967298\"/>", 1},
            {"SendDataBlock", "<SendDataBlockResponse status=\"-4294967293\"/>", 1},
            {"StartSending", "<StartSendingResponse status=\"4294967297\" handle=\"H\"/>", 1},
            {"SendAllBatch", "<SendAllBatchResponse status=\"4294967296\" message=\"\"/>", 0},
            {"SendAllBatch", "<SendAllBatchResponse status=\"99999999999999999999999\" message=\"\"/>", 0},
        };
        for (const auto& c : cases) {
            World w;
            w.config.setBlockSize(c.blockSize);
            w.server.rawAnswerFor[c.command] = c.answer;
            w.document({}, {{"a.bin", randomBytes(5000)}});
            w.run();
            CPPUNIT_ASSERT_MESSAGE(c.answer, w.failedWith("Failed to send data to the server. Please check your "
                                                          "connection or try it later."));
            // Some of the cut values would fail the export too, so the record must show that the
            // range was the reason.
            CPPUNIT_ASSERT_MESSAGE(c.answer, w.detailHas("out of range"));
        }
        // A status query answered out of range counts as no answer.
        World w;
        writeFile(w.dir.file("upload.zip"), randomBytes(100));
        w.server.blockStatuses = {0};
        // 4294967297 is 2^32 + 1; cut to 32 bits it would be 1, which means complete, and the
        // transfer would pass as done.
        w.server.rawAnswerFor["SendStatus"] = "<SendStatusResponse status=\"4294967297\"/>";
        TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
        item.setRetryPause(std::chrono::milliseconds(10));
        ZeltrovaException ex;
        item.createSession(ex);
        CPPUNIT_ASSERT(!item.sendInBlocks("u", "", w.dir.file("upload.zip"), 100, 4096, ex));
        CPPUNIT_ASSERT_EQUAL(std::string("Fail to get status of transmission"), ex.messages().back());
    }

    // An answer that declares a document type is refused, in the XML exchange and in the multipart one.
    void answersThatDeclareADocumentTypeAreRefused() {
        // Without the refusal both answers would count as success, since status 0 is accepted for
        // StartSending and 1 for SendAllBatch. The failure therefore comes from the document type
        // and not from the status.
        const struct {
            const char* command;
            const char* answer;
            int blockSize;
        } cases[] = {
            {"StartSending", "<StartSendingResponse status=\"0\" handle=\"&e;\"/>", 1},
            {"SendAllBatch", "<SendAllBatchResponse status=\"1\" message=\"&e;\"/>", 0},
        };
        for (const auto& c : cases) {
            World w;
            w.config.setBlockSize(c.blockSize);
            w.server.rawAnswerFor[c.command] = zeltrova_test::withDocumentType(c.answer);
            w.document({}, {{"a.bin", randomBytes(5000)}});
            w.run();
            CPPUNIT_ASSERT_MESSAGE(c.answer, w.failedWith("Failed to send data to the server. Please check your "
                                                          "connection or try it later."));
            CPPUNIT_ASSERT_MESSAGE(w.callback->detail(),
                                   w.detailHas("Refused the scan web service's answer: it " +
                                               std::string(zeltrova_test::kDocumentTypeRefused)));
        }
    }

    void failedRequestsCarryTheHttpLayersText() {
        for (const int blockSize : {0, 1}) {  // a multipart exchange, then an XML exchange
            World w;
            w.document({}, {{"a.tif", "A"}});
            w.config = ScanWSServiceConfig("Test", "127.0.0.1", 1, "/", false);  // nothing listens on port 1
            // This must follow the assignment above, which replaces the whole config including its
            // block size.
            w.config.setBlockSize(blockSize);
            w.run();
            const std::string detail = w.callback->detail();
            // The line break at the end keeps the two texts apart: the short entry of the XML
            // exchange is also the beginning of the multipart one.
            const char* entry = blockSize ? "Cannot dispatch request\n"
                                          : "Cannot dispatch request, check network connection or if server is "
                                            "running.\n";
            CPPUNIT_ASSERT_MESSAGE(detail, w.detailHas(entry));
            // The HTTP layer's own reason stands as the entry beneath.
            const size_t at = detail.find(entry);
            // rfind with a position looks at matches that begin at or before it, so the word
            // "refused" has to stand ahead of the entry in the record. A match after it would not
            // count.
            CPPUNIT_ASSERT_MESSAGE(detail, detail.rfind("refused", at) != std::string::npos);
        }
    }

    // An export in blocks passes through packing and sending, and the position must not drop
    // within a phase or where one follows the other. Equal positions in a row are allowed.
    void progressNeverGoesBackwards() {
        World w;
        w.config.setBlockSize(1);
        w.document({}, {{"a.bin", randomBytes(6000)}});
        w.run();
        CPPUNIT_ASSERT_EQUAL("done:" + w.job, w.callback->events().at(0));
        uint32_t last = 0;
        size_t updates = 0;
        for (const std::string& call : w.listener.calls()) {
            if (call.rfind("update ", 0) != 0) continue;
            // For "update 99/100" the text from character 7 on is "99/100", and stoul stops at the
            // slash and gives 99.
            const uint32_t position = static_cast<uint32_t>(std::stoul(call.substr(7)));
            CPPUNIT_ASSERT_MESSAGE(call + " after " + std::to_string(last), position >= last);
            last = position;
            ++updates;
        }
        // Guards the loop above, which would also pass if there were hardly any updates to
        // compare.
        CPPUNIT_ASSERT(updates > 6);
    }

    // The service takes the first bytes of the body and then reads no more, holding the connection.
    void serviceThatStopsReadingEndsAtTheLimit() {
        RawScanService server;
        server.faultAt(0, RawScanService::Fault::StopReading);
        World w;
        w.config = ScanWSServiceConfig("Test", "127.0.0.1", server.port(), "/", false);
        // 12 << 20 is 12 MiB, and random bytes do not shrink in the zip. A small body could vanish
        // into the socket buffers, and then the send would not stall at all.
        w.document({}, {{"a.bin", randomBytes(12 << 20)}});
        TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
        // The limit has to be set before run(), so the item is made here instead of by World::run.
        item.setTimeLimit(std::chrono::seconds(1));
        item.run();
        CPPUNIT_ASSERT(server.waitUntilStalled());
        // Read before release(), which ends the stall on purpose. False means that the client gave
        // up first, so its own limit ended the request and not the service.
        const bool outlasted = server.stallOutlasted();
        server.release();
        CPPUNIT_ASSERT(!outlasted);
        CPPUNIT_ASSERT(
            w.failedWith("Failed to send data to the server. Please check your connection or try it later."));
        CPPUNIT_ASSERT(w.detailHas("Cannot dispatch request, check network connection or if server is running."));
    }

    void cancelEndsAnUploadInFlight() {
        RawScanService server;
        server.faultAt(0, RawScanService::Fault::StopReading);
        World w;
        w.config = ScanWSServiceConfig("Test", "127.0.0.1", server.port(), "/", false);
        w.document({}, {{"a.bin", randomBytes(12 << 20)}});
        TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
        // With a limit this long, only the cancel can end the upload before the service lets go.
        item.setTimeLimit(std::chrono::seconds(60));  // longer than the service holds on
        // run() blocks until the upload ends, so it needs a thread of its own for cancel() to
        // reach it from outside.
        std::thread exporting([&] { item.run(); });
        // Cancelling before the service has stalled could stop the export ahead of its upload, and
        // the case of a request in flight would go untested.
        CPPUNIT_ASSERT(server.waitUntilStalled());
        item.cancel();
        // After the join the export is over, so the events read below are final.
        exporting.join();
        const bool outlasted = server.stallOutlasted();
        server.release();
        CPPUNIT_ASSERT(!outlasted);
        // The broken request must not be reported as a failure as well: the cancel is the only
        // event.
        CPPUNIT_ASSERT(w.callback->events() == std::vector<std::string>({"cancelled:" + w.job}));
    }

    // Faults of the transport at the second block of three; the block is sent again at its own offset after a
    // status query, and the service ends up with the zip byte for byte.
    void transportFaultsDuringBlocks() {
        using Fault = RawScanService::Fault;
        using Seen = RawScanService::Seen;
        // 3000 bytes in blocks of 1024 start at 0, 1024 and 2048. The block at 1024 appears twice
        // with a status query between, since the service had received it whole before its answer
        // was lost or cut.
        const std::vector<Seen> retried = {{"StartSending", ""},  {"SendDataBlock", "0"},    {"SendDataBlock", "1024"},
                                           {"SendStatus", ""},    {"SendDataBlock", "1024"}, {"SendDataBlock", "2048"}};
        std::vector<Seen> resetRetried = retried;
        // Index 2 is the first request for offset 1024. After a reset in its body the service has
        // not seen it complete, so it is missing from the list while the query and the second try
        // remain.
        resetRetried.erase(resetRetried.begin() + 2);  // the cut block never arrived whole
        const struct {
            const char* name;
            std::vector<Fault> faults;  // of the data requests from the second on
            bool ok;
            std::vector<Seen> seen;
        } cases[] = {
            {"reset in the middle of a block", {Fault::ResetInBody}, true, resetRetried},
            {"answer lost after the block was stored", {Fault::LoseAnswer}, true, retried},
            {"truncated answer", {Fault::TruncateAnswer}, true, retried},
            {"every try cut", {Fault::ResetInBody, Fault::ResetInBody, Fault::ResetInBody}, false,
             {{"StartSending", ""}, {"SendDataBlock", "0"}, {"SendStatus", ""}, {"SendStatus", ""}}},
        };
        for (const auto& c : cases) {
            RawScanService server;
            // Faults are counted over data requests from 0, so 1 is the second block. Retries
            // count too: three faults hit its first try and both repeats, and only the two queries
            // between them reach the service.
            for (size_t i = 0; i < c.faults.size(); ++i) server.faultAt(1 + i, c.faults[i]);
            World w;
            w.config = ScanWSServiceConfig("Test", "127.0.0.1", server.port(), "/", false);
            const std::string zip = randomBytes(3000);
            writeFile(w.dir.file("upload.zip"), zip);
            TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
            item.setRetryPause(std::chrono::milliseconds(10));
            item.setTimeLimit(std::chrono::seconds(5));
            ZeltrovaException ex;
            CPPUNIT_ASSERT(item.createSession(ex));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.ok,
                                         item.sendInBlocks("u", "", w.dir.file("upload.zip"), 3000, 1024, ex));
            CPPUNIT_ASSERT_MESSAGE(c.name, c.seen == server.seen());
            if (c.ok) {
                CPPUNIT_ASSERT_MESSAGE(c.name, zip == server.receivedZip());
            } else {
                // Each cut attempt says so, and the record ends with the block that was given up.
                const auto messages = ex.messages();
                // The next check reads the last entry but one, so there must be at least two.
                CPPUNIT_ASSERT_MESSAGE(ex.format(), messages.size() >= 2);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(
                    c.name, std::string("Cannot dispatch request, check network connection or if server is running."),
                    messages[messages.size() - 2]);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(
                    c.name, std::string("The server did not take the block at offset 1024 in 3 attempts"),
                    messages.back());
            }
        }
        // Through a whole export: the zip that the service assembled holds the job's file.
        for (const Fault fault : {Fault::ResetInBody, Fault::LoseAnswer, Fault::TruncateAnswer}) {
            RawScanService server;
            // Data request 2 is the third one, so the fault strikes after two blocks went through,
            // with a real zip instead of prepared bytes.
            server.faultAt(2, fault);
            World w;
            w.config = ScanWSServiceConfig("Test", "127.0.0.1", server.port(), "/", false);
            w.config.setBlockSize(1);
            w.document({}, {{"a.bin", randomBytes(6000)}});
            w.run();
            CPPUNIT_ASSERT_EQUAL("done:" + w.job, w.callback->events().at(0));
            const auto files = scan_test::unzipAll(server.receivedZip(), w.dir.path());
            // An offset that was wrong after the retry would damage the zip, so the unpacked file
            // is compared with the bytes that the job contained.
            CPPUNIT_ASSERT(randomBytes(6000) == files.at("batch-1/files/a.bin"));
        }
        // A whole batch whose transfer is cut fails with its reason and is not tried again.
        RawScanService server;
        server.faultAt(0, Fault::ResetInBody);
        World w;
        w.config = ScanWSServiceConfig("Test", "127.0.0.1", server.port(), "/", false);
        writeFile(w.dir.file("upload.zip"), randomBytes(3000));
        TestItem item(&w.manager, w.job, w.service().get(), w.callback.get(), qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(item.createSession(ex));
        // Unlike a block, the whole batch has no status query that could tell whether the server
        // took it, so the first fault is final.
        CPPUNIT_ASSERT(!item.sendWholeBatch("u", "", w.dir.file("upload.zip"), 3000, ex));
        CPPUNIT_ASSERT_EQUAL(std::string("Communication fail"), ex.messages().back());
        // The one request was cut before it arrived whole, and a second try would have been
        // recorded here, because only the first data request has a fault.
        CPPUNIT_ASSERT(server.seen().empty());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ScanWSItemTest);
