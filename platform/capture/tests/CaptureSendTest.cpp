// Sending documents, their send events, and the thread that owns the application.
#include <cppunit/extensions/HelperMacros.h>

#include <thread>

#include "CaptureTestWorld.h"
#include "FaultInjectionEnv.h"
#include "qmdisk.h"

using namespace capture_test;

namespace {

using DocumentSink = RecordingSink<zcomIDocumentListener>;

// A send listener advised on a document.
struct Listener {
    // Callers often keep just this field and drop the Listener, so the sink must be held by
    // reference and not owned by the struct.
    ReferencedPtr<DocumentSink> sink = makeSink<zcomIDocumentListener>();
    // Filled in by zcomAdvise and needed to unadvise. A caller that keeps only the sink has lost
    // it and depends on the listener removing itself.
    uint32_t cookie = 0;
};

// Advises a new listener on document. With selfRemoving it unadvises itself from inside its event, as a
// document server's send listener does.
Listener listen(const ReferencedPtr<zcomIDocument>& document, bool selfRemoving = true) {
    Listener listener;
    // Advising comes first because the closure below copies the cookie that this call fills in.
    CAPTURE_ASSERT_HR(S_OK,
                      zcomAdvise(document.get(), listener.sink.get(), IID_zcomIDocumentListener, &listener.cookie));
    if (selfRemoving) {
        // Both captures are by value: listener is a local and the caller's document pointer may go
        // away, while the closure lives as long as the sink. It runs inside invoke after the event
        // has been recorded, so removing the listener here does not lose the event.
        listener.sink->onEvent = [document, cookie = listener.cookie](const ReceivedEvent&) {
            CAPTURE_ASSERT_HR(S_OK, zcomUnadvise(document.get(), IID_zcomIDocumentListener, cookie));
        };
    }
    return listener;
}

}  // namespace

// The tests share one pattern: advise a sink, send, make one more call on the owning thread, then
// look at the sink. Without that extra call the sink is still empty, since send only queues its
// event.
class CaptureSendTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CaptureSendTest);
    CPPUNIT_TEST(sendMovesToOutboxAndReportsAtTheNextCall);
    CPPUNIT_TEST(eventsNeverReachAnotherThread);
    CPPUNIT_TEST(faultsChooseTheOutcome);
    CPPUNIT_TEST(failedMoveKeepsTheDocumentPending);
    CPPUNIT_TEST(sinkRegistrationRules);
    CPPUNIT_TEST_SUITE_END();

