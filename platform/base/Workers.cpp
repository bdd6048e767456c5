#include "Workers.h"

#include <algorithm>
#include <system_error>

namespace qmbase {

Workers::Workers(size_t maxThreads, size_t keepIdle) : maxThreads_(std::max<size_t>(maxThreads, 1)), keepIdle_(keepIdle) {}

Workers::~Workers() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    // Threads end only once the queue is empty, so whoever waits for a queued job still gets it.
    std::vector<std::thread> all = std::move(threads_);
    threads_.clear();
    lock.unlock();
    for (std::thread& thread : all) thread.join();
    lock.lock();
    joinEnded(lock);
}

void Workers::post(std::function<void()> job) {
    auto queued = std::make_shared<Job>();
    queued->work = std::move(job);
    std::unique_lock<std::mutex> lock(mutex_);
    joinEnded(lock);
    if (enqueue(queued)) return;
    lock.unlock();
    runJob(*queued);
}

bool Workers::start(std::function<void()> job, std::string& reason) {
    auto queued = std::make_shared<Job>();
    queued->work = std::move(job);
    std::unique_lock<std::mutex> lock(mutex_);
    joinEnded(lock);
    if (free() == 0) {
        if (threads_.size() >= maxThreads_) {
            reason = "all " + std::to_string(maxThreads_) + " threads are busy";
            return false;
        }
        if (!startThread(reason)) return false;
    }
    queue_.push_back(queued);
    changed_.notify_all();
    return true;
}

bool Workers::reserve(size_t count, std::string& reason) {
    std::unique_lock<std::mutex> lock(mutex_);
    joinEnded(lock);
    // A thread just started counts once it waits; those starting count as waiting already.
    for (size_t started = free(); started < count && threads_.size() < maxThreads_; ++started) {
        if (!startThread(reason)) return false;
    }
    return true;
}

void Workers::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    joinEnded(lock);
}

size_t Workers::threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

bool Workers::enqueue(const std::shared_ptr<Job>& job) {
    if (free() == 0 && threads_.size() < maxThreads_) {
        std::string reason;
        // Without a new thread the job waits for one that runs; with none running, it is the caller's.
        if (!startThread(reason) && threads_.empty()) return false;
    }
    queue_.push_back(job);
    changed_.notify_all();
    return true;
}

bool Workers::startThread(std::string& reason) {
    try {
        threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
        reason = e.what();
        return false;
    }
    // Counted as waiting from here, so that the jobs that follow are handed to it rather than start more.
    ++waiting_;
    return true;
}

void Workers::joinEnded(std::unique_lock<std::mutex>& lock) {
    if (ended_.empty()) return;
    std::vector<std::thread> ended = std::move(ended_);
    ended_.clear();
    lock.unlock();
    for (std::thread& thread : ended) thread.join();
    lock.lock();
}

void Workers::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        const std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        --waiting_;
        ++busy_;
        job->state = Job::State::kRunning;
        lock.unlock();
        runJob(*job);
        lock.lock();
        --busy_;
        job->state = Job::State::kDone;
        changed_.notify_all();
        if (!stopping_ && queue_.empty() && waiting_ >= keepIdle_) {
            // Enough wait already: this one ends, and the next call joins it.
            const auto self = std::find_if(threads_.begin(), threads_.end(),
                                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
            ended_.push_back(std::move(*self));
            threads_.erase(self);
            return;
        }
        ++waiting_;
    }
    --waiting_;
}

void Workers::runJob(Job& job) {
    job.work();
    // What the job held goes before anyone hears that it ended.
    job.work = nullptr;
}

void JobSet::add(std::function<void()> job) {
    auto queued = std::make_shared<Workers::Job>();
    queued->work = std::move(job);
    std::unique_lock<std::mutex> lock(workers_.mutex_);
    workers_.joinEnded(lock);
    if (workers_.enqueue(queued)) {
        jobs_.push_back(std::move(queued));
        return;
    }
    lock.unlock();
    Workers::runJob(*queued);
}

void JobSet::wait() {
    std::unique_lock<std::mutex> lock(workers_.mutex_);
    for (const std::shared_ptr<Workers::Job>& job : jobs_) {
        if (job->state != Workers::Job::State::kQueued) continue;
        // Not begun: taken back and run here.
        auto& queue = workers_.queue_;
        queue.erase(std::find(queue.begin(), queue.end(), job));
        job->state = Workers::Job::State::kRunning;
        lock.unlock();
        Workers::runJob(*job);
        lock.lock();
        job->state = Workers::Job::State::kDone;
    }
    workers_.changed_.wait(lock, [this] {
        return std::all_of(jobs_.begin(), jobs_.end(),
                           [](const auto& job) { return job->state == Workers::Job::State::kDone; });
    });
    jobs_.clear();
}

}  // namespace qmbase
