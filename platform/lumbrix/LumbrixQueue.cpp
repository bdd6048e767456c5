// The device queue. The worker thread owns the sending; the connection's own reader thread reports a lost
// connection through the event callback, which only records it and wakes the worker, so that every
// notification reaches the receiver from the worker thread.
#include "LumbrixQueue.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ConnectionString.h"
#include "RecordsImpl.h"
#include "Workers.h"

// Documents go from lumbrixQueueSend into documents, and run() takes them from the front for
// sendOne() to send and report. A loss comes in through onEvent(), which sets lost; run() then
// asks the receiver, whose answer decides whether connect() is tried again.
struct LumbrixQueue {
    std::string device;
    std::string connection;  // holds the password: wiped at the end
    std::optional<LumbrixHelloData> hello;
    LumbrixQueueNotifyI* notify = nullptr;
    int retrySeconds = 1;

    // Guards every use of handle; taken before mutex, never while holding it.
    std::mutex connectionMutex;
    // Null after a failed connect(). A lost connection keeps its handle here until it is replaced
    // or closed, so connected, not this, tells whether documents may go out.
    LumbrixHandle handle = nullptr;

    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    std::deque<LumbrixDocumentI*> documents;
    bool stopping = false;
    bool connected = false;
    bool lost = false;  // reported by the reader thread, not yet by the worker
    std::string lostReason;
    // The receiver's last answer; it stays true through failed retries, and a successful connect()
    // clears it.
    bool autoReconnect = false;
    // Atomic because lumbrixQueueGetFailureCount reads it without taking mutex.
    std::atomic<uint32_t> failures{0};

    // Declared last, so it is destroyed before the fields that run() uses.
    qmbase::Workers worker{1};  // runs run() from lumbrixQueueCreate to lumbrixQueueDelete

    ~LumbrixQueue() { lumbrix::wipe(connection); }

    static int32_t onEvent(LumbrixHandle, int32_t type, void* data, void* context) {
        auto* queue = static_cast<LumbrixQueue*>(context);
        switch (type) {
            case LUMBRIX_EVENT_ERROR: {
                const auto* event = static_cast<const LumbrixStatusEvent*>(data);
                // Only mutex may be taken here: the thread raising the event can already hold
                // connectionMutex, as the worker does during lumbrixSend.
                std::lock_guard<std::mutex> lock(queue->mutex);
                queue->lost = true;
                queue->connected = false;
                queue->lostReason = event && event->message ? event->message : "connection lost";
                queue->wake.notify_all();
                break;
            }
            case LUMBRIX_EVENT_QUEUE_STATUS:
                queue->notify->onQueueStatus(queue->device.c_str(), *static_cast<const LumbrixQueueStatus*>(data));
                break;
            case LUMBRIX_EVENT_DOCUMENT_SET_SENT:
            case LUMBRIX_EVENT_DOCUMENT_SET_FAILED:
                // The result record is this callback's to free; sendOne() tells the receiver the
                // outcome from lumbrixSend's return code instead.
                lumbrixDocumentSetResultDelete(static_cast<LumbrixDocumentSetResult*>(data));
                break;
            default:
                break;
        }
        return 0;
    }

    // Replaces the connection; the caller holds connectionMutex.
    int32_t connect() {
        // Closing and logging in are done before mutex is taken: lumbrixClose joins the reader
        // thread, which may itself be in onEvent() waiting for mutex. The old connection goes
        // first, so a failure below leaves the queue with none.
        if (handle) {
            lumbrixClose(handle);
            handle = nullptr;
        }
        LumbrixHandle fresh = nullptr;
        int32_t code = lumbrixInit(connection.c_str(), hello ? &*hello : nullptr, &LumbrixQueue::onEvent, this, &fresh);
        if (code == LUMBRIX_OK) {
            code = lumbrixSetState(fresh, LUMBRIX_STATE_ACTIVE);
            if (code != LUMBRIX_OK) lumbrixClose(fresh);
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (code != LUMBRIX_OK) {
            connected = false;
            ++failures;
            return code;
        }
        handle = fresh;
        connected = true;
        lost = false;
        autoReconnect = false;
        failures = 0;
        // Ends the worker's retry wait early when another thread made the connection.
        wake.notify_all();
        return LUMBRIX_OK;
    }

    void sendOne(LumbrixDocumentI* document) {
        std::unique_ptr<LumbrixDocumentSendStatus, void (*)(LumbrixDocumentSendStatus*)> status(
            lumbrixDocumentSendStatusCreate(document), lumbrixDocumentSendStatusDelete);
        int32_t code;
        {
            // Held for the whole send, so a ping, reconnect or close from another thread waits
            // until the document is through.
            std::lock_guard<std::mutex> lock(connectionMutex);
            code = handle ? lumbrixSend(handle, document, status.get()) : static_cast<int32_t>(LUMBRIX_E_CONNECTION);
        }
        if (code == LUMBRIX_OK)
            notify->onDocumentDone(device.c_str(), document);
        else
            notify->onDocumentFailed(device.c_str(), document, status.get());
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            // A loss is handled before the next document. The lock is released around the
            // receiver's call so that it can queue documents without deadlock.
            if (lost) {
                lost = false;
                ++failures;
                const std::string reason = lostReason;
                lock.unlock();
                const bool retry = notify->onConnectionFailed(device.c_str(), LUMBRIX_E_CONNECTION, reason.c_str());
                lock.lock();
                autoReconnect = retry;
                continue;
            }
            if (connected && !documents.empty()) {
                LumbrixDocumentI* document = documents.front();
                // Taken off before sending, so a failed document is not tried again and
                // lumbrixQueueDelete cannot report it a second time.
                documents.pop_front();
                lock.unlock();
                sendOne(document);
                lock.lock();
                continue;
            }
            if (!connected && autoReconnect) {
                // A newly queued document also wakes this wait, but the predicate is still false
                // then, so the full interval passes before the next attempt. Stopping or a
                // connection made elsewhere ends it at once.
                if (wake.wait_for(lock, std::chrono::seconds(retrySeconds), [&] { return stopping || connected; }))
                    continue;
                // mutex must be released first, since connectionMutex comes before it in the lock
                // order and connect() takes mutex itself.
                lock.unlock();
                {
                    std::lock_guard<std::mutex> connectionLock(connectionMutex);
                    connect();
                }
                lock.lock();
                continue;
            }
            // Needs no predicate: the loop checks every condition again after a wake-up, and holds
            // mutex from those checks into the wait, so no change slips between.
            wake.wait(lock);
        }
    }
};

