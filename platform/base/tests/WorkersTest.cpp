// The worker threads: jobs in order on a kept thread, the waits for the jobs under way, sets of jobs that never wait
// for a busy pool, idle threads that end, and what each call does when no thread can start (ThreadStartFaults.h).
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "ThreadStartFaults.h"
#include "Workers.h"

namespace thread_starts = zeltrova_test::thread_starts;

namespace {

// Holds a job until released: the release comes a little after the owner says it is about to wait, so that an
// owner that did not wait would find the job still under way.
class HeldJob {
public:
    HeldJob() : released_(release_.get_future().share()) {}
    ~HeldJob() {
        if (releaser_.joinable()) releaser_.join();
    }
    std::function<void()> job() {
        return [this, released = released_] {
            started.set_value();
            released.wait();
            ended = true;
        };
    }
    // Releases the job from another thread shortly after this call.
    void releaseSoon() {
        releaser_ = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            release_.set_value();
        });
    }
    void release() { release_.set_value(); }
    std::promise<void> started;
    std::atomic<bool> ended{false};

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::thread releaser_;
};

}  // namespace

class WorkersTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(WorkersTest);
    CPPUNIT_TEST(testJobsRunInOrderOnOneKeptThread);
    CPPUNIT_TEST(testWaitsForTheJobUnderWay);
    CPPUNIT_TEST(testWhatAJobHoldsIsGoneWhenItsSetReturns);
    CPPUNIT_TEST(testThreadsStartAsWorkComesUpToTheLimit);
    CPPUNIT_TEST(testIdleThreadsBeyondTheKeptOnesEnd);
    CPPUNIT_TEST(testStartBeginsAtOnceOrSaysWhy);
    CPPUNIT_TEST(testASetRunsWhatNoThreadBeganItself);
    CPPUNIT_TEST(testWithoutThreadsTheCallerWorks);
    CPPUNIT_TEST_SUITE_END();

