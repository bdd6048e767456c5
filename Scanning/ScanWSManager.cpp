/*
 * Queues the services' export requests and runs them one after another on a single thread. A
 * request enters through enqueue, which signals gate; processorThread takes it off the queue and
 * runs it with the lock released, and its progress comes back through reportProgress. One
 * recursive lock, borrowed from link, guards the queue, the state and the list of services.
 * configure has to come first; applyConfiguration later swaps the services while the processor is
 * stopped.
 */
#include "ScanWSManager.h"

#include <chrono>
#include <thread>

#include "ScanWSService.h"
#include "ZeltrovaL18N.h"
#include "nsIInterfaceRequestor.h"

namespace {
const char* const kProgressTitle = "Plorvex-Service";
// Asks the user through the component's application; true only for a yes.
bool askSendAll(zmozIScanComponent* scanComponent);
}  // namespace

// Members are initialised in the order the header declares them: link has to stand before mutex,
// which refers to its lock, and mutex before gate, which takes its address.
ScanWSManager::ScanWSManager(qmdisk::Env* fileEnv)
    : env(fileEnv), link(std::make_shared<ScanWSQueueLink>(this)), mutex(link->lock()) {}

ScanWSManager::~ScanWSManager() {
    qmbase::ThreadMutexGuard guard(mutex);
    // The component may still hold the services: cut them off, under the lock that enqueue takes and before
    // anything stops, so that no request is inside enqueue now and none arrives between the stop and the end.
    link->cut();
    if (state == kRunning) {
        // Stopping fails only when the processor is not running, and it is: there is no reason to keep.
        ZeltrovaException unused;
        stopProcessor(guard, unused);
    }
    services.clear();
    guard.release();
    component.reset();
    // Nothing is queued while the processor is stopped; should anything be left, it is still answered.
    while (!queue.empty()) {
        queue.front().cancel();
        queue.pop_front();
    }
}

int ScanWSManager::getState() {
    qmbase::ThreadMutexGuard guard(mutex);
    return state;
}

void ScanWSManager::setTimeLimit(std::chrono::seconds limit) {
    qmbase::ThreadMutexGuard guard(mutex);
    timeLimit = limit;
}

void ScanWSManager::setAnswerDeadline(std::chrono::seconds deadline) {
    qmbase::ThreadMutexGuard guard(mutex);
    answerDeadline = deadline;
}

Zeltrova::u8string ScanWSManager::getName() { return name; }

int ScanWSManager::getServiceCount() {
    qmbase::ThreadMutexGuard guard(mutex);
    return static_cast<int>(services.size());
}

nsresult ScanWSManager::getService(int index, zmozIScanBatchExport** service) {
    qmbase::ThreadMutexGuard guard(mutex);
    if (services.empty() || index < 0 || index >= static_cast<int>(services.size()) || !service) {
        return NS_ERROR_FAILURE;
    }
    ScanWSService* found = services[static_cast<size_t>(index)].get();
    found->AddRef();
    *service = found;
    return NS_OK;
}

bool ScanWSManager::configure(zmozIScanComponent* scanComponent, ZeltrovaProgressListener* progressListener,
                              qmxml::Node root, const Zeltrova::u8string& configName,
                              const Zeltrova::u8string& configFile, ZeltrovaException& ex) {
    if (!scanComponent) {
        ZEX_ADD(ex, "Missing scanner component");
        return false;
    }
    qmbase::ThreadMutexGuard guard(mutex);
    name = configName;
    listener = progressListener;
    component = scanComponent;
    configPath = configFile;
    if (root) {
        if (!root.isName("ScanWebServices")) {
            ZEX_ADD(ex, "Wrong node name, expected ScanWebServices, found: " + root.getName());
            return false;
        }
        // The whole list is read before prepareServices touches anything, so an unreadable entry
        // leaves the registered services as they were.
        ScanWSConfigHelper helper;
        for (qmxml::Node child = root.getChildElement(); child; child = child.getNextElement()) {
            if (!child.isName("Service")) continue;
            if (!helper.load(child.get(), ex)) {
                ZEX_ADD(ex, "Failed to read service");
                return false;
            }
        }
        if (!prepareServices(helper, ex)) {
            ZEX_ADD(ex, "Failed to prepare services");
            return false;
        }
    }
    if (!startProcessor(ex)) {
        ZEX_ADD(ex, "Failed to start processor");
        return false;
    }
    return true;
}

