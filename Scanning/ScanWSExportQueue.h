// Where export services hand their requests (the export manager implements it), and the link through which the
// services reach it. The link's lock is the queue's own lock: the queue is cut off under the same lock as it
// queues, so that no service call is inside the queue when it goes and none reaches it afterwards.
#pragma once

#include <functional>

#include "ThreadMutex.h"
#include "ZeltrovaString.h"

class ScanWSService;
class zmozIScanExportCallback;

class ScanWSExportQueue {
public:
    // Queues the export of jobPath through service; false, with the callback untold, when no exports run.
    virtual bool enqueue(ScanWSService* service, const Zeltrova::u8string& jobPath,
                         zmozIScanExportCallback* callback) = 0;
    // The question whether all documents shall be sent (true only for a yes), to be asked without the lock: it
    // waits for the user and stays usable after the queue has gone.
    virtual std::function<bool()> sendAllQuestion() = 0;

protected:
    ~ScanWSExportQueue() = default;
};

class ScanWSQueueLink {
public:
    explicit ScanWSQueueLink(ScanWSExportQueue* queue) : queue(queue) {}
    ScanWSQueueLink(const ScanWSQueueLink&) = delete;
    ScanWSQueueLink& operator=(const ScanWSQueueLink&) = delete;

    // Calls use(queue) under the lock; false, without calling, once the link is cut.
    template <class Use>
    bool with(Use use) {
        qmbase::ThreadMutexGuard guard(mutex);
        if (!queue) return false;
        use(*queue);
        return true;
    }
    // Under the lock: refuses every later call.
    void cut() {
        qmbase::ThreadMutexGuard guard(mutex);
        queue = nullptr;
    }
    // The lock (recursive), which the queue takes for everything it guards.
    qmbase::ThreadMutex& lock() { return mutex; }

private:
    qmbase::ThreadMutex mutex;
    ScanWSExportQueue* queue;
};
