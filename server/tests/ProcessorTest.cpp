// The Processor: domains from the configuration, the worker thread's checks and requests, the application
// state, and the readers that other threads use.
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <map>
#include <thread>

#include "ProgramRun.h"
#include "ServerRequests.h"
#include "ServerTestSupport.h"
#include "WebPages.h"
#include "qmdisk.h"
#include "zcomFactory.h"

using namespace server_test;
using ZeltrovaServer::Processor;

namespace {

constexpr unsigned kInterval = 10;  // ms between the checks in these tests

const TestPage kPdf{"scan.pdf", "application/pdf"};

// Fails without assigning the reference, so a Processor built with it never gets an application.
// That is enough for tests that look only at the configuration or at the request queue.
HRESULT noApplication(ReferencedPtr<zcomIApplication>&) { return REGDB_E_CLASSNOTREG; }

// An object that claims to be the application but answers only for IUnknown and IDispatch.
class DeafApplication : public zcomIApplication {
public:
    virtual ~DeafApplication() = default;
    // Clears the out pointer first, so a refused query leaves null behind and not whatever the
    // caller's variable held before.
    HRESULT queryInterface(const zcomIID& iid, void** out) override {
        *out = nullptr;
        // The identifier of zcomIApplication is not accepted here, so a query for it gets
        // E_NOINTERFACE although the class derives from that interface. The second case of
        // failedAttachRunsNothing depends on this refusal.
        if (!(iid == IID_IUnknown) && !(iid == IID_IDispatch)) return E_NOINTERFACE;
        *out = static_cast<zcomIDispatch*>(this);
        // By the COM rule the caller receives a reference of its own and releases it later, so it
        // is counted before the pointer is handed out.
        addRef();
        return S_OK;
    }
    HRESULT getTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT getTypeInfo(uint32_t, zcomIUnknown**) override { return E_NOTIMPL; }
    HRESULT getIDsOfNames(const Zeltrova::u8string*, uint32_t, DISPID*) override { return E_NOTIMPL; }
    HRESULT invoke(DISPID, const zcomDispParams&, zcomVariant*) override { return E_NOTIMPL; }
    HRESULT domains(zcomIDispatch**) override { return E_NOTIMPL; }
};

// Reports success with an object in place, so the attach gets past the creation and fails only
// when it queries for the application's interface.
HRESULT deafApplication(ReferencedPtr<zcomIApplication>& application) {
    application = new qmbase::ReferencedImpl<DeafApplication>();
    return S_OK;
}

// A request that counts its runs.
struct CountingRequest : Processor::WorkRequest {
    void execute() override { ++runs; }
    // Atomic because execute runs on the Processor's thread while the test reads the count from
    // another one.
    std::atomic<int> runs{0};
};

}  // namespace

