/*
 * Checks a recursive mutex, its guard and a gate built on that mutex. The gate's wait answers true
 * when the time ran out and false when a signal let it through. A signal given before any wait is
 * kept, but only one at a time, and the wait that it lets through uses it up. While waiting, a
 * thread gives up all its holds on the mutex and has the same number again when wait returns.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CondThreadMutex.h"

using namespace std::chrono;

class CondThreadMutexTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CondThreadMutexTest);
    CPPUNIT_TEST(recursiveCounterFollowsTheCallingThread);
    CPPUNIT_TEST(guardReleasesAndReacquires);
    CPPUNIT_TEST(timedWaitWithoutSignalTimesOut);
    CPPUNIT_TEST(signalBeforeWaitPassesOnceThenWaitsAgain);
    CPPUNIT_TEST(signalsDoNotAddUp);
    CPPUNIT_TEST(waiterGivesUpEveryHoldAndTakesThemBack);
    CPPUNIT_TEST(waitWithoutHoldingTheMutex);
    CPPUNIT_TEST(signalWakesAnUnlimitedWaiter);
    CPPUNIT_TEST_SUITE_END();

public:
    void recursiveCounterFollowsTheCallingThread() {
        qmbase::ThreadMutex m;
        CPPUNIT_ASSERT_EQUAL(0u, m.getRecursiveCounter());
        m.lock();
        m.lock();
        CPPUNIT_ASSERT_EQUAL(2u, m.getRecursiveCounter());
        // Both start with values the asserts below reject, so they pass only if the other thread
        // really wrote its answers.
        unsigned seenByOther = 99;
        bool otherGotIt = true;
        std::thread([&] {
            seenByOther = m.getRecursiveCounter();
            otherGotIt = m.tryLock();
        }).join();
        CPPUNIT_ASSERT_EQUAL(0u, seenByOther);
        CPPUNIT_ASSERT(!otherGotIt);
        m.unlock();
        m.unlock();
        CPPUNIT_ASSERT_EQUAL(0u, m.getRecursiveCounter());
    }

    void guardReleasesAndReacquires() {
        qmbase::ThreadMutex m;
        {
            qmbase::ThreadMutexGuard guard(m);
            CPPUNIT_ASSERT_EQUAL(1u, m.getRecursiveCounter());
            guard.release();
            // A second release must do nothing: the guard had one hold, and the counter has to
            // stay at 0.
            guard.release();
            CPPUNIT_ASSERT_EQUAL(0u, m.getRecursiveCounter());
            guard.acquire();
            CPPUNIT_ASSERT_EQUAL(1u, m.getRecursiveCounter());
        }
        CPPUNIT_ASSERT_EQUAL(0u, m.getRecursiveCounter());
        qmbase::ThreadMutexGuard notLocked(m, false);
        CPPUNIT_ASSERT(!notLocked.isHeld());
        CPPUNIT_ASSERT_EQUAL(0u, m.getRecursiveCounter());
    }

    void timedWaitWithoutSignalTimesOut() {
        qmbase::ThreadMutex m;
        qmbase::CondThreadMutex gate(&m);
        const auto start = steady_clock::now();
        CPPUNIT_ASSERT(gate.wait(100));
        // The 5 ms below the requested 100 leave room for timer rounding.
        CPPUNIT_ASSERT(steady_clock::now() - start >= milliseconds(95));
    }

    void signalBeforeWaitPassesOnceThenWaitsAgain() {
        qmbase::ThreadMutex m;
        qmbase::CondThreadMutex gate(&m);
        gate.signal();
        const auto start = steady_clock::now();
        CPPUNIT_ASSERT(!gate.wait(5000));
        // Far below the 5000 ms limit, so the wait passed on the stored signal and did not sit out
        // its time.
        CPPUNIT_ASSERT(steady_clock::now() - start < milliseconds(2000));
        CPPUNIT_ASSERT(gate.wait(50));

        qmbase::CondThreadMutex open(&m, true);  // created signalled
        CPPUNIT_ASSERT(!open.wait(5000));
        CPPUNIT_ASSERT(open.wait(20));
    }

    void signalsDoNotAddUp() {
        qmbase::ThreadMutex m;
        qmbase::CondThreadMutex gate(&m);
        gate.signal();
        gate.signal();
        // Two signals leave one pass: this wait takes it, and the next runs its full 50 ms.
        CPPUNIT_ASSERT(!gate.wait(1000));
        CPPUNIT_ASSERT(gate.wait(50));
    }

    void waiterGivesUpEveryHoldAndTakesThemBack() {
        qmbase::ThreadMutex m;
        qmbase::CondThreadMutex gate(&m);
        std::atomic<bool> waiting{false}, otherLocked{false};
        unsigned holdsAfter = 0;
        bool timedOut = true;
        std::thread waiter([&] {
            m.lock();
            m.lock();
            // Set while both holds are in place, so the other thread's lock() can succeed only
            // once wait has given up both.
            waiting = true;
            timedOut = gate.wait(10000);
            holdsAfter = m.getRecursiveCounter();
            m.unlock();
            m.unlock();
        });
        while (!waiting) std::this_thread::yield();
        // The waiter holds the mutex twice, yet this thread can take it while the waiter waits.
        m.lock();
        otherLocked = true;
        // Signalled with the mutex held: the waiter may wake, but cannot return from wait before
        // the unlock below.
        gate.signal();
        std::this_thread::sleep_for(milliseconds(20));  // the waiter cannot take the mutex back yet
        m.unlock();
        waiter.join();
        CPPUNIT_ASSERT(otherLocked);
        CPPUNIT_ASSERT(!timedOut);
        CPPUNIT_ASSERT_EQUAL(2u, holdsAfter);
    }

    void waitWithoutHoldingTheMutex() {
        qmbase::ThreadMutex m;
        qmbase::CondThreadMutex gate(&m);
        gate.signal();
        CPPUNIT_ASSERT(!gate.wait(1000));
        // Having entered with no holds, the caller must not come out owning one.
        CPPUNIT_ASSERT_EQUAL(0u, m.getRecursiveCounter());
    }

    void signalWakesAnUnlimitedWaiter() {
        qmbase::ThreadMutex m;
        qmbase::CondThreadMutex gate(&m);
        std::atomic<bool> done{false};
        // Starts as the timeout answer, so the last assert needs wait itself to have answered
        // false.
        bool result = true;
        std::thread waiter([&] {
            qmbase::ThreadMutexGuard guard(m);
            result = gate.wait();
            done = true;
        });
        // Gives the waiter time to block; should it start later, the kept signal still lets it
        // through.
        std::this_thread::sleep_for(milliseconds(30));
        CPPUNIT_ASSERT(!done);
        gate.signal();
        waiter.join();
        CPPUNIT_ASSERT(!result);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CondThreadMutexTest);
