#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "SideThread.h"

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
    std::atomic<bool> ended{false};

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::thread releaser_;
};

}  // namespace

class SideThreadTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(SideThreadTest);
    CPPUNIT_TEST(jobsRunInOrderOnOneKeptThread);
    CPPUNIT_TEST(waitAndStartAndTheEndWaitForTheJobUnderWay);
    CPPUNIT_TEST(whatAJobHoldsIsGoneWhenWaitReturns);
    CPPUNIT_TEST(waitWithoutAJobReturns);
    CPPUNIT_TEST_SUITE_END();

public:
    void jobsRunInOrderOnOneKeptThread() {
        qmbase::SideThread side;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        for (int i = 0; i < 5; ++i) {
            side.start([&order, &threads, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
        side.wait();
        CPPUNIT_ASSERT((order == std::vector<int>{0, 1, 2, 3, 4}));
        for (const std::thread::id& id : threads) {
            CPPUNIT_ASSERT(id != std::this_thread::get_id());
            CPPUNIT_ASSERT(id == threads.front());
        }
    }

    // Each of the owner's calls that must wait for the job: wait, the next start, and the end of the thread.
    void waitAndStartAndTheEndWaitForTheJobUnderWay() {
        enum class Call { kWait, kStart, kEnd };
        for (const Call call : {Call::kWait, Call::kStart, Call::kEnd}) {
            HeldJob held;
            {
                qmbase::SideThread side;
                side.start(held.job());
                held.releaseSoon();
                if (call == Call::kWait) side.wait();
                if (call == Call::kStart) side.start([] {});
                if (call != Call::kEnd) CPPUNIT_ASSERT(held.ended);
            }
            CPPUNIT_ASSERT(held.ended);
        }
    }

    void whatAJobHoldsIsGoneWhenWaitReturns() {
        qmbase::SideThread side;
        auto resource = std::make_shared<int>(1);
        side.start([held = resource] { (void)held; });
        side.wait();
        CPPUNIT_ASSERT_EQUAL(1L, resource.use_count());
    }

    void waitWithoutAJobReturns() {
        qmbase::SideThread side;
        side.wait();
        side.start([] {});
        side.wait();
        side.wait();
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(SideThreadTest);