// The checks and requests run on the Processor's thread and the test on its own, so a test awaits
// an effect with waitFor before it compares values that the other thread changes. Domains are
// addressed by their index in the configuration text, starting at 0.
class ProcessorTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ProcessorTest);
    CPPUNIT_TEST(domainsNeedNameUserAndPassword);
    CPPUNIT_TEST(readersOfAnIndexWithoutDomain);
    CPPUNIT_TEST(withoutDomainsTheApplicationRuns);
    CPPUNIT_TEST(documentsAreProcessedByTheChecks);
    CPPUNIT_TEST(checksRunWhileRequestsKeepComing);
    CPPUNIT_TEST(loopThatHandedOverResumesAfterTheRequests);
    CPPUNIT_TEST(arrivalsWhileRunningAreProcessedOnceInIdOrder);
    CPPUNIT_TEST(failedAttachRunsNothing);
    CPPUNIT_TEST(failingCheckStopsAllProcessing);
    CPPUNIT_TEST(preparationFailureLeavesTheApplicationRunning);
    CPPUNIT_TEST(requestsRunOnTheWorkerThread);
    CPPUNIT_TEST(queuedWorkStopsTheDocumentLoop);
    CPPUNIT_TEST(stopOutlastedByTheThreadNeverLeavesItRunning);
    CPPUNIT_TEST(stopOutlastedEndsTheProgramWithALogLine);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override { world_ = std::make_unique<TestWorld>(); }
    // The Processor goes first, so that it and its application are finished before the world they
    // work on is dropped.
    void tearDown() override {
        processor_.reset();
        world_.reset();
    }

    // Feeds eight elements to the configuration reader of a Processor that is never started. Each
    // rejected element breaks one rule: no password, an empty user, no name, a foreign element
    // name, or a name that would lead out of its folder.
    void domainsNeedNameUserAndPassword() {
        Processor processor(qmdisk::Env::Default(), kInterval, noApplication);
        readDomains(processor, R"(<Domains>
            <Domain name="a" user="u" password="p"/>
            <Domain name="b" user="u"/>
            <Domain name="c" user="" password="p"/>
            <Domain user="u" password="p"/>
            <Other name="d" user="u" password="p"/>
            <Domain name="../e" user="u" password="p"/>
            <Domain name="f" user="u" password="p"/>
            <Domain name="a" user="v" password="q"/>
          </Domains>)",
                    scratch_.path(), scratch_.file("backup"));
        // The first, seventh and eighth elements remain. The rejected ones leave no gap in the
        // numbering, so "f" gets index 1.
        CPPUNIT_ASSERT_EQUAL(3, processor.domainCount());
        CPPUNIT_ASSERT_EQUAL(std::string("a"), static_cast<std::string>(processor.domainName(0)));
        CPPUNIT_ASSERT_EQUAL(std::string("f"), static_cast<std::string>(processor.domainName(1)));
        // A repeated name is a domain of its own that the name never finds.
        CPPUNIT_ASSERT_EQUAL(std::string("a"), static_cast<std::string>(processor.domainName(2)));
        CPPUNIT_ASSERT_EQUAL(0, processor.domainIndex("a"));
        // A name that is not found answers the number of domains, here 3, which is one past the
        // last valid index. A caller must compare with domainCount and not with -1.
        CPPUNIT_ASSERT_EQUAL(3, processor.domainIndex("b"));
        // The backup folder is the backup root with the domain's name appended, so each accepted
        // name must be usable as a folder name.
        CPPUNIT_ASSERT_EQUAL(scratch_.file("backup/f"), static_cast<std::string>(processor.domain(1)->backupFolder()));
        // Without a backup root no domain backs up.
        Processor plain(qmdisk::Env::Default(), kInterval, noApplication);
        readDomains(plain, R"(<Domains><Domain name="a" user="u" password="p"/></Domains>)", scratch_.path());
        CPPUNIT_ASSERT(plain.domain(0)->backupFolder().empty());
    }

    // With one domain only index 0 is valid, so -1 and 1 are the nearest indexes on either side.
    // The readers must answer a fixed value for them and not touch the list.
    void readersOfAnIndexWithoutDomain() {
        Processor processor(qmdisk::Env::Default(), kInterval, noApplication);
        readDomains(processor, R"(<Domains><Domain name="a" user="u" password="p"/></Domains>)", scratch_.path());
        for (int index : {-1, 1}) {
            CPPUNIT_ASSERT_EQUAL(std::string(), static_cast<std::string>(processor.domainName(index)));
            CPPUNIT_ASSERT(!processor.domain(index));
            CPPUNIT_ASSERT_EQUAL(1, processor.domainState(index));
            CPPUNIT_ASSERT_EQUAL(0, processor.lastDocumentStatus(index));
            CPPUNIT_ASSERT_EQUAL(0, processor.sendStatus(index));
            // The counters answer -1 here because 0 is a genuine answer: the existing domain below
            // reports 0 pending documents.
            CPPUNIT_ASSERT_EQUAL(-1, processor.pendingDocuments(index));
            CPPUNIT_ASSERT_EQUAL(-1, processor.processedDocuments(index));
            CPPUNIT_ASSERT_EQUAL(0, processor.pageCount(index));
            CPPUNIT_ASSERT_EQUAL(-1, processor.lastProcessingTime(index));
            CPPUNIT_ASSERT_EQUAL(-1, processor.totalProcessingTime(index));
            CPPUNIT_ASSERT_EQUAL(-1, processor.documentId(index));
            CPPUNIT_ASSERT(!processor.timeOpened(index).isSet());
            CPPUNIT_ASSERT(processor.domainLastError(index).empty());
        }
        // A domain that exists answers its own values.
        CPPUNIT_ASSERT_EQUAL(0, processor.domainState(0));
        CPPUNIT_ASSERT_EQUAL(0, processor.pendingDocuments(0));
        // The opening time is set although the Processor was never started, so reading the
        // configuration is enough to set it.
        CPPUNIT_ASSERT(processor.timeOpened(0).isSet());
    }

    // An empty list of domains is no error: start itself asserts that the application reaches the
    // running state. After the stop canContinue must answer false, even though no request is
    // queued.
    void withoutDomainsTheApplicationRuns() {
        start("<Domains/>");
        CPPUNIT_ASSERT_EQUAL(0, processor_->domainCount());
        CPPUNIT_ASSERT(processor_->applicationLastError().empty());
        processor_->stop();
        CPPUNIT_ASSERT(!processor_->canContinue());
    }

    void documentsAreProcessedByTheChecks() {
        world_->addDomain("alpha");
        world_->addDomain("beta");
        world_->addDocument("alpha", "1", {}, {kPdf});
        world_->addDocument("beta", "1", {}, {kPdf});
        world_->addDocument("beta", "2", {}, {kPdf});
        start(R"(<Domains><Domain name="alpha" user="scan" password="pw"/>
                          <Domain name="beta" user="scan" password="pw"/></Domains>)");
        // The values are read one after another while the worker thread goes on changing them, so
        // the wait lasts until all of them hold in the same pass.
        CPPUNIT_ASSERT(waitFor([&] {
            return processor_->processedDocuments(0) == 1 && processor_->processedDocuments(1) == 2 &&
                   processor_->sendStatus(1) == ZeltrovaServer::kSendSuccess;
        }));
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kConnected), processor_->domainState(0));
        CPPUNIT_ASSERT_EQUAL(2, processor_->documentId(1));
        processor_->stop();
        // Stopping closed the domains: they are disconnected and gone.
        CPPUNIT_ASSERT_EQUAL(0, processor_->domainCount());
        // The Processor has no domain left to ask, so the disconnect is read from the domain.xml
        // that the application keeps in the world folder.
        CPPUNIT_ASSERT(zeltrova_test::readFile(world_->path("domains/alpha/domain.xml")).find(R"(status="0")") !=
                       std::string::npos);
    }

    // Documents keep arriving while the domain works off the ones it has: written in place (the folder first,
    // document.xml last) or built under a "." name and renamed into place. Each is sent once, lowest id first.
    void arrivalsWhileRunningAreProcessedOnceInIdOrder() {
        // Documents 1 to 5 exist before the start, and 6 to 60 are added while the Processor is
        // already checking every 10 ms.
        constexpr int kFirst = 5, kAll = 60;
        world_->addDomain("alpha");
        for (int id = 1; id <= kFirst; ++id) world_->addDocument("alpha", std::to_string(id), {}, {kPdf});
        start(R"(<Domains><Domain name="alpha" user="scan" password="pw"/></Domains>)");
        qmdisk::Env* env = qmdisk::Env::Default();
        for (int id = kFirst + 1; id <= kAll; ++id) {
            const std::string name = std::to_string(id);
            // Even ids take the rename route and odd ids are written in place, so the two ways of
            // arriving alternate. Document 6, for example, is built as ".6" and becomes visible as
            // "6" in one step, while 7 grows under its final name.
            if (id % 2 == 0) {
                world_->addDocument("alpha", "." + name, {}, {kPdf});
                CPPUNIT_ASSERT(env->renameFile(world_->path("domains/alpha/inbox/." + name),
                                               world_->path("domains/alpha/inbox/" + name)));
            } else {
                world_->addDocument("alpha", name, {}, {kPdf});
            }
        }
        CPPUNIT_ASSERT(waitFor([&] { return processor_->processedDocuments(0) == kAll; }));
        processor_->stop();
        std::vector<std::string> sent;
        // The journal lists the sends in the order they happened. Comparing it line by line
        // therefore shows a document sent twice, left out or sent out of order, which the counter
        // alone would not.
        for (const std::string& line : world_->journalLines("Document.send\talpha\t")) sent.push_back(line);
        std::vector<std::string> expected;
        for (int id = 1; id <= kAll; ++id) {
            expected.push_back("Document.send\talpha\tid=" + std::to_string(id) + " outcome=success\tS_OK");
        }
        CPPUNIT_ASSERT_EQUAL(capture_test::joined(expected), capture_test::joined(sent));
        std::vector<std::string> outbox;
        CPPUNIT_ASSERT(env->getChildren(world_->path("domains/alpha/outbox"), outbox));
        // One outbox entry for each of the 60 documents shows that they were also moved on after
        // sending, with no extra entries left beside them.
        CPPUNIT_ASSERT_EQUAL(size_t(kAll), outbox.size());
    }

    void checksRunWhileRequestsKeepComing() {
        world_->addDomain("alpha");
        for (const char* id : {"1", "2", "3"}) world_->addDocument("alpha", id, {}, {kPdf});
        // Requests follow each other far more often than the checks are due, so the Processor is never idle for a
        // whole interval; the checks must still come.
        constexpr unsigned kLongInterval = 200;
        processor_ = std::make_unique<Processor>(qmdisk::Env::Default(), kLongInterval, worldFactory(world_->root()));
        readDomains(*processor_, R"(<Domains><Domain name="alpha" user="scan" password="pw"/></Domains>)",
                    scratch_.path());
        processor_->start();
        CPPUNIT_ASSERT(waitFor([&] { return processor_->applicationState() == ZeltrovaServer::kAppRunning; }));
        // Taken before the first check is due, 200 ms after the start at this interval. The second
        // number is still 0 and turns to 1 in the line awaited below, which shows that a check has
        // run.
        CPPUNIT_ASSERT_EQUAL(std::string("1 0 0 0"), ZeltrovaServer::nagiosDomainLine(*processor_, "name=alpha"));

        std::atomic<bool> done{false};
        std::atomic<int> served{0};
        std::thread requester([&] {
            // The count bounds the loop, so the thread ends even if the flag is never seen.
            for (int i = 0; i < 1000000 && !done; ++i) {
                CountingRequest request;
                // The request lives on this thread's stack, so executeSync may return only when
                // the Processor has finished with it. After a true answer its run count is final
                // and can be added.
                if (processor_->executeSync(request)) served += request.runs;
            }
        });
        // The outcome is kept and asserted later. A failing assertion throws, and destroying a
        // std::thread that has not been joined ends the whole program, so the requester must be
        // stopped and joined first.
        const bool followed = waitFor([&] {
            return processor_->processedDocuments(0) == 3 &&
                   ZeltrovaServer::nagiosDomainLine(*processor_, "name=alpha") == "1 1 0 0";
        });
        done = true;
        requester.join();
        CPPUNIT_ASSERT_MESSAGE(ZeltrovaServer::nagiosDomainLine(*processor_, "name=alpha"), followed);
        // Without this the test could pass with no request served, and the checks would have had
        // nothing to compete with.
        CPPUNIT_ASSERT(served > 0);
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/outbox/3/document.xml")));
    }

    void loopThatHandedOverResumesAfterTheRequests() {
        world_->addDomain("alpha");
        constexpr int kDocuments = 8;
        for (int id = 1; id <= kDocuments; ++id) world_->addDocument("alpha", std::to_string(id), {}, {kPdf});
        // An interval of 300 ms is long compared with a request. If the loop waited for the next
        // check after handing over, many requests would fit between two documents and the limit
        // below would be exceeded.
        processor_ = std::make_unique<Processor>(qmdisk::Env::Default(), 300, worldFactory(world_->root()));
        readDomains(*processor_, R"(<Domains><Domain name="alpha" user="scan" password="pw"/></Domains>)",
                    scratch_.path());
        processor_->start();
        CPPUNIT_ASSERT(waitFor([&] { return processor_->applicationState() == ZeltrovaServer::kAppRunning; }));

        // Each request notes, on the Processor's thread, how many documents were processed when it ran.
        struct NotingRequest : Processor::WorkRequest {
            explicit NotingRequest(Processor& p, std::vector<int>& seen) : processor(p), seen(seen) {}
            void execute() override { seen.push_back(processor.processedDocuments(0)); }
            Processor& processor;
            std::vector<int>& seen;
        };
        // Needs no lock: execute appends on the Processor's thread while the requester waits in
        // executeSync, and the test reads the list only after joining the requester.
        std::vector<int> seen;
        std::atomic<bool> done{false};
        std::thread requester([&] {
            for (int i = 0; i < 1000000 && !done; ++i) {
                NotingRequest request(*processor_, seen);
                processor_->executeSync(request);
            }
        });
        const bool processed = waitFor([&] { return processor_->processedDocuments(0) == kDocuments; });
        done = true;
        requester.join();
        CPPUNIT_ASSERT(processed);
        // The loop hands over after every document while requests wait, and goes on as soon as they have run: a
        // request or two between two documents, not a whole interval of them.
        std::map<int, int> between;
        for (int count : seen) {
            // Requests before the first document and after the last are not limited, so the counts
            // 0 and 8 are left out. A list of 0, 0, 1, 2, 2, 8 gives one request after document 1
            // and two after document 2, which is still allowed.
            if (count > 0 && count < kDocuments) ++between[count];
        }
        for (const auto& [count, requests] : between) {
            CPPUNIT_ASSERT_MESSAGE(std::to_string(requests) + " requests after document " + std::to_string(count),
                                   requests <= 2);
        }
    }

    // Goes through the two ways an attach can fail: no object is created, or the object created
    // lacks the needed interface. Either must end in the same state with exactly one message that
    // names the step.
    void failedAttachRunsNothing() {
        const struct {
            Processor::ApplicationFactory factory;
            const char* message;
        } cases[] = {
            {noApplication, "Failed to create Quennmark.Zeltrova"},
            {deafApplication, "Failed to query zcomIApplication"},
        };
        for (const auto& c : cases) {
            // The new Processor is built before the assignment destroys the one of the previous
            // case, so for a moment both exist. They share the log folder but no application.
            processor_ = std::make_unique<Processor>(qmdisk::Env::Default(), kInterval, c.factory);
            readDomains(*processor_, R"(<Domains><Domain name="alpha" user="scan" password="pw"/></Domains>)",
                        scratch_.path());
            processor_->start();
            CPPUNIT_ASSERT(
                waitFor([&] { return processor_->applicationState() != ZeltrovaServer::kAppNotInitialized; }));
            CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kAppFailedToInitialize), processor_->applicationState());
            const auto messages = processor_->applicationLastError().messages();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.message, size_t(1), messages.size());
            CPPUNIT_ASSERT_EQUAL(std::string(c.message), messages.front());
            // A waiting request is refused at once; a queued one stays queued and never runs.
            CountingRequest request;
            CPPUNIT_ASSERT(!processor_->executeSync(request));
            processor_->queueChangeVisibility(0);
            processor_->queueChangeVisibility(1);  // no such domain: nothing queued
            // Only the request for index 0 counts. It can be counted without a race because a
            // Processor without an application takes nothing from its queue.
            CPPUNIT_ASSERT_EQUAL(size_t(1), processor_->queuedRequests());
            CPPUNIT_ASSERT_EQUAL(0, request.runs.load());
            // The request still queued is enough to make this false. Without one, a Processor
            // whose attach failed answers true, as queuedWorkStopsTheDocumentLoop shows.
            CPPUNIT_ASSERT(!processor_->canContinue());
        }
    }

    // Only alpha has a fault, while beta is healthy and has a document waiting. The failure of one
    // domain's check must still stop the work for both.
    void failingCheckStopsAllProcessing() {
        world_->addDomain("alpha");
        world_->addDomain("beta");
        world_->writeFaults("alpha", "Domain.status E_FAIL *");
        world_->addDocument("beta", "1", {}, {kPdf});
        // The last argument is false because the first check may already have failed when start
        // looks at the state, so it could be either running or failed by then.
        start(R"(<Domains><Domain name="alpha" user="scan" password="pw"/>
                          <Domain name="beta" user="scan" password="pw"/></Domains>)",
              false);
        CPPUNIT_ASSERT(waitFor([&] { return processor_->applicationState() == ZeltrovaServer::kAppFailed; }));
        const auto messages = processor_->applicationLastError().messages();
        CPPUNIT_ASSERT(!messages.empty());
        // The messages form a chain, and the last one names the step that failed in the check.
        CPPUNIT_ASSERT_EQUAL(std::string("Failed to get status"), messages.back());
        // Nothing runs any more.
        ZeltrovaServer::ZeltrovaServerModule_GetDocumentInfo request(processor_->domain(1), 1);
        CPPUNIT_ASSERT(!processor_->executeSync(request));
        CPPUNIT_ASSERT(request.failed);
        // The document is still in the inbox, so beta was not processed after alpha's failure, nor
        // before it in the same round.
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/beta/inbox/1/document.xml")));
    }

    // In the world alpha is already connected as "clerk" while the configuration asks for "scan",
    // and "ghost" does not exist at all. Such problems belong to the domain: they show in its
    // state and leave the application running without an error.
    void preparationFailureLeavesTheApplicationRunning() {
        world_->addDomain("alpha", R"(user="clerk" password="pw" status="2" connectedUser="clerk")");
        start(R"(<Domains><Domain name="alpha" user="scan" password="pw"/>
                          <Domain name="ghost" user="scan" password="pw"/></Domains>)");
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kInactive), processor_->domainState(0));
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kNotExists), processor_->domainState(1));
        CPPUNIT_ASSERT(processor_->applicationLastError().empty());
    }

    void requestsRunOnTheWorkerThread() {
        world_->addDomain("alpha");
        world_->addDocument("alpha", "3", {{"Customer", "Miller"}}, {});
        start(R"(<Domains><Domain name="alpha" user="scan" password="pw"/></Domains>)");
        // The request calls the application, which only its owning thread may do.
        ZeltrovaServer::ZeltrovaServerModule_GetDocumentInfo info(processor_->domain(0), 3);
        CPPUNIT_ASSERT(processor_->executeSync(info));
        CPPUNIT_ASSERT(!info.failed);
        CPPUNIT_ASSERT((info.info == ZeltrovaServer::DocumentInfo{{"Customer", "Miller"}}));

        // There is no document 4. The true answer of executeSync says only that the request ran,
        // and whether it succeeded stands in the request's own failed and error.
        ZeltrovaServer::ZeltrovaServerModule_DeleteDocument missing(processor_->domain(0), 4);
        CPPUNIT_ASSERT(processor_->executeSync(missing));
        CPPUNIT_ASSERT(missing.failed);
        CPPUNIT_ASSERT_EQUAL(std::string("Failed to remove document"), missing.error.messages().front());

        // Several threads at once.
        std::vector<std::thread> threads;
        std::atomic<int> ran{0};
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                CountingRequest request;
                // The threads only count, and the assertion follows after the join, because an
                // assertion's exception thrown inside a std::thread would end the program.
                if (processor_->executeSync(request) && request.runs == 1) ++ran;
            });
        }
        for (std::thread& t : threads) t.join();
        CPPUNIT_ASSERT_EQUAL(4, ran.load());

        // The show/hide request turns the main window on and off.
        processor_->queueChangeVisibility(0);
        // Queuing does not wait for the request to run, unlike executeSync, so the effect is
        // awaited in the file that the application writes.
        CPPUNIT_ASSERT(waitFor([&] {
            return zeltrova_test::readFile(world_->path("domains/alpha/domain.xml")).find(R"(visible="1")") !=
                   std::string::npos;
        }));
        processor_->stop();
        CountingRequest late;
        // After the stop no thread is left to run a request, so it must be refused at once and not
        // block its caller forever.
        CPPUNIT_ASSERT(!processor_->executeSync(late));
    }

    // The failing factory matters here: with a running application the worker could take the
    // request from the queue before the last assertion looks. This way the queued request stays,
    // and it alone turns canContinue from true to false.
    void queuedWorkStopsTheDocumentLoop() {
        Processor processor(qmdisk::Env::Default(), kInterval, noApplication);
        CPPUNIT_ASSERT(!processor.canContinue());  // not started
        readDomains(processor, R"(<Domains><Domain name="a" user="u" password="p"/></Domains>)", scratch_.path());
        processor.start();
        CPPUNIT_ASSERT(waitFor([&] { return processor.applicationState() != ZeltrovaServer::kAppNotInitialized; }));
        CPPUNIT_ASSERT(processor.canContinue());
        processor.queueChangeVisibility(0);
        CPPUNIT_ASSERT(!processor.canContinue());
    }

    // A domain check that does not end within the stop's limit: the overdue action runs (by default it ends the
    // program), and the Processor is not destroyed while its thread still runs.
    void stopOutlastedByTheThreadNeverLeavesItRunning() {
        world_->addDomain("alpha");
        // Declared before the Processor, so it outlives the application that calls through it on
        // the Processor's thread.
        GateEnv env(world_->root());
        const std::string root = world_->root();
        std::atomic<int> overdue{0};
        // Both start at -1, which neither can become, so a result that was never taken cannot pass
        // for a real one.
        int overdueAtStop = -1, domainsAtStop = -1;
        {
            // The Processor itself gets the default Env and only the application gets the gate, so
            // just the application's file access is held.
            Processor processor(qmdisk::Env::Default(), kInterval,
                                [&env, root](ReferencedPtr<zcomIApplication>& application) {
                                    return zcomCreateCaptureSimulation(root, &env, application.getAssigmentAddress());
                                });
            processor.setStopLimit(50, [&] {
                ++overdue;
                env.open();  // the check ends after all, later than the limit
            });
            readDomains(processor, R"(<Domains><Domain name="alpha" user="scan" password="pw"/></Domains>)",
                        scratch_.path());
            processor.start();
            CPPUNIT_ASSERT(waitFor([&] { return processor.domainState(0) == ZeltrovaServer::kConnected; }));
            // The order matters: a gate closed before the domain is connected would hold the
            // preparation and not a check. The stop comes only after waitHeld has confirmed that
            // the thread is stuck, so the 50 ms limit is sure to be exceeded.
            env.close();
            CPPUNIT_ASSERT(env.waitHeld());
            processor.stop();
            overdueAtStop = overdue;
            domainsAtStop = processor.domainCount();  // 0 once the thread has run to its end
        }
        // Had the thread been left running, it would go on here with the Processor gone.
        env.open();
        CPPUNIT_ASSERT_EQUAL(1, overdueAtStop);
        CPPUNIT_ASSERT_EQUAL(0, domainsAtStop);
    }

    // The stop's own action when the thread outlasts the limit: the program ends there, and says why.
    void stopOutlastedEndsTheProgramWithALogLine() {
        zeltrova_test::TempDir dir;
        const zeltrova_test::ProgramRun run =
            zeltrova_test::runProgram(dir, {PROCESSOR_STOP_PROBE_PROGRAM, "100"}, {{"TMPDIR", dir.path()}});
        CPPUNIT_ASSERT_EQUAL_MESSAGE(run.err, Processor::kStopOverdueExitCode, run.exitCode);
        CPPUNIT_ASSERT_MESSAGE(run.err,
                               run.err.find("The Processor did not stop within 100 ms; the program ends") !=
                                   std::string::npos);
    }

private:
    // Starts a Processor on the world with the domains of xml and waits until it has prepared them; when
    // expectRunning, the application must then be running.
    void start(const std::string& xml, bool expectRunning = true) {
        processor_ = std::make_unique<Processor>(qmdisk::Env::Default(), kInterval, worldFactory(world_->root()));
        readDomains(*processor_, xml, scratch_.path());
        processor_->start();
        CPPUNIT_ASSERT(waitFor([&] { return processor_->applicationState() != ZeltrovaServer::kAppNotInitialized; }));
        if (expectRunning) CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kAppRunning), processor_->applicationState());
    }

    // Members are destroyed in reverse order, so the Processor, declared last, goes before the
    // scratch folder that holds its logs.
    std::unique_ptr<TestWorld> world_;
    zeltrova_test::TempDir scratch_;
    std::unique_ptr<Processor> processor_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(ProcessorTest);
