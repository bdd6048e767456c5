#include "CondThreadMutex.h"

#include <chrono>

namespace qmbase {

CondThreadMutex::CondThreadMutex(ThreadMutex* mutex, bool initiallySet) : mutex_(mutex), set_(initiallySet) {}

bool CondThreadMutex::wait() { return wait(kInfinite); }

bool CondThreadMutex::wait(uint32_t ms) {
    const unsigned held = mutex_->getRecursiveCounter();
    for (unsigned i = 0; i < held; ++i) mutex_->unlock();

    // A signal given between the unlocking above and this wait stays in set_, so it is not lost.
    bool timedOut = false;
    {
        std::unique_lock<std::mutex> lock(eventLock_);
        if (ms == kInfinite) {
            eventChanged_.wait(lock, [this] { return set_; });
        } else {
            timedOut = !eventChanged_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
        }
        if (!timedOut) set_ = false;  // auto-reset: this waiter consumes the signal
    }

    for (unsigned i = 0; i < held; ++i) mutex_->lock();
    return timedOut;
}

void CondThreadMutex::signal() {
    {
        std::lock_guard<std::mutex> lock(eventLock_);
        set_ = true;
    }
    eventChanged_.notify_one();
}

}  // namespace qmbase