bool ScanWSManager::prepareServices(ScanWSConfigHelper& helper, ZeltrovaException& ex) {
    // A service leaves the list only after the component has unregistered it, so a failure here
    // keeps it and those behind it in services.
    while (!services.empty()) {
        if (NS_FAILED(component->UnregisterBatchExport(services.front().get()))) {
            ZEX_ADD(ex, "Failed to prepare services");
            return false;
        }
        services.erase(services.begin());
    }
    for (int i = 0; i < helper.getCount(); ++i) {
        const ScanWSServiceConfig* config = helper.getConfig(i);
        if (!config) {
            ZEX_ADD(ex, "Failed to get config");
            return false;
        }
        services.emplace_back(new ScanWSService(link, *config));
        if (NS_FAILED(component->RegisterBatchExport(services.back().get()))) {
            ZEX_ADD(ex, "Failed to prepare services");
            return false;
        }
    }
    return true;
}

bool ScanWSManager::startProcessor(ZeltrovaException& ex) {
    if (state != kStopped) {
        ZEX_ADD(ex, "Processor is not stopped");
        return false;
    }
    // Set before the start because processorThread ends as soon as it finds another state; a
    // failed start takes it back.
    state = kRunning;
    if (std::string reason; !processor.start([this] { processorThread(); }, reason)) {
        state = kStopped;
        ZEX_ADD(ex, "Cannot start the processor thread: " + reason);
        return false;
    }
    return true;
}

bool ScanWSManager::stopProcessor(qmbase::ThreadMutexGuard& guard, ZeltrovaException& ex) {
    if (state != kRunning) {
        ZEX_ADD(ex, "Processor is not started");
        return false;
    }
    state = kStopping;
    gate.signal();
    // The thread needs the lock to set kStopped, so it is given up between looks, one every 100
    // ms. As the lock is recursive, the caller must hold it just once, or the release would not
    // let the thread in. Meanwhile the state is kStopping, so enqueue refuses new requests.
    while (state != kStopped) {
        guard.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        guard.acquire();
    }
    // The thread has set the state and given up the lock: it needs nothing more from this object.
    processor.wait();
    return true;
}

void ScanWSManager::processorThread() {
    qmbase::ThreadMutexGuard guard(mutex);
    for (;;) {
        // The wait gives up the lock, or enqueue could never get in to signal. One wake drains the
        // whole queue, so signals that fall together lose no request.
        gate.wait();
        if (state != kRunning) break;
        bool started = false;
        while (!queue.empty()) {
            if (!started) {
                notifyStart();
                started = true;
            }
            {
                // The item is copied and taken off before the lock goes, so enqueue can add to the
                // queue during the run, and queue.size() in reportProgress counts only the waiting
                // requests.
                ScanWSItem item(queue.front());
                queue.pop_front();
                guard.release();
                item.run();
                guard.acquire();
            }
            // A stop waits for the running item but not for those behind it, which are cancelled
            // below.
            if (state != kRunning) break;
        }
        if (started) notifyEnd();
        if (state != kRunning) break;
    }
    while (!queue.empty()) {
        ScanWSItem item(queue.front());
        item.cancel();
        queue.pop_front();
    }
    // Comes last: stopProcessor goes on once it sees this, and by then the leftover requests must
    // have been answered.
    state = kStopped;
}

void ScanWSManager::notifyStart() {
    doneCount = 0;
    if (listener) listener->beginProgress(kProgressTitle, "", 0, 100);
}

void ScanWSManager::notifyEnd() {
    if (listener) listener->endProgress(kProgressTitle);
}

void ScanWSManager::reportProgress(uint32_t value, uint32_t total) {
    qmbase::ThreadMutexGuard guard(mutex);
    if (value == total) {
        ++doneCount;
        value = 0;
    }
    // Each item takes up 100 units: with one done, two waiting and the running one at 40, position
    // is 140 and range is (1 + 2 + 1) * 100 = 400. The range grows as requests are queued, so the
    // share shown can fall.
    const uint32_t position = doneCount * 100 + value;
    const uint32_t range = (doneCount + static_cast<uint32_t>(queue.size()) + 1) * 100;
    if (listener) listener->updateProgress(kProgressTitle, "", position, range);
}

