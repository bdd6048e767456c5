// The document loop of a connected domain: page checks, package pages, sending, send events, statistics and the
// daily log; document information, deletion and the send listener's dispatch.
#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>

#include "Automation.h"
#include "Listeners.h"
#include "ServerTestSupport.h"
#include "qmdisk.h"

using namespace server_test;
using ZeltrovaServer::DocumentValues;
using ZeltrovaServer::Domain;

namespace {

// A PDF page is checked and counted in pageCount but causes no Page.open call:
// documentIsProcessedAndSent adds it together with a package page and finds a single open in the
// journal.
const TestPage kPdf{"scan.pdf", "application/pdf"};
const TestPage kPackage{"form.zpk", "Zeltrova.Package"};
// The last field makes the page incomplete. missingDataIsLoggedOnceAndNothingIsOpened later writes
// late.pdf into the document's inbox directory, and from then on the page passes its check.
const TestPage kMissing{"late.pdf", "application/pdf", false};

// Documents that answer the count from the loop's own figure after the first call, so that the call after a send
// does not reach the application (and its send event stays undelivered).
class QuietCountDocuments : public zcomIDocuments {
public:
    explicit QuietCountDocuments(zcomIDocuments* real) : real_(real) {}
    virtual ~QuietCountDocuments() = default;
    // Queries are answered by the real collection, so whoever asks this object for an interface
    // gets one that bypasses count() below. The wrapper works only when its own pointer is handed
    // to the loop, as closeCollectsOutstandingSendEvents does.
    HRESULT queryInterface(const zcomIID& iid, void** out) override { return real_->queryInterface(iid, out); }
    HRESULT getTypeInfoCount(uint32_t* count) override { return real_->getTypeInfoCount(count); }
    HRESULT getTypeInfo(uint32_t index, zcomIUnknown** info) override { return real_->getTypeInfo(index, info); }
    HRESULT getIDsOfNames(const Zeltrova::u8string* names, uint32_t count, DISPID* ids) override {
        return real_->getIDsOfNames(names, count, ids);
    }
    HRESULT invoke(DISPID id, const zcomDispParams& params, zcomVariant* result) override {
        return real_->invoke(id, params, result);
    }
    HRESULT count(zcomVariant* out) override {
        // The post-increment lets the first call through with calls_ still 0. With one document
        // the loop therefore sees 1, processes and sends it, then sees 0 and ends without a
        // further call into the application.
        if (calls_++ == 0) return real_->count(out);
        *out = zcomVariant::fromI4(0);
        return S_OK;
    }
    // Forwarded untouched: the loop gets the application's real document, so the send is a real
    // one and has an event to deliver later.
    HRESULT item(const zcomVariant& index, zcomVariant* out) override { return real_->item(index, out); }

private:
    ReferencedPtr<zcomIDocuments> real_;
    // Counts over the life of the object, so one wrapper serves one run of the loop; a second run
    // would be told 0 from its first call.
    int calls_ = 0;
};

}  // namespace

