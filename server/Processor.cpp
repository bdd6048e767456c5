/*
 * Runs the automation work on one thread and gives other threads locked access to its results.
 * start launches run, which attaches to the application, prepares the domains and then alternates
 * between queued requests and domain checks until stop. The thread holds lock_ except while it
 * waits or is inside a domain's check; domainsMutex_ separately guards the list of domains, so
 * that readers need not wait for lock_. readDomains has to come before start, because the loop
 * walks the list without taking domainsMutex_.
 */
#include "Processor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Automation.h"
#include "Listeners.h"
#include "Logs.h"
#include "qmdisk.h"
#include "zcomFactory.h"

namespace ZeltrovaServer {

namespace {

// The automation server by its ProgID: the running object, else a new instance; as IDispatch.
HRESULT createByProgId(ReferencedPtr<zcomIDispatch>& dispatch) {
    zcomCLSID clsid;
    HRESULT hr = zcomCLSIDFromProgID(kZeltrovaCaptureProgId, &clsid);
    if (FAILED(hr)) return hr;
    ReferencedPtr<zcomIUnknown> unknown;
    // A running object comes back as IUnknown and still has to be asked for IDispatch; a new
    // instance is requested as IDispatch directly.
    if (zcomGetActiveObject(clsid, unknown.getAssigmentAddress()) == S_OK && unknown) {
        hr = zcomQueryInterface(unknown.get(), dispatch);
    } else {
        void* raw = nullptr;
        hr = zcomCreateInstance(clsid, IID_IDispatch, &raw);
        if (hr == S_OK && raw) *dispatch.getAssigmentAddress() = static_cast<zcomIDispatch*>(raw);
    }
    // S_OK without an object, or a success code other than S_OK, becomes E_FAIL, so a result of
    // S_OK means that dispatch is set.
    if (hr != S_OK || !dispatch) return FAILED(hr) ? hr : E_FAIL;
    return S_OK;
}

}  // namespace

// Runs another request for a waiting caller and then lets it go; or lets it go without running it.
class Processor::SyncRequest : public Processor::WorkRequest {
public:
    enum { kQueued, kRunning, kAbandoned };
    // Shared by the waiting caller and the queued request, because either may be finished first: a
    // caller that times out leaves while its request is still queued.
    struct Waiter {
        qmbase::ThreadMutex mutex;
        qmbase::CondThreadMutex done{&mutex};
        // Leaves kQueued once at most, by compare-and-exchange, to kRunning from the thread or to
        // kAbandoned from the caller. Whichever side comes second sees the exchange fail, so a
        // request cannot be both run and given up.
        std::atomic<int> state{kQueued};
        // Set before the signal and left false by cancel, which is how the woken caller tells a
        // finished request from a released one.
        bool ran = false;
    };