public:
    void tearDown() override { thread_starts::succeed(); }

    void testJobsRunInOrderOnOneKeptThread() {
        qmbase::Workers workers(1);
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        for (int i = 0; i < 5; ++i) {
            workers.post([&order, &threads, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
        workers.wait();
        CPPUNIT_ASSERT((order == std::vector<int>{0, 1, 2, 3, 4}));
        for (const std::thread::id& id : threads) {
            CPPUNIT_ASSERT(id != std::this_thread::get_id());
            CPPUNIT_ASSERT(id == threads.front());
        }
        CPPUNIT_ASSERT_EQUAL(size_t{1}, workers.threads());
    }

    // Each call that must wait for the job under way: wait, a set's wait, and the end of the pool.
    void testWaitsForTheJobUnderWay() {
        enum class Call { kWait, kSet, kEnd };
        for (const Call call : {Call::kWait, Call::kSet, Call::kEnd}) {
            HeldJob held;
            {
                qmbase::Workers workers(1);
                if (call == Call::kSet) {
                    qmbase::JobSet set(workers);
                    set.add(held.job());
                    held.started.get_future().wait();
                    held.releaseSoon();
                    set.wait();
                    CPPUNIT_ASSERT(held.ended);
                    continue;
                }
                workers.post(held.job());
                held.releaseSoon();
                if (call == Call::kWait) {
                    workers.wait();
                    CPPUNIT_ASSERT(held.ended);
                }
            }
            CPPUNIT_ASSERT(held.ended);
        }
    }

    void testWhatAJobHoldsIsGoneWhenItsSetReturns() {
        qmbase::Workers workers(1);
        auto resource = std::make_shared<int>(1);
        {
            qmbase::JobSet set(workers);
            set.add([held = resource] { (void)held; });
        }
        CPPUNIT_ASSERT_EQUAL(1L, resource.use_count());
        workers.post([held = resource] { (void)held; });
        workers.wait();
        CPPUNIT_ASSERT_EQUAL(1L, resource.use_count());
    }

    // A thread more whenever a job finds none waiting, and never more than the limit: the jobs beyond it wait.
    void testThreadsStartAsWorkComesUpToTheLimit() {
        qmbase::Workers workers(3);
        std::vector<std::unique_ptr<HeldJob>> held;
        for (int i = 0; i < 5; ++i) {
            held.push_back(std::make_unique<HeldJob>());
            workers.post(held.back()->job());
        }
        for (int i = 0; i < 3; ++i) held[static_cast<size_t>(i)]->started.get_future().wait();
        CPPUNIT_ASSERT_EQUAL(size_t{3}, workers.threads());
        for (const auto& job : held) job->release();
        workers.wait();
        for (const auto& job : held) CPPUNIT_ASSERT(job->ended);
        CPPUNIT_ASSERT_EQUAL(size_t{3}, workers.threads());
        // Waiting threads take the next jobs: none starts.
        const unsigned attempts = thread_starts::attempts();
        for (int i = 0; i < 10; ++i) workers.post([] {});
        workers.wait();
        CPPUNIT_ASSERT_EQUAL(attempts, thread_starts::attempts());
    }

    void testIdleThreadsBeyondTheKeptOnesEnd() {
        qmbase::Workers workers(qmbase::Workers::kUnlimited, 1);
        std::vector<std::unique_ptr<HeldJob>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<HeldJob>());
            workers.post(held.back()->job());
            held.back()->started.get_future().wait();
        }
        CPPUNIT_ASSERT_EQUAL(size_t{4}, workers.threads());
        for (const auto& job : held) job->release();
        workers.wait();
        CPPUNIT_ASSERT_EQUAL(size_t{1}, workers.threads());
    }

    void testStartBeginsAtOnceOrSaysWhy() {
        qmbase::Workers workers(2);
        HeldJob first, second;
        std::string reason;
        CPPUNIT_ASSERT(workers.start(first.job(), reason));
        CPPUNIT_ASSERT(workers.start(second.job(), reason));
        first.started.get_future().wait();
        second.started.get_future().wait();
        // Both threads are busy and no more may start: a job that must begin at once is refused, not queued.
        bool ran = false;
        CPPUNIT_ASSERT(!workers.start([&ran] { ran = true; }, reason));
        CPPUNIT_ASSERT_EQUAL(std::string("all 2 threads are busy"), reason);
        first.release();
        second.release();
        workers.wait();
        CPPUNIT_ASSERT(!ran);

        // A thread that cannot start: the reason is the system's.
        qmbase::Workers other(2);
        thread_starts::failAll();
        CPPUNIT_ASSERT(!other.start([&ran] { ran = true; }, reason));
        CPPUNIT_ASSERT_EQUAL(std::string("Resource temporarily unavailable"), reason);
        CPPUNIT_ASSERT(!other.reserve(1, reason));
        thread_starts::succeed();
        // Reserved threads wait, so that the starts that follow need none.
        CPPUNIT_ASSERT(other.reserve(2, reason));
        CPPUNIT_ASSERT_EQUAL(size_t{2}, other.threads());
        thread_starts::failAll();
        CPPUNIT_ASSERT(other.start([] {}, reason));
        CPPUNIT_ASSERT(other.start([] {}, reason));
        other.wait();
        CPPUNIT_ASSERT(!ran);
    }

    // A job of the pool that waits for a set of its own on the same pool, whose every thread is busy: the set's jobs
    // run on the job's own thread instead of waiting for a thread that would never come.
    void testASetRunsWhatNoThreadBeganItself() {
        qmbase::Workers workers(2);
        std::promise<void> bothBusy;
        std::shared_future<void> busy = bothBusy.get_future().share();
        std::atomic<int> running{0}, inner{0};
        std::set<std::thread::id> innerThreads;
        std::mutex innerMutex;
        for (int i = 0; i < 2; ++i) {
            workers.post([&, busy] {
                if (++running == 2) bothBusy.set_value();
                busy.wait();
                qmbase::JobSet set(workers);
                for (int j = 0; j < 3; ++j) {
                    set.add([&] {
                        ++inner;
                        std::lock_guard<std::mutex> lock(innerMutex);
                        innerThreads.insert(std::this_thread::get_id());
                    });
                }
            });
        }
        workers.wait();
        CPPUNIT_ASSERT_EQUAL(6, inner.load());
        CPPUNIT_ASSERT(innerThreads.size() <= 2);
    }

    // Rows: how many starts succeed. Every job runs; with no thread at all each runs on the caller before post (or
    // the set's add) returns; with one, the jobs wait for it (or the set's wait takes them back).
    void testWithoutThreadsTheCallerWorks() {
        for (const unsigned succeeding : {0u, 1u}) {
            qmbase::Workers workers(4);
            thread_starts::Scope scope(succeeding);
            std::set<std::thread::id> threads;
            std::mutex mutex;
            const auto note = [&] {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            };
            std::atomic<int> runs{0};
            for (int i = 0; i < 6; ++i) {
                workers.post([&] {
                    note();
                    ++runs;
                });
                if (succeeding == 0) CPPUNIT_ASSERT_EQUAL(i + 1, runs.load());
            }
            {
                qmbase::JobSet set(workers);
                for (int i = 0; i < 6; ++i) set.add([&] {
                    note();
                    ++runs;
                });
            }
            workers.wait();
            CPPUNIT_ASSERT_EQUAL(12, runs.load());
            CPPUNIT_ASSERT_EQUAL(size_t{succeeding}, workers.threads());
            if (succeeding == 0) CPPUNIT_ASSERT(threads == std::set<std::thread::id>{std::this_thread::get_id()});
            CPPUNIT_ASSERT(threads.size() <= 2);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(WorkersTest);
