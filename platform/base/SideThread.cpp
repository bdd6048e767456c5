/*
 * Passes jobs through a single slot to one thread, which start creates on first use and the
 * destructor joins. One mutex guards the slot and both flags, and one condition variable announces
 * handover, completion and shutdown.
 */
#include "SideThread.h"

#include <system_error>

namespace qmbase {

SideThread::~SideThread() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SideThread::start(std::function<void()> job) {
    // The slot holds one job, so the previous one must end before job_ is overwritten.
    wait();
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // thread_ stays unjoinable here, so the next start tries again to create it.
            job();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = std::move(job);
        busy_ = true;
    }
    changed_.notify_all();
}

void SideThread::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

void SideThread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || busy_; });
        if (!busy_) return;
        {
            // Destroyed before the owner hears that the job ended, with what it holds.
            const std::function<void()> job = std::move(job_);
            job_ = nullptr;
            // The job runs unlocked; busy_ stays true meanwhile, which keeps waiters waiting.
            lock.unlock();
            job();
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace qmbase