int32_t lumbrixQueueCreate(const char* device, const char* connection, const LumbrixHelloData* hello,
                           LumbrixQueueNotifyI* notify, LumbrixQueue** queue) {
    if (!queue) return LUMBRIX_E_ARGUMENT;
    *queue = nullptr;
    lumbrix::ConnectionSettings settings;
    if (!device || !*device || !notify || !lumbrix::parseConnectionString(connection, settings))
        return LUMBRIX_E_ARGUMENT;
    auto q = std::make_unique<LumbrixQueue>();
    q->device = device;
    q->connection = connection;
    if (hello) q->hello = *hello;
    q->notify = notify;
    // The ping interval also paces reconnecting: 15 gives a try every 15 seconds, while 0 (no
    // pings) gives one every second.
    q->retrySeconds = settings.pingIntervalSeconds > 0 ? settings.pingIntervalSeconds : 1;
    {
        std::lock_guard<std::mutex> lock(q->connectionMutex);
        // Connects before the worker exists; a loss reported in between stays in lost until run()
        // makes its first pass.
        if (const int32_t code = q->connect(); code != LUMBRIX_OK) return code;
    }
    if (std::string reason; !q->worker.start([raw = q.get()] { raw->run(); }, reason)) {
        // Closed by hand because the destructor only wipes the connection string.
        lumbrixClose(q->handle);
        return LUMBRIX_E_CONNECT;
    }
    *queue = q.release();
    return LUMBRIX_OK;
}

void lumbrixQueueDelete(LumbrixQueue* queue) {
    if (!queue) return;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->stopping = true;
    }
    queue->wake.notify_all();
    // A document already being sent is finished and reported first; the handle is closed only
    // after the worker no longer uses it.
    queue->worker.wait();
    {
        std::lock_guard<std::mutex> lock(queue->connectionMutex);
        if (queue->handle) lumbrixClose(queue->handle);
        queue->handle = nullptr;
    }
    for (LumbrixDocumentI* document : queue->documents) {
        std::unique_ptr<LumbrixDocumentSendStatus, void (*)(LumbrixDocumentSendStatus*)> status(
            lumbrixDocumentSendStatusCreate(document), lumbrixDocumentSendStatusDelete);
        lumbrixDocumentSendStatusSet(status.get(), LUMBRIX_DOCUMENT_FAILED, "The queue was deleted", nullptr, 0);
        lumbrixDocumentSendStatusCancel(status.get());
        queue->notify->onDocumentFailed(queue->device.c_str(), document, status.get());
    }
    delete queue;
}

// Success means only that the document was queued. It is accepted without a connection too, and
// then waits for the next successful connect().
int32_t lumbrixQueueSend(LumbrixQueue* queue, LumbrixDocumentI* document) {
    if (!queue || !document) return LUMBRIX_E_ARGUMENT;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->documents.push_back(document);
    }
    queue->wake.notify_all();
    return LUMBRIX_OK;
}

int32_t lumbrixQueuePing(LumbrixQueue* queue) {
    if (!queue) return LUMBRIX_E_ARGUMENT;
    std::lock_guard<std::mutex> lock(queue->connectionMutex);
    return queue->handle ? lumbrixPing(queue->handle) : static_cast<int32_t>(LUMBRIX_E_CONNECTION);
}

int32_t lumbrixQueueReconnect(LumbrixQueue* queue) {
    if (!queue) return LUMBRIX_E_ARGUMENT;
    // Waits for a send in progress, since replacing the connection closes the handle that send is
    // using.
    std::lock_guard<std::mutex> lock(queue->connectionMutex);
    return queue->connect();
}

uint32_t lumbrixQueueGetFailureCount(const LumbrixQueue* queue) { return queue ? queue->failures.load() : 0; }
