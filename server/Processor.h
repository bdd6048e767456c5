// The document server's worker: one thread that attaches to the capture application, owns every automation
// object, checks the configured domains at a fixed interval and runs the work that other threads hand to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "CondThreadMutex.h"
#include "Domain.h"
#include "EarthTime.h"
#include "Referenced.h"
#include "ThreadMutex.h"
#include "Workers.h"
#include "ZeltrovaException.h"
#include "qmxml.h"
#include "zcomCapture.h"

namespace ZeltrovaServer {

class DomainListener;

// Application states.
enum ApplicationState { kAppNotInitialized = 0, kAppFailedToInitialize = 1, kAppRunning = 2, kAppFailed = 3 };
const char* applicationStateText(int state);

class Processor : public Domain_Progress {
public:
    // Work run on the Processor's thread, with its lock held. It must not wait for the Processor (executeSync,
    // executeSyncWithin, stop): that wait would be for the very thread it holds.
    class WorkRequest {
    public:
        virtual ~WorkRequest() = default;
        virtual void execute() = 0;
    };

    // Starts or attaches to the capture application on the calling thread; S_OK with the application, which is
    // then asked for zcomIApplication.
    using ApplicationFactory = std::function<HRESULT(ReferencedPtr<zcomIApplication>& application)>;

    static constexpr unsigned kDefaultCheckIntervalMs = 5000;
    static constexpr unsigned kStopLimitMs = 60000;
    // The program's exit code when the thread has not ended within kStopLimitMs of a stop.
    static constexpr int kStopOverdueExitCode = 3;

    // checkIntervalMs: the time from the end of one check of the domains to the next, whatever work comes in
    // between. factory: how the application is reached (default: by its ProgID).
    // env: the file steps of the domains read into it.
    explicit Processor(unsigned checkIntervalMs = kDefaultCheckIntervalMs,
                       ApplicationFactory factory = ApplicationFactory(),
                       qmdisk::Env* env = qmdisk::Env::Default());
    // Stops a running thread (see stop).
    virtual ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // True while the thread runs and no work waits; when work waits, the check goes on right after it has run.
    bool canContinue() override;
    // Runs request on the Processor's thread and waits for it. False, at once or as soon as that is known, when it
    // cannot run: the application is not running, or the Processor is not running or stops. Not owned.
    virtual bool executeSync(WorkRequest& request);
    enum class SyncResult { kRan, kNotRun, kTimedOut };
    // Like executeSync, but gives up when the request has not begun within limitMs: kTimedOut, and it never runs
    // (a request that has begun is waited for).
    SyncResult executeSyncWithin(WorkRequest& request, unsigned limitMs);

    // Creates a domain for every Domain child with a name, user and password; logFolder ends in "/", backupRoot
    // may be empty (no backups).
    void readDomains(const qmxml::Node& domainsElement, const Zeltrova::u8string& logFolder,
                     const Zeltrova::u8string& backupRoot);
    // Starts the thread. When it cannot start, the application state becomes kAppFailedToInitialize with the
    // reason, and the Processor stays unstarted.
    void start();
    // Asks the thread to stop and waits for its end. When it has not ended within kStopLimitMs, the program ends
    // with kStopOverdueExitCode and a line in the system log: the thread is never left running. Needs no lock that
    // the thread may hold.
    void stop();
    // For tests: the stop's limit, and what runs in place of ending the program when the thread outlasts it
    // (empty: the program ends); should that return, the stop goes on waiting for the thread.
    void setStopLimit(unsigned limitMs, std::function<void()> overdue) {
        stopLimitMs_ = limitMs;
        overdue_ = std::move(overdue);
    }
    // Queues a show/hide of the main window of the domain at index; nothing for an index that names no domain.
    void queueChangeVisibility(int index);
    // Requests waiting in the queue.
    size_t queuedRequests();

    // Readers for the web and console threads. An index that names no domain gives the value noted.
    int domainCount() const;
    int domainIndex(const Zeltrova::u8string& name) const;  // the domain count when none has the name
    Zeltrova::u8string domainName(int index) const;         // ""
    Domain* domain(int index) const;                        // null
    int domainState(int index) const;                       // 1
    int lastDocumentStatus(int index) const;                // 0
    int sendStatus(int index) const;                        // 0
    int32_t pendingDocuments(int index) const;              // -1
    int32_t processedDocuments(int index) const;            // -1
    int32_t pageCount(int index) const;                     // 0
    int32_t lastProcessingTime(int index) const;            // -1
    int32_t totalProcessingTime(int index) const;           // -1
    int32_t documentId(int index) const;                    // -1
    qmbase::EarthTime timeOpened(int index) const;          // default time
    qmbase::EarthTime timeProcessed(int index) const;       // default time
    ZeltrovaException domainLastError(int index) const;     // empty
    // The domain's values in one read; false for an index that names no domain.
    bool domainValues(int index, DocumentValues& values) const;
    int applicationState();
    ZeltrovaException applicationLastError();

private:
    class SyncRequest;

    void run();
    bool attachApplication(ZeltrovaException& ex);
    void setApplicationState(int state, const ZeltrovaException& record);
    // Releases every waiting synchronous request without running it (under the lock).
    void cancelSyncRequests();
    void runQueue();
    void checkDomains();

    const unsigned checkIntervalMs_;
    ApplicationFactory factory_;
    qmdisk::Env* env_;
    unsigned stopLimitMs_ = kStopLimitMs;
    std::function<void()> overdue_;

    std::list<std::unique_ptr<WorkRequest>> queue_;
    // The vector is fixed while the thread runs; other threads read it under the shared lock, and the thread
    // takes it whole only to delete the domains at its end.
    mutable std::shared_mutex domainsMutex_;
    std::vector<std::unique_ptr<Domain>> domains_;
    ReferencedPtr<DomainListener> domainListener_;
    std::mutex endMutex_;  // guards ended_
    std::condition_variable endChanged_;
    bool ended_ = false;  // the thread has run to its end
    qmbase::ThreadMutex lock_;
    qmbase::CondThreadMutex wakeUp_{&lock_};
    ReferencedPtr<zcomIApplication> application_;
    std::atomic<int> threadState_{0};  // 0 not started, 1 running, 2 stop requested, 3 stopped
    bool handedOver_ = false;  // a document loop stopped for queued work and is to go on after it
    int applicationState_ = kAppNotInitialized;
    ZeltrovaException lastError_;
    qmbase::Workers thread_{1};  // runs run(); last, so that it goes first
};

// Shows the main window of a domain when it is hidden and hides it when it is shown.
class Processor_ChangeVisibility : public Processor::WorkRequest {
public:
    explicit Processor_ChangeVisibility(Domain* domain) : domain_(domain) {}
    void execute() override;

private:
    Domain* domain_;
};

}  // namespace ZeltrovaServer
