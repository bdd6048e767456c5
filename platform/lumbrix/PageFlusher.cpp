/*
 * Each page is handed to a worker, which syncs it, closes it and books the outcome in its
 * document's tally. One mutex guards the tallies and the queue count, and one condition variable
 * wakes both callers waiting for room and callers waiting for a document.
 */
#include "PageFlusher.h"

#include <cerrno>

#include "ZeltrovaException.h"

namespace lumbrix::server {

void PageFlusher::add(std::unique_ptr<qmdisk::WritableFile> page, const std::shared_ptr<Tally>& tally) {
    page->startSync();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return waiting_ < kMaxPending; });
        ++tally->pending;
        ++waiting_;
    }
    workers_.post([this, file = std::shared_ptr<qmdisk::WritableFile>(std::move(page)), tally]() mutable {
        flush(std::move(file), *tally);
    });
}

bool PageFlusher::await(const std::shared_ptr<Tally>& tally) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&tally] { return tally->pending == 0; });
    return !tally->failed;
}

void PageFlusher::flush(std::shared_ptr<qmdisk::WritableFile> page, Tally& tally) {
    {
        // The slot is freed before the slow sync, so only untaken pages count against kMaxPending.
        std::lock_guard<std::mutex> lock(mutex_);
        --waiting_;
        changed_.notify_all();
    }
    const bool flushed = page->sync() && page->close();
    const std::string reason = flushed ? std::string() : qmbase::systemReason(errno);
    // Dropped after errno was read, since destroying the file may change it.
    page.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!flushed && !tally.failed) tally.reason = reason;
    tally.failed = tally.failed || !flushed;
    --tally.pending;
    changed_.notify_all();
}

}  // namespace lumbrix::server
