// Where export services hand their requests (the export manager implements it), and the link through which the
// services reach it: shared by them, and cut under its lock before the queue goes, so that no service call is
// inside the queue then and none reaches it afterwards.
#pragma once

#include <mutex>

#include "ZeltrovaString.h"

class ScanWSService;
class zmozIScanExportCallback;

class ScanWSExportQueue {
public:
    // Queues the export of jobPath through service; false, with the callback untold, when no exports run.
    virtual bool enqueue(ScanWSService* service, const Zeltrova::u8string& jobPath,
                         zmozIScanExportCallback* callback) = 0;
    // Asks the user whether all documents shall be sent; true only for a yes.
    virtual bool confirmSendAll() = 0;

protected:
    ~ScanWSExportQueue() = default;
};

class ScanWSQueueLink {
public:
    explicit ScanWSQueueLink(ScanWSExportQueue* queue) : queue(queue) {}
    ScanWSQueueLink(const ScanWSQueueLink&) = delete;
    ScanWSQueueLink& operator=(const ScanWSQueueLink&) = delete;

    // Calls use(queue) under the link's lock; false, without calling, once the link is cut.
    template <class Use>
    bool with(Use use) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!queue) return false;
        use(*queue);
        return true;
    }
    // Waits for calls in progress, then refuses every later one.
    void cut() {
        std::lock_guard<std::mutex> lock(mutex);
        queue = nullptr;
    }

private:
    std::mutex mutex;
    ScanWSExportQueue* queue;
};