public:
    // CppUnit runs this before each test, so a test may send documents and use up fault rules
    // freely. The tests count on folders 1, 2 and 3 appearing as ids 1, 2 and 3 at indexes 0, 1
    // and 2.
    void setUp() override {
        world_ = std::make_unique<TestWorld>();
        world_->addDomain("alpha");
        // Only this document has a page, which gives the move test a file to look for in the
        // outbox.
        world_->addDocument("alpha", "1", {{"k", "v"}}, {{"p.pdf", "application/pdf"}});
        world_->addDocument("alpha", "2", {}, {});
        world_->addDocument("alpha", "3", {}, {});
    }
    void tearDown() override { world_.reset(); }

    // Follows one successful send through the folders, the document object, the sink, the list and
    // the journal. The order of the calls matters, because the first one after send triggers the
    // delivery.
    void sendMovesToOutboxAndReportsAtTheNextCall() {
        auto app = world_->start();
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        auto document = getItem(documents.get(), 0);
        auto sink = listen(document).sink;

        CAPTURE_ASSERT_HR(S_OK, document->send());
        // The files have moved by the time send returns, but the event has not been delivered. Any
        // application call placed before this check would deliver it and fail the test.
        CPPUNIT_ASSERT(sink->events.empty());
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/outbox/1/p.pdf")));
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/inbox/1")));
        // The document is gone for every later look, and its id stays readable.
        CPPUNIT_ASSERT_EQUAL(1u, getId(document.get()));
        // By now the listener has had its event and unadvised itself. Pages and a second send are
        // refused because the document has left the inbox, although its id can still be read.
        ReferencedPtr<zcomIDispatch> pages;
        CAPTURE_ASSERT_HR(E_FAIL, document->pages(pages.getAssigmentAddress()));
        CAPTURE_ASSERT_HR(E_FAIL, document->send());

        // The id call above was the next call: it delivered the event, once.
        CPPUNIT_ASSERT_EQUAL(size_t(1), sink->events.size());
        // The reference is good only while nothing more is recorded, because another push into
        // events could move the elements.
        const ReceivedEvent& event = sink->events[0];
        CPPUNIT_ASSERT_EQUAL(DISPID_zcomDocumentSendSuccess, event.id);
        CPPUNIT_ASSERT_EQUAL(size_t(1), event.args.size());
        CPPUNIT_ASSERT_EQUAL(VT_UINT, event.args[0].vt());
        CPPUNIT_ASSERT_EQUAL(1u, event.args[0].uintVal());
        // Delivery happens on the thread that called start, which is the test's own.
        CPPUNIT_ASSERT(event.thread == std::this_thread::get_id());

        zcomVariant count;
        CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
        // Three documents less the one sent leaves two, and document 2 moves up to index 0.
        CPPUNIT_ASSERT_EQUAL(2, count.lVal());
        CPPUNIT_ASSERT_EQUAL(2u, getId(getItem(documents.get(), 0).get()));
        CPPUNIT_ASSERT_EQUAL(size_t(1), sink->events.size());

        // The successful send is logged with its outcome, the refused one with just the id and the
        // result.
        const std::vector<std::string> sends = {"Document.send\talpha\tid=1 outcome=success\tS_OK",
                                                "Document.send\talpha\tid=1\tE_FAIL"};
        CPPUNIT_ASSERT_EQUAL(joined(sends), joined(world_->journalLines("Document.send")));
        const std::vector<std::string> events = {"event\talpha\tONDOCUMENTSENDSUCCESS id=1\tdelivered=1"};
        CPPUNIT_ASSERT_EQUAL(joined(events), joined(world_->journalLines("event")));
    }

    // An event is already waiting when a second thread calls in. Those calls must be refused
    // without delivering it, and the owner's next call must still find it.
    void eventsNeverReachAnotherThread() {
        auto app = world_->start();
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        auto document = getItem(documents.get(), 0);
        auto sink = listen(document).sink;
        CAPTURE_ASSERT_HR(S_OK, document->send());

        // Starting from S_OK means a call that never ran would fail the comparisons below.
        HRESULT countResult = S_OK, idResult = S_OK;
        std::string error;
        // Results are carried out by reference and compared after join. A failed CppUnit assertion
        // throws, and an exception that leaves a std::thread function ends the process.
        std::thread other([&] {
            zcomVariant count, id;
            countResult = documents->count(&count);
            idResult = document->id(&id);
            // Error information is kept per thread, so it has to be fetched here; the test's own
            // thread would not see it.
            error = takeErrorText();
        });
        other.join();
        CAPTURE_ASSERT_HR(RPC_E_WRONG_THREAD, countResult);
        CAPTURE_ASSERT_HR(RPC_E_WRONG_THREAD, idResult);
        CPPUNIT_ASSERT_EQUAL(std::string("The capture application is owned by another thread"), error);
        CPPUNIT_ASSERT(sink->events.empty());
        const std::vector<std::string> refused = {"refused\talpha\tDocuments.count\tRPC_E_WRONG_THREAD",
                                                  "refused\talpha\tDocument.id\tRPC_E_WRONG_THREAD"};
        CPPUNIT_ASSERT_EQUAL(joined(refused), joined(world_->journalLines("refused")));

        // The refused calls did not use up the event: this first call from the owner delivers it.
        zcomVariant count;
        CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
        CPPUNIT_ASSERT_EQUAL(size_t(1), sink->events.size());
        CPPUNIT_ASSERT(sink->events[0].thread == std::this_thread::get_id());
    }

    // Sends three documents in a row against two fault rules. The rules apply in file order, one
    // per send, and the third send finds none left and succeeds.
    void faultsChooseTheOutcome() {
        world_->writeFaults("alpha", "SendEvent cancel 1\nSendEvent error 1 Disk full | Try later\n");
        struct Case {
            DISPID event;
            std::vector<std::string> texts;  // arguments after the id, last first
            const char* outcome;
        };
        // The error texts arrive in reverse: "Disk full | Try later" gives "Try later" in args[1]
        // and "Disk full" in args[2], behind the id in args[0].
        const Case cases[] = {{DISPID_zcomDocumentSendCancel, {}, "cancel"},
                              {DISPID_zcomDocumentSendError, {"Try later", "Disk full"}, "error"},
                              {DISPID_zcomDocumentSendSuccess, {}, "success"}};
        auto app = world_->start();
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        uint32_t id = 1;
        for (const Case& c : cases) {
            // Index 0 is right each time, because a sent document leaves the list even when its
            // outcome is cancel or error. The ids seen are therefore 1, 2 and 3.
            auto document = getItem(documents.get(), 0);
            auto sink = listen(document).sink;
            CAPTURE_ASSERT_HR(S_OK, document->send());
            // The count value is not used; the call is there to trigger delivery.
            zcomVariant count;
            CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.outcome, size_t(1), sink->events.size());
            const ReceivedEvent& event = sink->events[0];
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.outcome, c.event, event.id);
            // The extra one is the id, so the error case expects 2 + 1 = 3 arguments.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.outcome, c.texts.size() + 1, event.args.size());
            CPPUNIT_ASSERT_EQUAL(id, event.args[0].uintVal());
            for (size_t i = 0; i < c.texts.size(); ++i) {
                CPPUNIT_ASSERT_EQUAL(c.texts[i], static_cast<std::string>(event.args[i + 1].bstrVal()));
            }
            // The lookup is by prefix, so the result at the end of the line is left open.
            CPPUNIT_ASSERT_EQUAL(
                size_t(1),
                world_->journalLines("Document.send\talpha\tid=" + std::to_string(id) + " outcome=" + c.outcome)
                    .size());
            ++id;
        }
        // Both rules are used up and gone from the file.
        CPPUNIT_ASSERT_EQUAL(std::string(), world_->readFaults("alpha"));
    }

    void failedMoveKeepsTheDocumentPending() {
        // Declared before app so that it is destroyed after it; the application works through this
        // pointer.
        zeltrova_test::FaultInjectionEnv env;
        auto app = world_->start(&env);
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        auto document = getItem(documents.get(), 0);
        // This listener stays advised through both tries, so an event wrongly queued by the failed
        // send would be recorded too.
        auto [sink, cookie] = listen(document, false);
        // Armed after start and the lookups, so that it is the send that meets the failing rename.
        env.failRenameAt(1);
        CAPTURE_ASSERT_HR(E_FAIL, document->send());
        CPPUNIT_ASSERT_EQUAL(std::string("Cannot move document 1 to the outbox"), takeErrorText());
        // Besides showing that all three documents remain, this call gives a queued event its
        // chance to arrive. Only then does an empty sink prove that the failed send raised none.
        zcomVariant count;
        CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
        CPPUNIT_ASSERT_EQUAL(3, count.lVal());
        CPPUNIT_ASSERT(sink->events.empty());
        // The next try goes through.
        CAPTURE_ASSERT_HR(S_OK, document->send());
        CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
        CPPUNIT_ASSERT_EQUAL(size_t(1), sink->events.size());
        CAPTURE_ASSERT_HR(S_OK, zcomUnadvise(document.get(), IID_zcomIDocumentListener, cookie));
    }

    void sinkRegistrationRules() {
        auto app = world_->start();
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        auto document = getItem(documents.get(), 0);
        auto sink = makeSink<zcomIDocumentListener>();
        uint32_t cookie = 0;
        // Only the document's event interface is offered, and only sinks that answer it are taken.
        CAPTURE_ASSERT_HR(CONNECT_E_NOCONNECTION,
                          zcomAdvise(document.get(), sink.get(), IID_zcomIDomainListener, &cookie));
        // RecordingSink answers only the interface it was made for, so the document's connection
        // point cannot get a document listener from this one.
        auto wrongSink = makeSink<zcomIDomainListener>();
        CAPTURE_ASSERT_HR(CONNECT_E_CANNOTCONNECT,
                          zcomAdvise(document.get(), wrongSink.get(), IID_zcomIDocumentListener, &cookie));
        // Documents without a connection point container are not event sources.
        CAPTURE_ASSERT_HR(E_NOINTERFACE, zcomAdvise(documents.get(), sink.get(), IID_zcomIDocumentListener, &cookie));

        // A sink advised on one document object hears about the document through any other object for it.
        CAPTURE_ASSERT_HR(S_OK, zcomAdvise(document.get(), sink.get(), IID_zcomIDocumentListener, &cookie));
        CAPTURE_ASSERT_HR(S_OK, zcomUnadvise(document.get(), IID_zcomIDocumentListener, cookie));
        // A cookie works once; after a successful unadvise it is unknown.
        CAPTURE_ASSERT_HR(CONNECT_E_NOCONNECTION, zcomUnadvise(document.get(), IID_zcomIDocumentListener, cookie));
        auto kept = makeSink<zcomIDocumentListener>();
        // The document object from getItem is a temporary, released at the end of this statement.
        // The registration has to outlive it and fire for a send made through document.
        CAPTURE_ASSERT_HR(
            S_OK, zcomAdvise(getItem(documents.get(), 0).get(), kept.get(), IID_zcomIDocumentListener, &cookie));
        CAPTURE_ASSERT_HR(S_OK, document->send());
        zcomVariant count;
        CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
        CPPUNIT_ASSERT(sink->events.empty());
        CPPUNIT_ASSERT_EQUAL(size_t(1), kept->events.size());
        // The cookie came from the other object and is accepted here, so registrations belong to
        // the document and not to the object used to advise.
        CAPTURE_ASSERT_HR(S_OK, zcomUnadvise(document.get(), IID_zcomIDocumentListener, cookie));
    }

private:
    std::unique_ptr<TestWorld> world_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(CaptureSendTest);
