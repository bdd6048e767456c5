#include "ThreadMutex.h"

#include <cassert>

namespace qmbase {

// The count and the owner change only while the calling thread holds mutex_, and nothing here touches the mutex
// after giving it up: the next owner may destroy it (a counted object that frees itself does).

void ThreadMutex::lock() {
    mutex_.lock();
    noteHeld();
}

bool ThreadMutex::tryLock() {
    if (!mutex_.try_lock()) return false;
    noteHeld();
    return true;
}

void ThreadMutex::unlock() {
    const bool owned = owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    assert(owned);
    if (!owned) return;
    if (--count_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
}

unsigned ThreadMutex::getRecursiveCounter() const {
    // Only the owner reads count_ here, and only the owner writes it.
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ? count_ : 0;
}

void ThreadMutex::noteHeld() {
    if (count_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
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
