// A gate over a ThreadMutex: an auto-reset event whose waiters give up the mutex while they wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ThreadMutex.h"

namespace qmbase {

class CondThreadMutex {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    // mutex is not owned and may be shared by several gates; initiallySet opens the gate for the first wait.
    explicit CondThreadMutex(ThreadMutex* mutex, bool initiallySet = false);
    virtual ~CondThreadMutex() = default;
    CondThreadMutex(const CondThreadMutex&) = delete;
    CondThreadMutex& operator=(const CondThreadMutex&) = delete;

    // Waits for the event without limit, the mutex released meanwhile; always false.
    bool wait();
    // Waits at most ms milliseconds (kInfinite: no limit); true exactly when the time ran out.
    // The caller holds the mutex afterwards exactly as often as before.
    bool wait(uint32_t ms);
    // Sets the event: lets one waiter through, or the next wait when none waits. Signals do not add up.
    void signal();

private:
    ThreadMutex* mutex_;
    std::mutex eventLock_;
    std::condition_variable eventChanged_;
    bool set_;
};

}  // namespace qmbase