// Each test puts documents into the inbox of domain alpha, optionally writes faults for the
// application, and lets the domain check itself. The outcome is then read from four places: the
// domain's values, its last error, its daily log, and the application's journal of received calls.
// Faults must be written before the check they are meant for. Tests that call domain_ directly run
// start() first, while those using the fixture's check() do not need to.
class DocumentProcessingTest : public AlphaDomainFixture {
    // CppUnit runs only the methods listed here; a new test method that is not added compiles but
    // is never executed.
    CPPUNIT_TEST_SUITE(DocumentProcessingTest);
    CPPUNIT_TEST(documentIsProcessedAndSent);
    CPPUNIT_TEST(documentWithoutPagesFails);
    CPPUNIT_TEST(outsideTextStaysOnItsLine);
    CPPUNIT_TEST(missingDataIsLoggedOnceAndNothingIsOpened);
    CPPUNIT_TEST(sendOutcomesChangeTheCounts);
    CPPUNIT_TEST(failedSendIsRetriedAndCountedOnce);
    CPPUNIT_TEST(pageThatCannotBeOpenedCarriesTheApplicationsReason);
    CPPUNIT_TEST(failuresThatStopTheDomain);
    CPPUNIT_TEST(loopHandsOverWhenAskedTo);
    CPPUNIT_TEST(closeCollectsOutstandingSendEvents);
    CPPUNIT_TEST(documentInformationAndDeletion);
    CPPUNIT_TEST(listenerDispatch);
    CPPUNIT_TEST(unadviseThatDeliversTheEvent);
    CPPUNIT_TEST_SUITE_END();

public:
    void documentIsProcessedAndSent() {
        world_->addDocument("alpha", "7", {{"Document.type", "invoice"}, {"Customer", "Miller"}, {"Amount", "12"}},
                            {kPdf, kPackage});
        check();
        // A copy of the figures at this moment. It does not follow later checks, so
        // failedSendIsRetriedAndCountedOnce reads the values again after its second check.
        const DocumentValues v = domain_->values();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentOk), v.lastDocumentStatus);
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kSendSuccess), v.sendStatus);
        CPPUNIT_ASSERT_EQUAL(1, v.processedDocuments);
        CPPUNIT_ASSERT_EQUAL(0, v.pendingDocuments);
        CPPUNIT_ASSERT_EQUAL(2, v.pageCount);
        CPPUNIT_ASSERT_EQUAL(7, v.documentId);
        // Only one document has gone through, so the time of the last one is also the total.
        CPPUNIT_ASSERT_EQUAL(v.lastProcessingTime, v.totalProcessingTime);
        CPPUNIT_ASSERT(v.timeProcessed.isSet());
        // Nothing is pending because the send event arrives during a later call into the
        // application, and the loop makes such calls after the send.
        // closeCollectsOutstandingSendEvents shows the state when it does not.
        CPPUNIT_ASSERT_EQUAL(size_t(0), domain_->pendingSendCount());
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/outbox/7/document.xml")));
        // Only the package page is opened, saved and closed.
        CPPUNIT_ASSERT_EQUAL(size_t(1), world_->journalLines("Page.open\talpha").size());
        CPPUNIT_ASSERT_EQUAL(size_t(1), world_->journalLines("ObjectView.save\talpha").size());
        CPPUNIT_ASSERT_EQUAL(size_t(1), world_->journalLines("ObjectView.close\talpha").size());

        // The attributes are logged sorted by name, not in the order added above: Amount,
        // Customer, Document.type. The empty entry is the blank line that closes the attribute
        // block.
        const std::vector<std::string> expected = {
            "Domain is connected.",   "Processing document id=7",  "\tAmount = 12",
            "\tCustomer = Miller",    "\tDocument.type = invoice", "",
            "Document was processed."};
        CPPUNIT_ASSERT_EQUAL(joined(expected), joined(dailyLogLines(*domain_)));
        // An empty inbox is fine and clears the last error.
        check();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentOk), domain_->values().lastDocumentStatus);
    }

    void documentWithoutPagesFails() {
        world_->addDocument("alpha", "1", {{"Document.type", "empty"}}, {});
        check();
        // A failed document stays in the inbox, so the second check meets it again and fails the
        // same way. The log must still hold one record, which the size check below proves.
        check();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentFailed), domain_->values().lastDocumentStatus);
        CPPUNIT_ASSERT(domain_->lastError().messages() == std::vector<std::string>{"Unexpected number of pages"});
        const auto failed = linesStartingWith(dailyLogLines(*domain_), "Document failed");
        CPPUNIT_ASSERT_EQUAL(size_t(1), failed.size());
        // The heading ends after the colon and its blank; the messages follow on lines of their
        // own. That is why the message text is searched for separately in the whole log.
        CPPUNIT_ASSERT_EQUAL(std::string("Document failed, exception: "), failed[0]);
        CPPUNIT_ASSERT(joined(dailyLogLines(*domain_)).find("): Unexpected number of pages\n") != std::string::npos);
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/inbox/1/document.xml")));
    }

    // The capture application's texts (attribute names and values, error texts) are escaped in the daily log: none
    // starts a line of its own, moves the cursor of a terminal or hides what follows on its line.
    void outsideTextStaysOnItsLine() {
        // The character references stand for a line feed, a carriage return, U+0085 and U+2028.
        // The last two are c2 85 and e2 80 a8 in UTF-8, which is how they appear, byte by byte, in
        // the expected entry below. The Note value imitates a complete log line including its time
        // stamp.
        world_->addDocument(
            "alpha", "7",
            {{"Note", "x&#10;16:40:00.000 0 Document was processed."}, {"Bad&#13;name", "v&#x85;w&#x2028;"}},
            {kPackage});
        // The escape sequence clears a terminal and the carriage return moves back to the start of
        // the line. The document needs a package page, since Page.open is not called for a PDF.
        world_->writeFaults("alpha", "Page.open error 1 Viewer\x1b[2J crashed\rForged");
        check();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentFailed), domain_->values().lastDocumentStatus);
        const std::vector<std::string> lines = dailyLogLines(*domain_);
        // This document fails, so a line beginning with this text could only come from the Note
        // value having broken out of its own line.
        CPPUNIT_ASSERT_MESSAGE(joined(lines), linesStartingWith(lines, "Document was processed.").empty());
        const std::vector<std::string> entry = {"Processing document id=7",
                                                "\tBad\\rname = v\\xc2\\x85w\\xe2\\x80\\xa8",
                                                "\tNote = x\\n16:40:00.000 0 Document was processed.", ""};
        // Searched as one joined block, so the lines must also follow each other directly:
        // heading, the two attributes by name, blank line.
        CPPUNIT_ASSERT_MESSAGE(joined(lines), joined(lines).find(joined(entry)) != std::string::npos);
        // The record of the failure: one line per entry, the application's text (framed in line breaks of its own)
        // escaped within its line.
        const auto failed = std::find(lines.begin(), lines.end(), "Document failed, exception: ");
        CPPUNIT_ASSERT(failed != lines.end() && failed + 1 != lines.end());
        // The iterator is indexed from the heading: failed[1] is the first message line, failed[2]
        // the next. The innermost cause comes first, then the step that failed because of it. Only
        // the end is compared, as the start of the line varies.
        CPPUNIT_ASSERT_MESSAGE(failed[1], failed[1].ends_with("): Reposted exception from COM:\\n-----Begin of "
                                                              "exception----\\n\\nViewer\\x1b[2J crashed\\rForged"
                                                              "\\n\\n-----End of exception----\\n"));
        CPPUNIT_ASSERT_MESSAGE(failed[2], failed[2].ends_with("): Failed to open page"));
        std::string text;
        CPPUNIT_ASSERT(qmdisk::readFileToString(qmdisk::Env::Default(), domain_->dailyLogPath(), text));
        // Reads the raw file and allows only line feed, tab and printable ASCII. The range test
        // works whether char is signed or not: byte 0xc2 is either negative and below 0x20, or 194
        // and above 0x7e.
        for (const char c : text) {
            CPPUNIT_ASSERT_MESSAGE(text, c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f));
        }
    }

    void missingDataIsLoggedOnceAndNothingIsOpened() {
        world_->addDocument("alpha", "1", {}, {kPdf, kMissing, kPackage});
        // One page without its data holds back the whole document, including the package page,
        // which would otherwise be opened. The second check repeats the finding so that the single
        // log line can be verified.
        check();
        check();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kMissingData), domain_->values().lastDocumentStatus);
        CPPUNIT_ASSERT_EQUAL(size_t(1), linesStartingWith(dailyLogLines(*domain_), "Document missing data.").size());
        CPPUNIT_ASSERT(world_->journalLines("Page.open").empty());
        // Once the page is complete the document goes through.
        zeltrova_test::writeFile(world_->path("domains/alpha/inbox/1/late.pdf"), "late");
        // The document stayed in the inbox through both earlier checks, so this third one picks it
        // up without its being added again. It counts once although it was visited three times.
        check();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentOk), domain_->values().lastDocumentStatus);
        CPPUNIT_ASSERT_EQUAL(1, domain_->values().processedDocuments);
    }

    void sendOutcomesChangeTheCounts() {
        struct Case {
            const char* faults;
            int documents;
            int sendStatus;
            int processed;
        };
        // The number after the action limits how many events it applies to. In the last case one
        // of two events is a cancel and the other stays a success, so one document remains counted
        // and the status ends at success.
        const Case cases[] = {
            {"SendEvent cancel 1", 1, ZeltrovaServer::kSendCancel, 0},
            {"SendEvent error 1 Disk full | Try later", 1, ZeltrovaServer::kSendError, 0},
            // A cancel after an error leaves the error showing.
            {"SendEvent error 1 a | b\nSendEvent cancel 1", 2, ZeltrovaServer::kSendError, 0},
            // The status follows the last event.
            {"SendEvent cancel 1", 2, ZeltrovaServer::kSendSuccess, 1},
        };
        for (const Case& c : cases) {
            // CppUnit ran setUp once before this method, so each case first takes that world down
            // and builds a new one. The world of the last case is left for the runner's own
            // tearDown.
            tearDown();
            setUp();
            for (int id = 1; id <= c.documents; ++id) world_->addDocument("alpha", std::to_string(id), {}, {kPdf});
            world_->writeFaults("alpha", c.faults);
            check();
            const DocumentValues v = domain_->values();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.faults, c.sendStatus, v.sendStatus);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.faults, c.processed, v.processedDocuments);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.faults, 0, v.pendingDocuments);
        }
    }

    void failedSendIsRetriedAndCountedOnce() {
        world_->addDocument("alpha", "1", {}, {kPdf});
        // The 1 makes only the first send fail, so the second check can succeed with the same
        // document.
        world_->writeFaults("alpha", "Document.send E_FAIL 1");
        check();
        DocumentValues v = domain_->values();
        // A refused send has its own status, distinct from kDocumentFailed for a document that
        // could not be processed. It is neither counted nor left as a pending send.
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kCommitFailed), v.lastDocumentStatus);
        CPPUNIT_ASSERT_EQUAL(0, v.processedDocuments);
        CPPUNIT_ASSERT_EQUAL(size_t(0), domain_->pendingSendCount());
        // The listener of the failed send is gone, so the next send is heard once.
        CPPUNIT_ASSERT_EQUAL(size_t(1), world_->journalLines("ConnectionPoint.unadvise\talpha").size());
        check();
        v = domain_->values();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentOk), v.lastDocumentStatus);
        CPPUNIT_ASSERT_EQUAL(1, v.processedDocuments);
        // The text after the last tab belongs to the expectation: a listener left over from the
        // failed send would be a second receiver of this event.
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             world_->journalLines("event\talpha\tONDOCUMENTSENDSUCCESS id=1\tdelivered=1").size());
    }

    void pageThatCannotBeOpenedCarriesTheApplicationsReason() {
        world_->addDocument("alpha", "1", {}, {kPackage});
        world_->writeFaults("alpha", "Page.open error 1 Viewer crashed");
        check();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentFailed), domain_->values().lastDocumentStatus);
        // The order is from the cause outwards, each layer adding its own message after the one
        // below. Here the application's text keeps its real line breaks; they are escaped only
        // when the daily log is written.
        const std::vector<std::string> expected = {
            "Reposted exception from COM:\n-----Begin of exception----\n\nViewer crashed\n\n-----End of "
            "exception----\n",
            "Failed to open page", "Failed to process Zeltrova package", "Failed to process page"};
        CPPUNIT_ASSERT_EQUAL(joined(expected), joined(domain_->lastError().messages()));
        // The next check retries and succeeds.
        check();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kDocumentOk), domain_->values().lastDocumentStatus);
    }

    void failuresThatStopTheDomain() {
        struct Case {
            const char* faults;
            std::vector<std::string> messages;
        };
        // These failures concern the domain, not one document, so check() returns false and hands
        // the messages back in the exception. The texts are compared byte for byte, tab included,
        // so changed wording in the server has to be changed here too. A repeated text comes from
        // two nested layers that report alike.
        const Case cases[] = {
            {"Documents.count E_FAIL",
             {"Failed to get number of documents", "Failed to process documents", "Failed to process documents"}},
            {"Domain.components E_FAIL",
             {"Faild to get components", "Failed to get document manager", "Failed to process documents"}},
            {"Component.object nointerface",
             {"Failed to\tquery zcomIDocumentManagerComponent", "Failed to get document manager",
              "Failed to process documents"}},
            {"Documents.item wrongtype",
             {"Unexpected return type", "Failed to process documents", "Failed to process documents"}},
            {"Domain.isConnected E_FAIL",
             {"Fail to get connection status.", "Failed to validate connection", "Failed to process documents",
              "Failed to process documents"}},
            {"Attributes.values wrongtype",
             {"wrong type", "Failed to get document info", "Failed to log document info", "Failed to process documents",
              "Failed to process documents"}},
            {"Document.pages E_FAIL",
             {"Failed to get pages", "Failed to process document - Zeltrova error", "Failed to process documents",
              "Failed to process documents"}},
            // A broken walk over the pages is an error, not the end of the pages.
            {"EnumVARIANT.next E_FAIL",
             {"Failed to get page", "Failed to process document - Zeltrova error", "Failed to process documents",
              "Failed to process documents"}},
            {"Page.isValid E_FAIL",
             {"Failed to check valid data", "Failed to process document - Zeltrova error",
              "Failed to process documents", "Failed to process documents"}},
            {"ObjectView.save E_FAIL",
             {"Failed to save changes", "Failed to process Zeltrova package", "Failed to process page",
              "Failed to process document - Zeltrova error", "Failed to process documents",
              "Failed to process documents"}},
        };
        for (const Case& c : cases) {
            tearDown();
            setUp();
            // The attribute and the package page are needed for the faults to be reached:
            // ObjectView.save, for example, is called for a package but not for a PDF.
            world_->addDocument("alpha", "1", {{"k", "v"}}, {kPdf, kPackage});
            // Started before the faults are written, so preparation succeeds and the fault hits
            // the check alone.
            start();
            world_->writeFaults("alpha", c.faults);
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(c.faults, !domain_->check(ex));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.faults, joined(c.messages), joined(ex.messages()));
        }
    }

    void loopHandsOverWhenAskedTo() {
        for (const char* id : {"1", "2", "3"}) world_->addDocument("alpha", id, {}, {kPdf});
        // The loop asks after finishing a document, not before it: even with the answer no, one of
        // the three is processed and two stay pending.
        progress_.mayContinue = false;
        check();
        CPPUNIT_ASSERT_EQUAL(1, domain_->values().processedDocuments);
        CPPUNIT_ASSERT_EQUAL(2, domain_->values().pendingDocuments);
        progress_.mayContinue = true;
        check();
        // The count carries on across checks: 1 from the first plus the remaining 2.
        CPPUNIT_ASSERT_EQUAL(3, domain_->values().processedDocuments);
        CPPUNIT_ASSERT_EQUAL(0, domain_->values().pendingDocuments);
    }

    void closeCollectsOutstandingSendEvents() {
        world_->addDocument("alpha", "1", {}, {kPdf});
        start();
        ZeltrovaException ex;
        ReferencedPtr<zcomIDocumentManagerComponent> manager;
        CPPUNIT_ASSERT(domain_->getDocumentManager(manager, ex));
        ReferencedPtr<zcomIDispatch> object;
        // The collection is fetched by hand so that it can be wrapped; check() would fetch the
        // real one itself. documents() gives only a dispatch interface, hence the query that
        // follows.
        CPPUNIT_ASSERT_EQUAL(S_OK, manager->documents(object.getAssigmentAddress()));
        ReferencedPtr<zcomIDocuments> real;
        CPPUNIT_ASSERT(ZeltrovaServer::queryInterface(object.get(), real));
        // QuietCountDocuments defines no reference counting of its own; ReferencedImplMT around it
        // makes it an object that ReferencedPtr can own.
        ReferencedPtr<zcomIDocuments> quiet(new qmbase::ReferencedImplMT<QuietCountDocuments>(real.get()));
        progress_.mayContinue = false;  // no connection check after the send either
        CPPUNIT_ASSERT(domain_->runDocumentLoop(quiet.get(), ex));
        // The send has happened but its event has not arrived: one listener is outstanding and the
        // send status is still at its starting value.
        CPPUNIT_ASSERT_EQUAL(size_t(1), domain_->pendingSendCount());
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kNoSend), domain_->values().sendStatus);
        // Closing makes calls while it waits, so the event arrives instead of being dropped.
        domain_->close();
        CPPUNIT_ASSERT_EQUAL(size_t(0), domain_->pendingSendCount());
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kSendSuccess), domain_->values().sendStatus);
    }

    void documentInformationAndDeletion() {
        world_->addDocument("alpha", "4", {{"b", "2"}, {"a", "1"}, {"a", "3"}}, {kPdf});
        start();
        ZeltrovaException ex;
        ZeltrovaServer::DocumentInfo info;
        CPPUNIT_ASSERT(domain_->getDocumentInfo(4, info, ex));
        // Sorted by name; a later row of a name wins.
        CPPUNIT_ASSERT((info == ZeltrovaServer::DocumentInfo{{"a", "3"}, {"b", "2"}}));
        CPPUNIT_ASSERT(!domain_->getDocumentInfo(5, info, ex));
        CPPUNIT_ASSERT(ex.messages() == std::vector<std::string>{"Failed to get document"});
        // Messages add up in the exception, so without clearing it the next comparison would also
        // find the text of the failed lookup.
        ex.clear();
        CPPUNIT_ASSERT(!domain_->deleteDocument(5, ex));
        CPPUNIT_ASSERT(ex.messages() == std::vector<std::string>{"Failed to remove document"});
        CPPUNIT_ASSERT(domain_->deleteDocument(4, ex));
        // Deletion moves the document to the domain's removed directory instead of erasing it.
        CPPUNIT_ASSERT(
                qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/removed/4/document.xml")));
        // Comparing the full list also proves that the failed deletion of document 5 left no line
        // in the log.
        CPPUNIT_ASSERT(linesStartingWith(dailyLogLines(*domain_), "Document was deleted") ==
                       std::vector<std::string>{"Document was deleted, id=4"});
    }

    void listenerDispatch() {
        start();
        auto listener = ZeltrovaServer::DocumentListener::create(domain_.get());
        DISPID ids[3] = {};
        const Zeltrova::u8string names[3] = {"onDocumentSendSuccess", "ONDOCUMENTSENDCANCEL", "OnDocumentSendError"};
        // Names are matched without regard to case, which the three spellings cover. Their ids 110
        // to 112 are the ones invoke() is called with below.
        CPPUNIT_ASSERT_EQUAL(S_OK, listener->getIDsOfNames(names, 3, ids));
        CPPUNIT_ASSERT_EQUAL(DISPID(110), ids[0]);
        CPPUNIT_ASSERT_EQUAL(DISPID(111), ids[1]);
        CPPUNIT_ASSERT_EQUAL(DISPID(112), ids[2]);
        const Zeltrova::u8string other = "OnDocumentOpened";
        CPPUNIT_ASSERT_EQUAL(DISP_E_MEMBERNOTFOUND, listener->getIDsOfNames(&other, 1, ids));
        // With a count of 0 no name is read, so a null array is accepted.
        CPPUNIT_ASSERT_EQUAL(S_OK, listener->getIDsOfNames(nullptr, 0, ids));
        uint32_t count = 0;
        CPPUNIT_ASSERT_EQUAL(S_OK, listener->getTypeInfoCount(&count));
        CPPUNIT_ASSERT_EQUAL(1u, count);

        struct Case {
            DISPID id;
            size_t args;
            HRESULT expected;
        };
        // Success takes exactly one argument: none and two are refused with different codes. 113
        // lies just past the last known event and is refused as a member before its argument
        // matters.
        const Case cases[] = {{110, 0, DISP_E_PARAMNOTFOUND},
                              {110, 2, DISP_E_BADPARAMCOUNT},
                              {111, 3, DISP_E_BADPARAMCOUNT},
                              {112, 1, DISP_E_BADPARAMCOUNT},
                              {113, 1, DISP_E_MEMBERNOTFOUND}};
        for (const Case& c : cases) {
            zcomDispParams params;
            params.args.assign(c.args, zcomVariant::fromUInt(1));
            // The results are compared by name so that a failure prints readable codes instead of
            // numbers.
            CPPUNIT_ASSERT_EQUAL(zcomResultName(c.expected), zcomResultName(listener->invoke(c.id, params, nullptr)));
        }
        // An error event counts the document back out and shows the error.
        zcomDispParams error;
        // Three arguments are what event 112 accepts; with one it was refused above.
        error.args = {zcomVariant::fromUInt(9), zcomVariant::fromText("second"), zcomVariant::fromText("first")};
        CPPUNIT_ASSERT_EQUAL(S_OK, listener->invoke(112, error, nullptr));
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kSendError), domain_->values().sendStatus);
        // Nothing was sent here, so counting out starts from 0 and gives -1. It also shows that
        // the refused calls above left the count alone.
        CPPUNIT_ASSERT_EQUAL(-1, domain_->values().processedDocuments);
    }

    void unadviseThatDeliversTheEvent() {
        world_->addDocument("alpha", "1", {}, {kPdf});
        start();
        auto document = pendingDocument(1);
        auto listener = ZeltrovaServer::DocumentListener::create(domain_.get());
        CPPUNIT_ASSERT(listener->advise(document.get()));
        // A listener holds one connection at a time, so a second advise is refused until it has
        // been unadvised.
        CPPUNIT_ASSERT(!listener->advise(document.get()));
        CPPUNIT_ASSERT_EQUAL(S_OK, document->send());
        // The unadvise call is the next call: the event arrives inside it, and the listener unadvises itself there.
        listener->unadvise();
        CPPUNIT_ASSERT(!listener->isAdvised());
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kSendSuccess), domain_->values().sendStatus);
        // The nested unadvise and the outer one together must reach the application once; a second
        // call would try to end a connection that is already gone.
        CPPUNIT_ASSERT_EQUAL(size_t(1), world_->journalLines("ConnectionPoint.unadvise\talpha").size());
    }

private:
    // CPPUNIT_ASSERT_EQUAL prints both values and therefore needs something streamable; a vector
    // of strings is not, one joined string is.
    static std::string joined(const std::vector<std::string>& lines) { return capture_test::joined(lines); }
};

CPPUNIT_TEST_SUITE_REGISTRATION(DocumentProcessingTest);
