// Recursive mutex that knows how often the calling thread holds it, and its scoped guard. It is a standard
// recursive mutex underneath, so thread checkers see its lock order.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace qmbase {

class ThreadMutex {
public:
    ThreadMutex() = default;
    ThreadMutex(const ThreadMutex&) = delete;
    ThreadMutex& operator=(const ThreadMutex&) = delete;

    // Blocks until no other thread holds the mutex; a holder may lock again.
    void lock();
    // Gives up one hold; the calling thread must hold the mutex. Once the last hold is given up, the mutex is
    // not touched again, so another thread may take it and destroy it.
    void unlock();
    // True when the mutex was free or already held by this thread (then held once more).
    bool tryLock();
    // How often the calling thread holds the mutex (0 when it does not).
    unsigned getRecursiveCounter() const;

private:
    void noteHeld();

    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    unsigned count_ = 0;  // holds of the owner
};

// Scoped lock: locks at construction when asked; unlocks at its end when still held.
class ThreadMutexGuard {
public:
    explicit ThreadMutexGuard(ThreadMutex& mutex, bool lockNow = true);
    ~ThreadMutexGuard();
    ThreadMutexGuard(const ThreadMutexGuard&) = delete;
    ThreadMutexGuard& operator=(const ThreadMutexGuard&) = delete;

    // Unlocks early; no effect when not held.
    void release();
    // Locks again; no effect when already held.
    void acquire();
    bool isHeld() const { return held_; }

private:
    ThreadMutex& mutex_;
    bool held_ = false;
};

}  // namespace qmbase