bool ScanWSManager::enqueue(ScanWSService* service, const Zeltrova::u8string& jobPath,
                            zmozIScanExportCallback* callback) {
    qmbase::ThreadMutexGuard guard(mutex);
    // A stopped processor drains nothing: a request queued now would never be answered.
    if (state != kRunning) return false;
    // The lock is held, so the processor cannot take the item before its limits are set; the item
    // keeps them when the manager's change later.
    queue.emplace_back(this, jobPath, service, callback, env);
    queue.back().setTimeLimit(timeLimit);
    queue.back().setAnswerDeadline(answerDeadline);
    gate.signal();
    return true;
}

bool ScanWSManager::applyConfiguration(ScanWSConfigHelper& helper, ZeltrovaException& ex) {
    qmbase::ThreadMutexGuard guard(mutex);
    // Saving comes first, so a failed save leaves the processor and the services untouched. The
    // stop cancels waiting requests, and a failure after it leaves the processor stopped; the
    // state test below then lets a repeated call carry on from there.
    if (!saveConfiguration(helper, ex)) {
        ZEX_ADD(ex, "Failed to save configuration");
        return false;
    }
    if (state == kRunning && !stopProcessor(guard, ex)) {
        ZEX_ADD(ex, "Failed to stop");
        return false;
    }
    if (!prepareServices(helper, ex)) {
        ZEX_ADD(ex, "Failed to prepare services");
        return false;
    }
    if (!startProcessor(ex)) {
        ZEX_ADD(ex, "Failed to start processor");
        return false;
    }
    return true;
}

bool ScanWSManager::saveConfiguration(ScanWSConfigHelper& helper, ZeltrovaException& ex) {
    // This also keeps applyConfiguration from reaching prepareServices without a component: the
    // path is set only in configure, which refuses a null one.
    if (configPath.empty()) {
        ZEX_ADD(ex, "Missing config name");
        return false;
    }
    qmxml::XMLDocPtr doc;
    if (!doc.create("ScanWebServices")) {
        ZEX_ADD(ex, "Failed to save configHelper");
        return false;
    }
    if (!helper.save(doc.getRootElement().get(), ex)) {
        ZEX_ADD(ex, "Failed to save configHelper");
        return false;
    }
    if (!doc.saveFile(env, configPath, true, ex)) {
        ZEX_ADD(ex, "Failed to save configuration");
        return false;
    }
    return true;
}

bool ScanWSManager::confirmSendAll() { return sendAllQuestion()(); }

std::function<bool()> ScanWSManager::sendAllQuestion() {
    nsCOMPtr<zmozIScanComponent> scanComponent;
    {
        qmbase::ThreadMutexGuard guard(mutex);
        scanComponent = component;
    }
    // The function holds its own counted reference to the component, so it needs neither the
    // manager nor its lock when it is called.
    return [scanComponent] { return askSendAll(scanComponent.get()); };
}

namespace {

// The requestor yields both the application, which shows the box, and the domain, whose owner is
// passed to it. A step that fails on the way counts as not agreed.
bool askSendAll(zmozIScanComponent* scanComponent) {
    const nsString question =
        NS_ConvertUTF8toUTF16(ZeltrovaL18N::localize("Do you realy want to send all documents to the server ?"));
    if (!scanComponent) return false;
    nsCOMPtr<nsIInterfaceRequestor> requestor;
    if (NS_FAILED(scanComponent->QueryInterface(NS_GET_IID(nsIInterfaceRequestor),
                                                reinterpret_cast<void**>(getter_AddRefs(requestor))))) {
        return false;
    }
    nsCOMPtr<zmozIDomain> domain;
    if (NS_FAILED(requestor->GetInterface(NS_GET_IID(zmozIDomain), reinterpret_cast<void**>(getter_AddRefs(domain))))) {
        return false;
    }
    nsCOMPtr<nsISupports> owner;
    if (NS_FAILED(domain->GetOwner(getter_AddRefs(owner)))) return false;
    nsCOMPtr<zmozIApplication> application;
    if (NS_FAILED(requestor->GetInterface(NS_GET_IID(zmozIApplication),
                                          reinterpret_cast<void**>(getter_AddRefs(application))))) {
        return false;
    }
    // Starts as cancel, so a MessageBox that fails without writing an answer does not pass for a
    // yes; No and Cancel both give false.
    int32_t answer = zmozIApplication::kAnswerCancel;
    application->MessageBox(owner.get(), zmozIApplication::kStyleYesNoCancel, question, nsString(), &answer);
    return answer == zmozIApplication::kAnswerYes;
}

}  // namespace
