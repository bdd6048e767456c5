// Threads kept for work that runs beside its caller: the one way this system starts a thread.
//
// Who owns it: the object that creates a Workers (a member, declared after what its jobs use, so that it goes
// first). Nothing else ends its threads.
// When its threads run: they start as work comes, one more whenever a job finds none waiting, up to maxThreads.
// A thread that has run a job waits for the next; once keepIdle others wait, it ends instead. The destructor lets
// every queued job run, waits for those under way, then ends every thread.
// When a thread cannot start (the process or the system is at its limit of threads, or out of memory), no program
// ends: post and JobSet::add run the job on the calling thread when no thread of the pool runs (else it waits for
// one of them), and start and reserve answer false with the system's reason, for the caller to refuse its work.
// Jobs must not throw: like any thread's, an exception leaving a job ends the program. A job must not destroy the
// Workers that runs it, nor wait for it (wait, the destructor).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmbase {

class Workers {
public:
    static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

    explicit Workers(size_t maxThreads, size_t keepIdle = kUnlimited);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Queues job for the next thread free, in the order posted; on the calling thread, before returning, when no
    // thread of the pool runs and none can start.
    void post(std::function<void()> job);
    // Hands job to a thread that waits, or to a new one, so that it begins at once rather than behind other jobs.
    // False, with the reason in reason and job not run, when there is none and none can start.
    bool start(std::function<void()> job, std::string& reason);
    // Starts threads until count of them wait for work (within maxThreads), so that as many starts to come cannot
    // fail; false with the system's reason when one cannot start.
    bool reserve(size_t count, std::string& reason);
    // Waits until no job is queued or under way. Not from a job of this pool.
    void wait();
    // The threads running now, busy or waiting.
    size_t threads();

private:
    friend class JobSet;
    struct Job {
        std::function<void()> work;
        enum class State { kQueued, kRunning, kDone } state = State::kQueued;
    };

    // Queues job, starting a thread for it when none waits; false when job must run on the caller instead (no
    // thread runs and none could start). With mutex_ held.
    bool enqueue(const std::shared_ptr<Job>& job);
    // Starts one thread; false with the reason. With mutex_ held.
    bool startThread(std::string& reason);
    // Threads waiting that no queued job has claimed yet. With mutex_ held.
    size_t free() const { return waiting_ > queue_.size() ? waiting_ - queue_.size() : 0; }
    // Joins the threads that ended of themselves.
    void joinEnded(std::unique_lock<std::mutex>& lock);
    void run();
    static void runJob(Job& job);

    const size_t maxThreads_;
    const size_t keepIdle_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a job was queued or ended, a thread ended, or the pool stops
    std::deque<std::shared_ptr<Job>> queue_;
    size_t waiting_ = 0;  // threads waiting for a job
    size_t busy_ = 0;     // jobs under way on the threads
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // running
    std::vector<std::thread> ended_;    // ended of themselves, to be joined
};

// Jobs on a Workers that their caller waits for together. wait (and the destructor) runs on the calling thread
// each job of the set that no thread has begun, then waits for those under way: a set is never held up by a busy
// pool, nor by itself when a job of the pool waits for a set of its own on the same pool. One thread uses a set.
class JobSet {
public:
    explicit JobSet(Workers& workers) : workers_(workers) {}
    // Waits (see wait).
    ~JobSet() { wait(); }
    JobSet(const JobSet&) = delete;
    JobSet& operator=(const JobSet&) = delete;

    // Hands job to the pool as Workers::post does (on the calling thread when the pool has no thread at all).
    void add(std::function<void()> job);
    // Returns once every job added has ended, and what each held is gone.
    void wait();

private:
    Workers& workers_;
    std::vector<std::shared_ptr<Workers::Job>> jobs_;
};

}  // namespace qmbase
