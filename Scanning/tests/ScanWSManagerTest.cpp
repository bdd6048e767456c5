/*
 * Drives ScanWSManager through configuration, export, progress reporting and destruction, and
 * reads the outcome from strings that fake components, listeners and callbacks record. A test
 * builds a service list, passes its root to configure, then fetches the registered services by
 * index and calls them as the scanner component would. Exports run in the background, one at a
 * time, so tests either wait on the callback or let the manager's destructor finish the queue
 * before they look at the events. Tests that upload a job point TMPDIR at a folder of their own
 * first and remove the variable once the manager is gone.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <thread>

#include "HostileScanService.h"
#include "ScanTestSupport.h"
#include "ScanWSManager.h"
#include "ScanWSService.h"
#include "TempDir.h"
#include "qmdisk.h"

using scan_test::FakeScanComponent;
using scan_test::FakeScanService;
using scan_test::HostileScanService;
using scan_test::RawScanService;
using scan_test::RecordingCallback;
using scan_test::RecordingListener;
using Zeltrova::u8string;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// Turns a list such as {{"One", 81}, {"Two", 82}} into a ScanWebServices root with one Service
// child per pair, in the given order. That order matters because the tests fetch services by
// index.
qmxml::XMLDocPtr servicesDocument(std::initializer_list<std::pair<std::string, int>> services) {
    qmxml::XMLDocPtr doc;
    doc.create("ScanWebServices");
    for (const auto& [caption, port] : services) {
        qmxml::Node s = doc.getRootElement().addChild("Service");
        s.setPropertyString("caption", caption);
        s.setPropertyString("address", "127.0.0.1");
        s.setPropertyNumber("port", port);
    }
    // An element with a different name: configureRegistersServices passes two pairs and expects a
    // count of exactly two, so the manager has to skip this one.
    doc.getRootElement().addChild("Other");
    return doc;
}

// Takes over the reference that getService hands out, so the result stays usable after the manager
// is destroyed. The destruction tests depend on this. The index starts at 0 and follows document
// order.
nsCOMPtr<zmozIScanBatchExport> serviceAt(ScanWSManager& manager, int index) {
    nsCOMPtr<zmozIScanBatchExport> service;
    manager.getService(index, getter_AddRefs(service));
    return service;
}

// A job folder with one document of one file.
std::string makeJob(const TempDir& dir, const std::string& name) {
    const std::string job = dir.file(name);
    // The folder has to exist before the two writes below, as dir.file only supplies a path.
    qmdisk::createDirectories(qmdisk::Env::Default(), job + "/files");
    writeFile(job + "/files/a.tif", "A");
    // The descriptor names the file without its folder, while the file itself lies in the files
    // subfolder.
    writeFile(job + "/doc-1.0.xml",
              "<Document><Files><File name=\"a.tif\" mimeType=\"image/tiff\"/></Files></Document>");
    return job;
}

}  // namespace

// The fixture has no fields and no setUp: each test creates its own component, manager and
// callback. What tests do share is process-wide, namely the TMPDIR variable and
// FakeScanService::shared(). A new test method runs only if it is also listed in the suite block
// below.
class ScanWSManagerTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ScanWSManagerTest);
    CPPUNIT_TEST(configureRegistersServices);
    CPPUNIT_TEST(configureWithoutServicesStillRuns);
    CPPUNIT_TEST(configureFailures);
    CPPUNIT_TEST(secondConfigureReplacesServicesButFails);
    CPPUNIT_TEST(applyConfigurationSavesAndRestarts);
    CPPUNIT_TEST(applyConfigurationWithoutFileChangesNothing);
    CPPUNIT_TEST(exportThroughAServiceReportsProgress);
    CPPUNIT_TEST(destructionWaitsAndCancelsTheQueue);
    CPPUNIT_TEST(confirmExportAsksOnlyForAll);
    CPPUNIT_TEST(progressArithmetic);
    CPPUNIT_TEST(exportWhileStoppedIsCancelled);
    CPPUNIT_TEST(exportRacingTheDestructionIsAnswered);
    CPPUNIT_TEST(destructionWithAStalledServiceEndsAtTheLimit);
    CPPUNIT_TEST(laterExportsDoNotWaitBehindADrippingService);
    CPPUNIT_TEST_SUITE_END();

public:
    void configureRegistersServices() {
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        qmxml::XMLDocPtr doc = servicesDocument({{"One", 81}, {"Two", 82}});
        ScanWSManager manager(qmdisk::Env::Default());
        ZeltrovaException ex;
        // The null argument is the listener, which is optional here, and the empty string is the
        // name of the configuration file. Configuring works without a file name, but
        // applyConfiguration later needs one.
        CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, doc.getRootElement(), "me", "", ex));
        CPPUNIT_ASSERT_EQUAL(2, manager.getServiceCount());
        CPPUNIT_ASSERT_EQUAL(u8string("me"), manager.getName());
        CPPUNIT_ASSERT(component->log == std::vector<std::string>({"register One", "register Two"}));
        CPPUNIT_ASSERT_EQUAL(ScanWSManager::kRunning, manager.getState());
        nsCOMPtr<zmozIScanBatchExport> one = serviceAt(manager, 0);
        nsString caption;
        CPPUNIT_ASSERT_EQUAL(NS_OK, one->GetCaption(caption));
        CPPUNIT_ASSERT(caption == u"One");
        // Asking for the interface the object already has must succeed and yield the same pointer.
        nsCOMPtr<zmozIScanBatchExport> asked = do_QueryInterface<zmozIScanBatchExport>(one.get());
        CPPUNIT_ASSERT(asked.get() == one.get());
        // Starts out non-null on purpose: a failed QueryInterface has to reset the out pointer,
        // and a null start value would hide it if that did not happen.
        void* other = &caption;
        CPPUNIT_ASSERT_EQUAL(NS_NOINTERFACE, one->QueryInterface(NS_GET_IID(zmozIScanComponent), &other));
        CPPUNIT_ASSERT(!other);
    }

    void configureWithoutServicesStillRuns() {
        // False passes an empty node, so there is no list at all; true passes a root element
        // without children. Both count as zero services, and the processor starts anyway.
        for (const bool withRoot : {false, true}) {
            nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
            qmxml::XMLDocPtr doc;
            doc.create("ScanWebServices");
            ScanWSManager manager(qmdisk::Env::Default());
            ZeltrovaException ex;
            CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, withRoot ? doc.getRootElement() : qmxml::Node(),
                                             "me", "", ex));
            CPPUNIT_ASSERT_EQUAL(0, manager.getServiceCount());
            CPPUNIT_ASSERT_EQUAL(ScanWSManager::kRunning, manager.getState());
        }
    }

    // Covers two points of failure. Without a component nothing is taken over, not even the name.
    // With a component that refuses registration, the service is already in the list but the
    // processor is not started.
    void configureFailures() {
        {
            ScanWSManager manager(qmdisk::Env::Default());
            ZeltrovaException ex;
            CPPUNIT_ASSERT(!manager.configure(nullptr, nullptr, qmxml::Node(), "me", "", ex));
            CPPUNIT_ASSERT_EQUAL(std::string("Missing scanner component"), ex.messages().back());
            CPPUNIT_ASSERT(manager.getName().empty());
        }
        {
            nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
            component->refuseRegister = true;
            qmxml::XMLDocPtr doc = servicesDocument({{"One", 81}});
            ScanWSManager manager(qmdisk::Env::Default());
            ZeltrovaException ex;
            CPPUNIT_ASSERT(!manager.configure(component.get(), nullptr, doc.getRootElement(), "me", "", ex));
            // The list is compared whole, so the repeated message is part of the expectation, not
            // just its presence.
            const std::vector<std::string> expected = {"Failed to prepare services", "Failed to prepare services"};
            CPPUNIT_ASSERT(expected == ex.messages());
            CPPUNIT_ASSERT_EQUAL(1, manager.getServiceCount());  // appended before the refusal
            CPPUNIT_ASSERT_EQUAL(ScanWSManager::kStopped, manager.getState());
        }
    }

    // The services are exchanged before the attempt to start the processor, which fails because
    // the first configure left it running. A false result therefore does not mean that nothing
    // changed: "Two" has replaced "One", and the old processor keeps running. applyConfiguration
    // is the way to change services on a running manager.
    void secondConfigureReplacesServicesButFails() {
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        ScanWSManager manager(qmdisk::Env::Default());
        ZeltrovaException ex;
        qmxml::XMLDocPtr first = servicesDocument({{"One", 81}});
        CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, first.getRootElement(), "me", "", ex));
        qmxml::XMLDocPtr second = servicesDocument({{"Two", 82}});
        CPPUNIT_ASSERT(!manager.configure(component.get(), nullptr, second.getRootElement(), "me", "", ex));
        const std::vector<std::string> expected = {"Processor is not stopped", "Failed to start processor"};
        CPPUNIT_ASSERT(expected == ex.messages());
        CPPUNIT_ASSERT(component->log == std::vector<std::string>({"register One", "unregister One", "register Two"}));
        CPPUNIT_ASSERT_EQUAL(ScanWSManager::kRunning, manager.getState());
    }

    void applyConfigurationSavesAndRestarts() {
        TempDir dir;
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        ScanWSManager manager(qmdisk::Env::Default());
        ZeltrovaException ex;
        qmxml::XMLDocPtr doc = servicesDocument({{"One", 81}});
        const std::string file = dir.file("services.xml");
        // Unlike most tests this one names a file, since applyConfiguration writes the new list
        // there before it exchanges the services.
        CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, doc.getRootElement(), "me", file, ex));
        ScanWSConfigHelper helper;
        // The arguments are caption, server, port, path and the flag that comes back below as
        // getUploadOnlyActive. The two entries differ in the flag and in having a path, so a
        // mix-up between them shows.
        helper.add(ScanWSServiceConfig("Two", "h", 82, "/p", true));
        helper.add(ScanWSServiceConfig("Three", "h", 83, "", false));
        CPPUNIT_ASSERT(manager.applyConfiguration(helper, ex));
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT_EQUAL(2, manager.getServiceCount());
        CPPUNIT_ASSERT_EQUAL(ScanWSManager::kRunning, manager.getState());
        // The old service is unregistered before the new ones are registered, and those follow in
        // the order of the helper.
        CPPUNIT_ASSERT(component->log == std::vector<std::string>({"register One", "unregister One", "register Two",
                                                                   "register Three"}));
        qmxml::XMLDocPtr saved;
        CPPUNIT_ASSERT(saved.loadFile(qmdisk::Env::Default(), file));
        CPPUNIT_ASSERT(saved.getRootElement().isName("ScanWebServices"));
        ScanWSConfigHelper back;
        // Reads the file back through the same helper class that wrote it. Each load call appends
        // one entry, so two Service elements give a count of 2.
        for (qmxml::Node s = saved.getRootElement().getChildElement("Service"); s; s = s.getNextElement("Service")) {
            CPPUNIT_ASSERT(back.load(s.get(), ex));
        }
        CPPUNIT_ASSERT_EQUAL(2, back.getCount());
        CPPUNIT_ASSERT(back.getConfig(0)->getUploadOnlyActive());
        CPPUNIT_ASSERT_EQUAL(u8string("Three"), back.getConfig(1)->getCaption());

        // A list that cannot be saved changes nothing.
        helper.add(ScanWSServiceConfig("", "h", 84, "", false));
        // Messages accumulate over calls and the next check compares the whole list, so it has to
        // start empty.
        ex.clear();
        CPPUNIT_ASSERT(!manager.applyConfiguration(helper, ex));
        // The helper now holds three entries, and the one without a caption makes the save fail.
        // The cause comes first, followed by the messages of the enclosing steps. The count below
        // stays at 2 because saving comes before the exchange.
        const std::vector<std::string> expected = {"Service without name", "Failed to save configuration",
                                                   "Failed to save configHelper", "Failed to save configuration"};
        CPPUNIT_ASSERT(expected == ex.messages());
        CPPUNIT_ASSERT_EQUAL(2, manager.getServiceCount());
    }

    // Applies an empty helper to a manager that was configured without a file name. Had the change
    // gone through, the count would be 0, so the remaining 1 shows that the missing name stops it
    // before the services are touched.
    void applyConfigurationWithoutFileChangesNothing() {
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        ScanWSManager manager(qmdisk::Env::Default());
        ZeltrovaException ex;
        qmxml::XMLDocPtr doc = servicesDocument({{"One", 81}});
        CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, doc.getRootElement(), "me", "", ex));
        ScanWSConfigHelper helper;
        CPPUNIT_ASSERT(!manager.applyConfiguration(helper, ex));
        const std::vector<std::string> expected = {"Missing config name", "Failed to save configuration"};
        CPPUNIT_ASSERT(expected == ex.messages());
        CPPUNIT_ASSERT_EQUAL(1, manager.getServiceCount());
        CPPUNIT_ASSERT_EQUAL(ScanWSManager::kRunning, manager.getState());
    }

    void exportThroughAServiceReportsProgress() {
        TempDir dir, temp;
        // The environment belongs to the whole process, so the variable is set before the manager
        // exists and removed after its destruction. The last argument overwrites a value that is
        // already there.
        setenv("TMPDIR", temp.path().c_str(), 1);
        FakeScanService& server = FakeScanService::shared();
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        // The manager receives a plain pointer, so the listener is declared outside the manager's
        // scope and outlives it.
        RecordingListener listener;
        nsCOMPtr<RecordingCallback> callback(new RecordingCallback());
        {
            ScanWSManager manager(qmdisk::Env::Default());
            ZeltrovaException ex;
            qmxml::XMLDocPtr doc = servicesDocument({{"One", server.port()}});
            CPPUNIT_ASSERT(manager.configure(component.get(), &listener, doc.getRootElement(), "me", "", ex));
            const std::string job = makeJob(dir, "job");
            CPPUNIT_ASSERT_EQUAL(NS_OK, serviceAt(manager, 0)->Export(NS_ConvertUTF8toUTF16(job), callback.get()));
            // Export returns once the job is queued; the result arrives later through the
            // callback. Without this wait the end of the scope could come first.
            CPPUNIT_ASSERT(callback->waitFor(1));
            CPPUNIT_ASSERT_EQUAL("done:" + job, callback->events()[0]);
        }
        unsetenv("TMPDIR");
        // Read after the manager is gone, so no further call can arrive and the last entry really
        // is the end of the export.
        const auto calls = listener.calls();
        CPPUNIT_ASSERT_EQUAL(std::string("begin Plorvex-Service 0/100"), calls.front());
        CPPUNIT_ASSERT_EQUAL(std::string("end Plorvex-Service"), calls.back());
        // The updates in between are not pinned down; this one value only has to occur somewhere
        // among them.
        CPPUNIT_ASSERT(std::find(calls.begin(), calls.end(), "update 97/100") != calls.end());
        // The component keeps the service, which answers no more once its manager is gone.
        nsCOMPtr<zmozIScanBatchExport> orphan = component->registered.at(0);
        CPPUNIT_ASSERT(NS_FAILED(orphan->Export(u"/nowhere", callback.get())));
    }

    void destructionWaitsAndCancelsTheQueue() {
        TempDir dir, temp;
        setenv("TMPDIR", temp.path().c_str(), 1);
        FakeScanService& server = FakeScanService::shared();
        // Keeps the first export unfinished inside the server until release, so that the next two
        // are certain to be still waiting when the destruction starts.
        server.hold();
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        nsCOMPtr<RecordingCallback> callback(new RecordingCallback());
        // Held by pointer so that another thread can destroy the manager while this one watches
        // the callback.
        auto manager = std::make_unique<ScanWSManager>(qmdisk::Env::Default());
        ZeltrovaException ex;
        qmxml::XMLDocPtr doc = servicesDocument({{"One", server.port()}});
        CPPUNIT_ASSERT(manager->configure(component.get(), nullptr, doc.getRootElement(), "me", "", ex));
        nsCOMPtr<zmozIScanBatchExport> service = serviceAt(*manager, 0);
        const std::string first = makeJob(dir, "first"), second = makeJob(dir, "second"), third = makeJob(dir, "third");
        service->Export(NS_ConvertUTF8toUTF16(first), callback.get());
        // Wait until the first export is inside the server, then queue two more behind it.
        while (!qmdisk::fileExists(qmdisk::Env::Default(), first + "/lock"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        service->Export(NS_ConvertUTF8toUTF16(second), callback.get());
        service->Export(NS_ConvertUTF8toUTF16(third), callback.get());
        // The destructor blocks until the running export ends, and that export ends only after
        // release below. Destroying the manager on this thread would never get there.
        std::thread destroyer([&] { manager.reset(); });
        // Gives the destructor time to report something too early. If the other thread starts late
        // the check still passes, so the delay cannot cause a false failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        CPPUNIT_ASSERT(callback->events().empty());  // the running item is waited for
        server.release();
        destroyer.join();
        unsetenv("TMPDIR");
        // The running export completes normally. The two behind it are cancelled in the order they
        // were queued, each with its own event.
        const std::vector<std::string> expected = {"done:" + first, "cancelled:" + second, "cancelled:" + third};
        CPPUNIT_ASSERT(expected == callback->events());
    }

    // Exporting a selection is confirmed without a question; exporting everything needs a yes. In
    // the last row the stored answer is yes but no requestor is offered, so nobody can be asked
    // and the result is a refusal with 0 questions.
    void confirmExportAsksOnlyForAll() {
        const struct {
            bool offerRequestor;
            int32_t answer;
            bool confirmed;
            size_t questions;
        } cases[] = {{true, zmozIApplication::kAnswerYes, true, 1},
                     {true, zmozIApplication::kAnswerNo, false, 1},
                     {true, zmozIApplication::kAnswerCancel, false, 1},
                     {false, zmozIApplication::kAnswerYes, false, 0}};
        for (const auto& c : cases) {
            nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
            component->offerRequestor = c.offerRequestor;
            component->answer = c.answer;
            ScanWSManager manager(qmdisk::Env::Default());
            ZeltrovaException ex;
            qmxml::XMLDocPtr doc = servicesDocument({{"One", 81}});
            CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, doc.getRootElement(), "me", "", ex));
            nsCOMPtr<zmozIScanBatchExport> service = serviceAt(manager, 0);
            bool confirmed = false;
            CPPUNIT_ASSERT_EQUAL(NS_OK, service->ConfirmExport(false, &confirmed));
            CPPUNIT_ASSERT(confirmed);
            CPPUNIT_ASSERT(component->questions.empty());
            // The variable still holds true from the call before, so the rows that expect false
            // also prove that a refusal writes its result.
            CPPUNIT_ASSERT_EQUAL(NS_OK, service->ConfirmExport(true, &confirmed));
            CPPUNIT_ASSERT_EQUAL(c.confirmed, confirmed);
            CPPUNIT_ASSERT_EQUAL(c.questions, component->questions.size());
            if (c.questions) {
                CPPUNIT_ASSERT_EQUAL(std::string("3 Do you realy want to send all documents to the server ?"),
                                     component->questions[0]);
            }
        }
    }

    void progressArithmetic() {
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        RecordingListener listener;
        ScanWSManager manager(qmdisk::Env::Default());
        ZeltrovaException ex;
        // An empty node is enough, because the test calls reportProgress directly and needs only
        // the listener, not a service.
        CPPUNIT_ASSERT(manager.configure(component.get(), &listener, qmxml::Node(), "me", "", ex));
        manager.reportProgress(40, 100);
        manager.reportProgress(100, 100);  // one item done: it counts as 100 steps, the next starts at 0
        manager.reportProgress(5, 100);
        // A finished item raises both the base and the total by 100: first 0 + 40 of 100, then 100
        // of 100 + 100, then 100 + 5 of 200. The total already grows with the call that completes
        // the item.
        const std::vector<std::string> expected = {"update 40/100", "update 100/200", "update 105/200"};
        CPPUNIT_ASSERT(expected == listener.calls());
    }

    // A refused registration leaves the processor stopped with a service that the component may still call.
    void exportWhileStoppedIsCancelled() {
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        component->refuseRegister = true;
        qmxml::XMLDocPtr doc = servicesDocument({{"One", 81}});
        nsCOMPtr<RecordingCallback> callback(new RecordingCallback());
        {
            ScanWSManager manager(qmdisk::Env::Default());
            ZeltrovaException ex;
            CPPUNIT_ASSERT(!manager.configure(component.get(), nullptr, doc.getRootElement(), "me", "", ex));
            CPPUNIT_ASSERT_EQUAL(ScanWSManager::kStopped, manager.getState());
            // The service is reachable because it was added to the list before the refusal. The
            // caller learns of the failure twice, by the return code and by a cancelled event.
            CPPUNIT_ASSERT(NS_FAILED(serviceAt(manager, 0)->Export(u"/job", callback.get())));
            CPPUNIT_ASSERT(callback->events() == std::vector<std::string>({"cancelled:/job"}));
        }
        // Counted again after the destruction: the destructor must not answer the same export a
        // second time.
        CPPUNIT_ASSERT_EQUAL(size_t(1), callback->events().size());
    }

    // Exports keep arriving from another thread while the manager goes: each one is answered exactly once.
    void exportRacingTheDestructionIsAnswered() {
        TempDir dir;
        // Repeated so that the destruction meets the calling thread at varying moments, before,
        // during or after an Export call.
        for (int round = 0; round < 60; ++round) {
            nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
            nsCOMPtr<RecordingCallback> callback(new RecordingCallback());
            auto manager = std::make_unique<ScanWSManager>(qmdisk::Env::Default());
            ZeltrovaException ex;
            qmxml::XMLDocPtr doc = servicesDocument({{"One", 81}});
            CPPUNIT_ASSERT(manager->configure(component.get(), nullptr, doc.getRootElement(), "me", "", ex));
            nsCOMPtr<zmozIScanBatchExport> service = serviceAt(*manager, 0);
            const nsString missing = NS_ConvertUTF8toUTF16(dir.file("missing"));  // fails at once, no network
            std::atomic<size_t> calls{0};
            // Exports until a call is refused, which happens once the manager stops taking work.
            // The upper bound ends the thread even if no refusal ever comes. The refused call is
            // counted too, because it also owes the callback an answer.
            std::thread caller([&] {
                for (size_t n = 0; n < 100000; ++n) {
                    const nsresult rc = service->Export(missing, callback.get());
                    ++calls;
                    if (NS_FAILED(rc)) break;
                }
            });
            while (calls == 0) std::this_thread::yield();
            manager.reset();
            caller.join();
            // Both threads are done here, so the numbers are final. A lost answer would make the
            // event count smaller, a doubled one larger.
            CPPUNIT_ASSERT_EQUAL(calls.load(), callback->events().size());
        }
    }

    // An upload to a server that stops reading cannot finish by itself. The time limit has to end
    // it, or the destructor, which waits for the running export, would hang.
    void destructionWithAStalledServiceEndsAtTheLimit() {
        TempDir dir, temp;
        setenv("TMPDIR", temp.path().c_str(), 1);
        RawScanService server;
        server.faultAt(0, RawScanService::Fault::StopReading);
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        nsCOMPtr<RecordingCallback> callback(new RecordingCallback());
        const std::string job = makeJob(dir, "job");
        // 12 << 20 is 12,582,912 bytes, meant to be more than the socket buffers take in, so that
        // sending really blocks once the server stops reading.
        std::string big(12 << 20, '\0');
        uint32_t x = 1;
        // A linear congruential generator with a fixed start gives the same bytes on every run.
        // The product wraps at 32 bits and the top byte is used: the first state is 1103527590,
        // which gives 65. Such bytes hardly compress, so the upload stays large.
        for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        writeFile(job + "/files/a.tif", big);
        {
            ScanWSManager manager(qmdisk::Env::Default());
            manager.setTimeLimit(std::chrono::seconds(1));
            ZeltrovaException ex;
            qmxml::XMLDocPtr doc = servicesDocument({{"One", server.port()}});
            CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, doc.getRootElement(), "me", "", ex));
            CPPUNIT_ASSERT_EQUAL(NS_OK, serviceAt(manager, 0)->Export(NS_ConvertUTF8toUTF16(job), callback.get()));
            // The scope must not end before the upload is stuck. An export still waiting in the
            // queue would be reported as cancelled, and the time limit would go untested.
            CPPUNIT_ASSERT(server.waitUntilStalled());
        }
        // Asked before release, which ends the stall. The value is checked only after the cleanup,
        // because a failed assertion throws and would skip the lines that follow.
        const bool outlasted = server.stallOutlasted();
        server.release();
        unsetenv("TMPDIR");
        CPPUNIT_ASSERT(!outlasted);
        CPPUNIT_ASSERT(callback->events() == std::vector<std::string>({"failed:" + job}));
    }

    // One export at a time: a service that drips its answer without end fails its export at the answer's
    // deadline (1 s here; the read limit is far longer), and the export queued behind it runs.
    void laterExportsDoNotWaitBehindADrippingService() {
        TempDir dir, temp;
        setenv("TMPDIR", temp.path().c_str(), 1);
        HostileScanService hostile(HostileScanService::Answer::DrippedSuccess);
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        nsCOMPtr<RecordingCallback> callback(new RecordingCallback());
        const std::string first = makeJob(dir, "first"), second = makeJob(dir, "second");
        bool bothEnded;
        {
            ScanWSManager manager(qmdisk::Env::Default());
            // Two separate limits: one for a single wait, which bytes that keep arriving do not
            // exhaust, and one for the whole answer. Only the second can end an answer that drips
            // on, so it is the short one here.
            manager.setTimeLimit(std::chrono::seconds(30));
            manager.setAnswerDeadline(std::chrono::seconds(1));
            ZeltrovaException ex;
            // Both services belong to one manager and so share its queue: index 0 is the dripping
            // one, index 1 the one that answers properly.
            qmxml::XMLDocPtr doc =
                servicesDocument({{"Hostile", hostile.port()}, {"Good", FakeScanService::shared().port()}});
            CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, doc.getRootElement(), "me", "", ex));
            CPPUNIT_ASSERT_EQUAL(NS_OK, serviceAt(manager, 0)->Export(NS_ConvertUTF8toUTF16(first), callback.get()));
            CPPUNIT_ASSERT_EQUAL(NS_OK, serviceAt(manager, 1)->Export(NS_ConvertUTF8toUTF16(second), callback.get()));
            // Waits inside the scope, since destroying the manager earlier would cancel the second
            // export instead of letting it run.
            bothEnded = callback->waitFor(2);
        }
        const bool outlasted = hostile.outlasted();
        unsetenv("TMPDIR");
        CPPUNIT_ASSERT(bothEnded);
        CPPUNIT_ASSERT(!outlasted);
        CPPUNIT_ASSERT(callback->events() == std::vector<std::string>({"failed:" + first, "done:" + second}));
        // The reason must name the service, its address and the deadline that ran out. It is
        // searched for within the detail text, which may hold more around it.
        const std::string reason = "The scan web service \"Hostile\" at 127.0.0.1:" + std::to_string(hostile.port()) +
                                   " did not answer within 1 s of the request";
        CPPUNIT_ASSERT_MESSAGE(callback->detail(), callback->detail().find(reason) != std::string::npos);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ScanWSManagerTest);
