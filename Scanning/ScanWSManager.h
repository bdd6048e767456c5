// Joins the capture client's scan component to the configured scan web services: one export service per web
// service, and a processor thread that runs the queued export requests one at a time.
//
// Threads: the progress listener and each request's export callback are called on the processor thread (a request
// that never ran may learn that it was cancelled on the thread that destroys the manager). Neither may stop the
// processor: no applyConfiguration and no destroying the manager, which wait for the very thread they hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "CondThreadMutex.h"
#include "ScanWSExportQueue.h"
#include "ScanWSItem.h"
#include "ScanWSItemHost.h"
#include "ScanWSServiceConfig.h"
#include "ThreadMutex.h"
#include "Workers.h"
#include "qmxml.h"
#include "zmozScan.h"

class ScanWSService;

class ScanWSManager : public ScanWSItemHost, public ScanWSExportQueue {
public:
    ScanWSManager();
    // Cuts the services off first, then stops the processor (waiting for a running item, whose requests are
    // bounded by the time limit and the answer deadline) and drops the services; items that did not run learn
    // that they were cancelled.
    virtual ~ScanWSManager();
    ScanWSManager(const ScanWSManager&) = delete;
    ScanWSManager& operator=(const ScanWSManager&) = delete;

    // Progress of the running item (value of total); called on the processor thread.
    void reportProgress(uint32_t value, uint32_t total) override;
    // The name given at configuration; the user text of the export commands.
    Zeltrova::u8string getName() override;
    virtual int getServiceCount();
    // The service at index with a reference added; NS_ERROR_FAILURE (out untouched) when there is none.
    virtual nsresult getService(int index, zmozIScanBatchExport** service);
    // Takes the component (required), the listener (may be null), the "ScanWebServices" element (may be null:
    // no services are prepared), the name and the file for changed lists; registers one service per "Service"
    // child and starts the processor. False with entries in ex.
    virtual bool configure(zmozIScanComponent* component, ZeltrovaProgressListener* listener, qmxml::Node root,
                           const Zeltrova::u8string& name, const Zeltrova::u8string& configPath,
                           ZeltrovaException& ex);
    // Saves helper's list to the config file, then stops the processor, re-registers the services and starts
    // it again. False with entries in ex.
    virtual bool applyConfiguration(ScanWSConfigHelper& helper, ZeltrovaException& ex);
    // Queues the export of jobPath through service; callback learns how it ended. False, with the callback
    // untold, while the processor does not run.
    bool enqueue(ScanWSService* service, const Zeltrova::u8string& jobPath,
                 zmozIScanExportCallback* callback) override;
    // Asks the user whether all documents shall be sent; true only for a yes.
    virtual bool confirmSendAll();
    std::function<bool()> sendAllQuestion() override;

    // Processor states.
    static constexpr int kRunning = 0;
    static constexpr int kStopping = 1;
    static constexpr int kStopped = 2;
    int getState();
    // The longest wait for a service in one request of the items queued from now on.
    void setTimeLimit(std::chrono::seconds limit);
    // The longest time from the end of a request's sending to the end of its answer, for the items queued from
    // now on (0, the default: ten times the time limit).
    void setAnswerDeadline(std::chrono::seconds deadline);

private:
    bool prepareServices(ScanWSConfigHelper& helper, ZeltrovaException& ex);
    bool startProcessor(ZeltrovaException& ex);
    // Asks the processor to stop and waits, with guard released meanwhile, until it has.
    bool stopProcessor(qmbase::ThreadMutexGuard& guard, ZeltrovaException& ex);
    bool saveConfiguration(ScanWSConfigHelper& helper, ZeltrovaException& ex);
    void processorThread();
    void notifyStart();
    void notifyEnd();

    // Shared with the services; its lock is the manager's lock.
    const std::shared_ptr<ScanWSQueueLink> link;
    int state = kStopped;
    std::deque<ScanWSItem> queue;
    qmbase::ThreadMutex& mutex;
    qmbase::CondThreadMutex gate{&mutex, false};
    Zeltrova::u8string configPath;
    ZeltrovaProgressListener* listener = nullptr;
    uint32_t doneCount = 0;
    std::vector<nsCOMPtr<ScanWSService>> services;
    nsCOMPtr<zmozIScanComponent> component;
    Zeltrova::u8string name;
    std::chrono::seconds timeLimit{120};
    std::chrono::seconds answerDeadline{0};
    qmbase::Workers processor{1};  // runs processorThread from startProcessor to stopProcessor
};
