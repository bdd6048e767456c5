// A thread kept for work handed to it one job at a time. Waking a thread that waits is cheaper than starting one:
// on a machine whose every core is busy, a new thread waits for the scheduler before it first runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qmbase {

class SideThread {
public:
    SideThread() = default;
    // Waits for the job under way, then ends the thread.
    ~SideThread();
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;

    // Runs job on the thread once the job before it has ended; on the calling thread, before returning, when no
    // thread can be started. job must not throw. Called by one owner thread at a time, as is wait.
    void start(std::function<void()> job);
    // Waits until the job last started has ended; returns at once when none was.
    void wait();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;  // handed over, not yet taken by the thread
    bool busy_ = false;          // from start until the job has ended
    bool stopping_ = false;
    std::thread thread_;  // started with the first job
};

}  // namespace qmbase
