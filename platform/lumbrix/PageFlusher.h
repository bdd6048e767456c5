// The page syncing of the QDX2 server: finished pages, each synced and closed by one of a few threads of the
// flusher's own, so that a page goes to disk while the next ones arrive (and while the document before is stored),
// several at once. At most kMaxPending wait, so that pages arriving faster than the disk takes them keep few files
// open. Without a thread of its own, a page is synced by the thread that adds it.
//
// Threads: the flusher starts its threads as pages come and joins them when it goes, after the pages still queued
// are flushed. add and await may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "Env.h"
#include "Workers.h"

namespace lumbrix::server {

class PageFlusher {
public:
    // What became of one document's pages; guarded by the flusher.
    struct Tally {
        size_t pending = 0;
        bool failed = false;
        std::string reason;  // why the first page that failed could not be flushed
    };
    static constexpr size_t kMaxPending = 16;
    static constexpr size_t kThreads = 4;

    PageFlusher() = default;
    PageFlusher(const PageFlusher&) = delete;
    PageFlusher& operator=(const PageFlusher&) = delete;

    // Queues a finished page of the document that tally counts; waits while kMaxPending pages wait.
    void add(std::unique_ptr<qmdisk::WritableFile> page, const std::shared_ptr<Tally>& tally);
    // Waits until every page queued for tally is on disk; false when one could not be flushed (tally->reason says
    // why; it may be read once this has answered).
    bool await(const std::shared_ptr<Tally>& tally);

private:
    // Syncs and closes page on a flusher thread, and counts it in tally.
    void flush(std::shared_ptr<qmdisk::WritableFile> page, Tally& tally);

    std::mutex mutex_;
    std::condition_variable changed_;
    size_t waiting_ = 0;  // pages queued that no thread has taken yet
    // Last, so that it goes first: the pages still queued are flushed before the rest of the flusher goes.
    qmbase::Workers workers_{kThreads};
};

}  // namespace lumbrix::server
