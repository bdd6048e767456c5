#include "ThreadMutex.h"

#include <cassert>

namespace qmbase {

void ThreadMutex::lock() {
    std::unique_lock<std::mutex> lock(state_);
    const auto self = std::this_thread::get_id();
    if (count_ > 0 && owner_ == self) {
        ++count_;
        return;
    }
    released_.wait(lock, [this] { return count_ == 0; });
    owner_ = self;
    count_ = 1;
}

bool ThreadMutex::tryLock() {
    std::lock_guard<std::mutex> lock(state_);
    const auto self = std::this_thread::get_id();
    if (count_ > 0 && owner_ != self) return false;
    owner_ = self;
    ++count_;
    return true;
}

void ThreadMutex::unlock() {
    std::unique_lock<std::mutex> lock(state_);
    assert(count_ > 0 && owner_ == std::this_thread::get_id());
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return;
    if (--count_ == 0) {
        owner_ = std::thread::id();
        lock.unlock();
        released_.notify_one();
    }
}

unsigned ThreadMutex::getRecursiveCounter() const {
    std::lock_guard<std::mutex> lock(state_);
    return (count_ > 0 && owner_ == std::this_thread::get_id()) ? count_ : 0;
}

ThreadMutexGuard::ThreadMutexGuard(ThreadMutex& mutex, bool lockNow) : mutex_(mutex) {
    if (lockNow) acquire();
}

ThreadMutexGuard::~ThreadMutexGuard() { release(); }

void ThreadMutexGuard::release() {
    if (!held_) return;
    held_ = false;
    mutex_.unlock();
}

void ThreadMutexGuard::acquire() {
    if (held_) return;
    mutex_.lock();
    held_ = true;
}

}  // namespace qmbase