    SyncRequest(WorkRequest& request, std::shared_ptr<Waiter> waiter) : request_(request), waiter_(std::move(waiter)) {}
    void execute() override {
        // A caller that gave up has left: its request may be gone.
        int queued = kQueued;
        if (!waiter_->state.compare_exchange_strong(queued, kRunning)) return;
        request_.execute();
        waiter_->ran = true;
        waiter_->done.signal();
    }
    void cancel() { waiter_->done.signal(); }

private:
    WorkRequest& request_;
    std::shared_ptr<Waiter> waiter_;
};

const char* applicationStateText(int state) {
    switch (state) {
        case kAppNotInitialized: return "Not initialized";
        case kAppFailedToInitialize: return "Failed to initialize";
        case kAppRunning: return "Running";
        case kAppFailed: return "Failed";
        default: return "Unknown";
    }
}

Processor::Processor(qmdisk::Env* env, unsigned checkIntervalMs, ApplicationFactory factory)
    : checkIntervalMs_(checkIntervalMs), factory_(std::move(factory)), env_(env) {}

// The thread works on the members, so it must have ended before they are destroyed.
Processor::~Processor() { stop(); }

void Processor::readDomains(const qmxml::Node& domainsElement, const Zeltrova::u8string& logFolder,
                            const Zeltrova::u8string& backupRoot) {
    qmbase::ThreadMutexGuard guard(lock_);
    // lock_ is taken before domainsMutex_, here as in run and queueChangeVisibility. The opposite
    // order in one place could deadlock.
    std::unique_lock<std::shared_mutex> domainsLock(domainsMutex_);
    for (qmxml::Node child = domainsElement.getChildElement("Domain"); child; child = child.getNextElement("Domain")) {
        Zeltrova::u8string name, user, password;
        // An entry with a missing or empty name, user or password is passed over without a log
        // line.
        if (!child.getPropertyString("name", name) || name.empty() || !child.getPropertyString("user", user) ||
            user.empty() || !child.getPropertyString("password", password) || password.empty()) {
            continue;
        }
        // The name becomes part of file names (daily log, backups): it must be one plain path component.
        if (!qmdisk::isPlainLeafName(name)) {
            ZSYSLOG(1, "Domain skipped, its name is not a plain file name: " + name);
            continue;
        }
        Zeltrova::u8string backupFolder;
        // With the root "/backup" and a domain "A" the folder becomes "/backup/A"; with an empty
        // root it stays empty.
        if (!backupRoot.empty()) {
            backupFolder = backupRoot;
            qmdisk::addLastSlash(backupFolder);
            backupFolder += name;
        }
        domains_.push_back(std::make_unique<Domain>(name, user, password, logFolder, backupFolder, this, env_));
    }
}

void Processor::start() {
    qmbase::ThreadMutexGuard guard(lock_);
    // A Processor runs once: after a stop the state is 3 and start does nothing. Only a failed
    // start puts it back to 0, so that it can be tried again.
    if (threadState_ != 0) return;
    // Set before the thread exists, because run enters its loop only if it finds 1. The new thread
    // waits for lock_ until start returns.
    threadState_ = 1;
    std::string reason;
    if (thread_.start([this] { run(); }, reason)) return;
    threadState_ = 0;
    ZeltrovaException ex;
    ZEX_ADD(ex, "Cannot start the Processor's thread: " + reason);
    setApplicationState(kAppFailedToInitialize, ex);
}

void Processor::stop() {
    // Without the lock: a thread stuck in a call to the application may hold it.
    int running = 1;
    // Only state 1 becomes 2, so a repeated stop sends no second signal but still waits for the
    // end below.
    if (threadState_.compare_exchange_strong(running, 2)) wakeUp_.signal();
    // Without a started thread ended_ would stay false and the wait would run to its limit.
    if (threadState_ == 0) return;
    bool ended;
    {
        std::unique_lock<std::mutex> lock(endMutex_);
        // The condition is tested before waiting too, so a thread that has already ended costs no
        // time.
        ended = endChanged_.wait_for(lock, std::chrono::milliseconds(stopLimitMs_), [this] { return ended_; });
    }
    // A thread left running would go on using this Processor once it is destroyed: rather end the program.
    if (!ended) {
        if (overdue_) {
            overdue_();
        } else {
            ZSYSLOG(1, "The Processor did not stop within " + std::to_string(stopLimitMs_) + " ms; the program ends");
            // _Exit runs no destructors and flushes no streams, so the thread still at work keeps
            // its objects and the output is flushed by hand.
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(kStopOverdueExitCode);
        }
    }
    // ended_ is set shortly before the thread returns; this waits for those last steps.
    thread_.wait();
}

bool Processor::canContinue() {
    qmbase::ThreadMutexGuard guard(lock_);
    // A stop ends the document loop without setting handedOver_, since no check is to follow it.
    if (threadState_ != 1) return false;
    if (queue_.empty()) return true;
    // The document loop hands over to the queued work; it goes on as soon as that has run.
    handedOver_ = true;
    return false;
}

void Processor::queueChangeVisibility(int index) {
    qmbase::ThreadMutexGuard guard(lock_);
    Domain* target = domain(index);
    if (!target) return;
    // The request is accepted in any application state, but runs only while the application is
    // running. Once the thread has ended, the domains are gone and the index finds none.
    queue_.push_back(std::make_unique<Processor_ChangeVisibility>(target));
    wakeUp_.signal();
}

size_t Processor::queuedRequests() {
    qmbase::ThreadMutexGuard guard(lock_);
    return queue_.size();
}

bool Processor::executeSync(WorkRequest& request) {
    return executeSyncWithin(request, qmbase::CondThreadMutex::kInfinite) == SyncResult::kRan;
}

Processor::SyncResult Processor::executeSyncWithin(WorkRequest& request, unsigned limitMs) {
    auto waiter = std::make_shared<SyncRequest::Waiter>();
    {
        qmbase::ThreadMutexGuard guard(lock_);
        // Tested under the lock that run holds when it releases waiting requests, so a request
        // accepted here is later either run or released, even if a stop comes right after.
        if (threadState_ != 1 || applicationState_ != kAppRunning) return SyncResult::kNotRun;
        queue_.push_back(std::make_unique<SyncRequest>(request, waiter));
        wakeUp_.signal();
    }
    // A true result means the limit passed without a signal. With a limit of 200 ms, a request not
    // begun by then is marked kAbandoned and execute will skip it. One begun at 150 ms that takes
    // 1000 ms makes the exchange fail, and the caller waits on until about 1150 ms.
    if (waiter->done.wait(limitMs)) {
        int queued = SyncRequest::kQueued;
        if (waiter->state.compare_exchange_strong(queued, SyncRequest::kAbandoned)) return SyncResult::kTimedOut;
        // It has begun (or was let go meanwhile): its end is near and its signal is not lost.
        waiter->done.wait();
    }
    return waiter->ran ? SyncResult::kRan : SyncResult::kNotRun;
}

// Needs lock_. Requests of other kinds stay queued, as no caller waits for them. The Waiter
// outlives the erased request through the caller's own pointer.
void Processor::cancelSyncRequests() {
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (auto* sync = dynamic_cast<SyncRequest*>(it->get())) {
            sync->cancel();
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Processor::attachApplication(ZeltrovaException& ex) {
    ReferencedPtr<zcomIDispatch> object;
    if (factory_) {
        ReferencedPtr<zcomIApplication> created;
        if (factory_(created) == S_OK) object = created;
    } else {
        createByProgId(object);
    }
    // One test serves both routes; the error codes of the factory and of createByProgId are not
    // passed on.
    if (!object) {
        ZEX_ADD(ex, "Failed to create Quennmark.Zeltrova");
        return false;
    }
    // Whatever was reached, it is asked for the application interface like any automation object.
    ReferencedPtr<zcomIApplication> application;
    if (!queryInterface(object.get(), application)) {
        ZEX_ADD(ex, "Failed to query zcomIApplication");
        return false;
    }
    // Stored before the listener is advised; if that fails, the reference stays until run releases
    // it at its end.
    application_ = application;
    ReferencedPtr<DomainListener> listener = DomainListener::create();
    if (!listener->advise(application_.get())) {
        ZEX_ADD(ex, "Failed to advise Listener");
        return false;
    }
    // Kept so that run can unadvise it before it lets go of the application.
    domainListener_ = listener;
    return true;
}

// Needs lock_, which also guards the readers of the state and the last error. Only news is logged:
// two failures in a row with equal records give one line, while a different record replaces the
// last error and is logged again.
void Processor::setApplicationState(int state, const ZeltrovaException& record) {
    if (state != applicationState_) {
        applicationState_ = state;
        switch (state) {
            case kAppFailedToInitialize:
                lastError_ = record;
                ZSYSLOG(1, "Failed to initialize Zeltrova, exception: " + qmutils::logText(record));
                break;
            case kAppRunning:
                lastError_.clear();
                ZSYSLOG(3, "Zeltrova is running");
                break;
            case kAppFailed:
                lastError_ = record;
                ZSYSLOG(1, "Zeltrova failed, exception: " + qmutils::logText(record));
                break;
            default: break;
        }
    } else if ((state == kAppFailedToInitialize || state == kAppFailed) && !(record == lastError_)) {
        lastError_ = record;
        ZSYSLOG(1, "Zeltrova failed, exception: " + qmutils::logText(record));
    }
}

void Processor::run() {
    // Held through attaching and queued work; only the wait on wakeUp_ and each domain's check let
    // other threads have it.
    qmbase::ThreadMutexGuard guard(lock_);
    // A stop that came before the thread got the lock has already changed the state; then only the
    // clean-up below runs.
    if (threadState_ == 1) {
        ZeltrovaException ex;
        if (attachApplication(ex)) {
            for (const auto& domain : domains_) {
                if (!domain->prepare(application_.get(), ex)) setApplicationState(kAppFailedToInitialize, ex);
            }
            setApplicationState(kAppRunning, ZeltrovaException());
        } else {
            setApplicationState(kAppFailedToInitialize, ex);
        }
        // The checks keep their own schedule: work that wakes the thread runs at once, and a check that is due
        // runs after it, however often work comes. A check whose document loop handed over to queued work is
        // due again as soon as that work has run.
        const auto interval = std::chrono::milliseconds(checkIntervalMs_);
        // The steady clock does not move when the system time is set, so such a change neither
        // delays nor hastens a check.
        auto nextCheck = std::chrono::steady_clock::now() + interval;
        while (threadState_ == 1) {
            const auto now = std::chrono::steady_clock::now();
            // With an interval of 5000 ms and work arriving after 1200 ms, the next wait is about
            // 3800 ms, not a full interval. Rounding up makes 0.4 ms left a wait of 1 ms; rounding
            // down would give 0 and the loop would spin until the time came.
            const auto left = nextCheck > now && !handedOver_
                                  ? std::chrono::ceil<std::chrono::milliseconds>(nextCheck - now)
                                  : std::chrono::milliseconds(0);
            wakeUp_.wait(static_cast<uint32_t>(left.count()));
            // Tested straight after the wait, so that a stop runs no further queued work.
            if (threadState_ != 1) break;
            // Nothing in this loop attaches again, so after a failure the thread only releases
            // waiting callers until it is stopped.
            if (applicationState_ != kAppRunning) {
                // Queued work stays queued, but nobody waits for work that will never run.
                cancelSyncRequests();
                handedOver_ = false;
                // Without a new time the wait would soon be zero on every turn and the loop would
                // spin.
                nextCheck = std::chrono::steady_clock::now() + interval;
                continue;
            }
            runQueue();
            if (handedOver_ || std::chrono::steady_clock::now() >= nextCheck) {
                // Cleared before the check, because the check's own document loop may set it again
                // through canContinue. The next wait is then zero, the queue runs and the check
                // follows.
                handedOver_ = false;
                checkDomains();
                // Counted from the end of the check: one that takes 7 s with an interval of 5 s
                // would otherwise be due again at once.
                nextCheck = std::chrono::steady_clock::now() + interval;
            }
        }
    }

    {
        // Readers already inside finish first; later ones find an empty list and give their values
        // for an unknown index. The domains go before the listener and the application they were
        // prepared with.
        std::unique_lock<std::shared_mutex> domainsLock(domainsMutex_);
        for (const auto& domain : domains_) domain->close();
        domains_.clear();
    }
    if (domainListener_) {
        domainListener_->unadvise();
        domainListener_.reset();
    }
    application_.reset();
    // Catches requests queued since the last pass. The state is no longer 1 here, so
    // executeSyncWithin accepts no new ones.
    cancelSyncRequests();
    threadState_ = 3;
    // stop waits on this mutex and not on lock_, which this thread still holds here.
    std::lock_guard<std::mutex> lock(endMutex_);
    ended_ = true;
    endChanged_.notify_all();
}

void Processor::checkDomains() {
    for (const auto& domain : domains_) {
        const int state = domain->state();
        if (state == kNotInitialized || state == kNotExists) continue;
        ZeltrovaException record;
        // A check can take long, so others may queue work meanwhile. The iteration stays valid
        // without the lock because the list does not change while the thread runs.
        lock_.unlock();
        const bool ok = domain->check(record);
        lock_.lock();
        if (!ok) {
            // The first failure marks the whole application as failed and leaves the remaining
            // domains unchecked.
            setApplicationState(kAppFailed, record);
            return;
        }
    }
}

void Processor::runQueue() {
    while (!queue_.empty()) {
        // Taken off the queue before it runs, so queuedRequests counts only work still waiting;
        // the request is destroyed on this thread after its turn.
        std::unique_ptr<WorkRequest> request = std::move(queue_.front());
        queue_.pop_front();
        request->execute();
    }
}

int Processor::domainCount() const {
    std::shared_lock<std::shared_mutex> lock(domainsMutex_);
    return static_cast<int>(domains_.size());
}

int Processor::domainIndex(const Zeltrova::u8string& name) const {
    std::shared_lock<std::shared_mutex> lock(domainsMutex_);
    for (size_t i = 0; i < domains_.size(); ++i) {
        // Indexes follow the order of reading, and of two domains with the same name the first is
        // found. With three domains an unknown name gives 3, which the other readers treat as
        // naming no domain.
        if (domains_[i]->name() == name) return static_cast<int>(i);
    }
    return static_cast<int>(domains_.size());
}

// The lock covers the look-up, not the use of the pointer: the domain is deleted when the thread
// ends, so a caller must not keep it beyond that.
Domain* Processor::domain(int index) const {
    std::shared_lock<std::shared_mutex> lock(domainsMutex_);
    if (index < 0 || static_cast<size_t>(index) >= domains_.size()) return nullptr;
    return domains_[static_cast<size_t>(index)].get();
}

Zeltrova::u8string Processor::domainName(int index) const {
    std::shared_lock<std::shared_mutex> lock(domainsMutex_);
    if (index < 0 || static_cast<size_t>(index) >= domains_.size()) return Zeltrova::u8string();
    return domains_[static_cast<size_t>(index)]->name();
}

int Processor::domainState(int index) const {
    std::shared_lock<std::shared_mutex> lock(domainsMutex_);
    if (index < 0 || static_cast<size_t>(index) >= domains_.size()) return kNotExists;
    return domains_[static_cast<size_t>(index)]->state();
}

bool Processor::domainValues(int index, DocumentValues& values) const {
    std::shared_lock<std::shared_mutex> lock(domainsMutex_);
    if (index < 0 || static_cast<size_t>(index) >= domains_.size()) return false;
    // The values are copied out under the lock, so the caller can read them after the domain is
    // gone.
    values = domains_[static_cast<size_t>(index)]->values();
    return true;
}

ZeltrovaException Processor::domainLastError(int index) const {
    std::shared_lock<std::shared_mutex> lock(domainsMutex_);
    if (index < 0 || static_cast<size_t>(index) >= domains_.size()) return ZeltrovaException();
    return domains_[static_cast<size_t>(index)]->lastError();
}

namespace {
// One field of a domain's values, or a fallback for an index that names no domain.
template <class T, class F>
T valueOr(const Processor& processor, int index, T fallback, F field) {
    // Filled only for a valid index; otherwise the getter's own fallback is returned and field is
    // not called.
    DocumentValues values;
    return processor.domainValues(index, values) ? field(values) : fallback;
}
}  // namespace

int Processor::lastDocumentStatus(int index) const {
    return valueOr(*this, index, 0, [](const DocumentValues& v) { return v.lastDocumentStatus; });
}
int Processor::sendStatus(int index) const {
    return valueOr(*this, index, 0, [](const DocumentValues& v) { return v.sendStatus; });
}
int32_t Processor::pendingDocuments(int index) const {
    // The fallback -1 cannot be mistaken for a domain with no pending documents.
    return valueOr(*this, index, -1, [](const DocumentValues& v) { return v.pendingDocuments; });
}
int32_t Processor::processedDocuments(int index) const {
    return valueOr(*this, index, -1, [](const DocumentValues& v) { return v.processedDocuments; });
}
int32_t Processor::pageCount(int index) const {
    return valueOr(*this, index, 0, [](const DocumentValues& v) { return v.pageCount; });
}
int32_t Processor::lastProcessingTime(int index) const {
    return valueOr(*this, index, -1, [](const DocumentValues& v) { return v.lastProcessingTime; });
}
int32_t Processor::totalProcessingTime(int index) const {
    return valueOr(*this, index, -1, [](const DocumentValues& v) { return v.totalProcessingTime; });
}
int32_t Processor::documentId(int index) const {
    return valueOr(*this, index, -1, [](const DocumentValues& v) { return v.documentId; });
}
qmbase::EarthTime Processor::timeOpened(int index) const {
    return valueOr(*this, index, qmbase::EarthTime(), [](const DocumentValues& v) { return v.timeOpened; });
}
qmbase::EarthTime Processor::timeProcessed(int index) const {
    return valueOr(*this, index, qmbase::EarthTime(), [](const DocumentValues& v) { return v.timeProcessed; });
}

int Processor::applicationState() {
    qmbase::ThreadMutexGuard guard(lock_);
    // This may wait while the thread attaches or runs queued work, as lock_ is held then; the
    // domain readers above do not have that wait.
    return applicationState_;
}

ZeltrovaException Processor::applicationLastError() {
    qmbase::ThreadMutexGuard guard(lock_);
    return lastError_;
}

void Processor_ChangeVisibility::execute() {
    ZeltrovaException ex;
    bool visible = false;
    // The window is changed only if its present state could be read; ex then carries the reason
    // from whichever of the two calls failed.
    if (domain_->isMainFrameVisible(visible, ex) && domain_->showMainFrame(!visible, ex)) return;
    // The console's key has no answer to give: the reason goes to the system log.
    ZSYSLOG(2, "Domain " + domain_->name() + ": cannot change the visibility of the application's window, exception: " +
                   qmutils::logText(ex));
}

}  // namespace ZeltrovaServer
