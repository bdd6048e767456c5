/*
 * Checks that ReferencedPtr and the two counting classes delete an object exactly when its last
 * reference goes. Counted reports its destruction in the shared counter deletions, which setUp
 * clears before a test; the tests then compare it after each copy, move or reset that matters. A
 * new object starts without a reference, and a holder adds the first one when it takes the raw
 * pointer.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Referenced.h"

namespace {

// Atomic because in the threaded test the last release, and with it the destructor, runs on one of
// the worker threads.
std::atomic<int> deletions{0};

class Counted : public qmbase::ReferencedObject {
public:
    explicit Counted(int v = 0) : value(v) {}
    // Virtual because the objects are really Plain or Shared, while the holders know them as
    // Counted.
    virtual ~Counted() { ++deletions; }
    int value;
};

using Plain = qmbase::ReferencedImpl<Counted>;
using Shared = qmbase::ReferencedImplMT<Counted>;

// Stands for a function with a pointer-to-pointer output argument: the object comes with one reference.
void makeInto(Counted** out, int value) {
    Counted* c = new Plain(value);
    // A holder filled through its address takes over this reference and adds none of its own, so
    // the object must come with one already counted.
    c->addRef();
    *out = c;
}

}  // namespace

class ReferencedTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ReferencedTest);
    CPPUNIT_TEST(lastReleaseDeletes);
    CPPUNIT_TEST(selfAssignmentKeepsTheObject);
    CPPUNIT_TEST(reassignmentReleasesTheOld);
    CPPUNIT_TEST(outputArgumentIsOwnedAndOldValueReleased);
    CPPUNIT_TEST(moveTransfersWithoutCounting);
    CPPUNIT_TEST(multiThreadedCountEndsDeletedOnce);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override { deletions = 0; }

    void lastReleaseDeletes() {
        {
            ReferencedPtr<Counted> a(new Plain(1));
            {
                ReferencedPtr<Counted> b = a;
                CPPUNIT_ASSERT_EQUAL(a.get(), b.get());
            }
            CPPUNIT_ASSERT_EQUAL(0, deletions.load());
        }
        CPPUNIT_ASSERT_EQUAL(1, deletions.load());
    }

    void selfAssignmentKeepsTheObject() {
        ReferencedPtr<Counted> a(new Plain(7));
        Counted* raw = a.get();
        // The holder has the only reference here. Releasing the old pointer before counting the
        // new one would delete the object that is being assigned.
        a = raw;
        auto& alias = a;
        a = alias;
        CPPUNIT_ASSERT_EQUAL(0, deletions.load());
        CPPUNIT_ASSERT_EQUAL(7, a->value);
        a.reset();
        CPPUNIT_ASSERT_EQUAL(1, deletions.load());
    }

    void reassignmentReleasesTheOld() {
        ReferencedPtr<Counted> a(new Plain(1));
        a = new Plain(2);
        CPPUNIT_ASSERT_EQUAL(1, deletions.load());
        CPPUNIT_ASSERT_EQUAL(2, a->value);
        ReferencedPtr<Counted> b;
        b = a;
        a = nullptr;
        // Still 1, from the first object: b keeps the second alive after a lets go.
        CPPUNIT_ASSERT_EQUAL(1, deletions.load());
        b = nullptr;
        CPPUNIT_ASSERT_EQUAL(2, deletions.load());
    }

    void outputArgumentIsOwnedAndOldValueReleased() {
        {
            ReferencedPtr<Counted> p;
            makeInto(p.getAssigmentAddress(), 5);
            CPPUNIT_ASSERT_EQUAL(5, p->value);
            // Reusing a holder must not leak what it held.
            makeInto(p.getAssigmentAddress(), 6);
            // The first object went when the holder was reused; the second goes at the end of the
            // block, which makes 2.
            CPPUNIT_ASSERT_EQUAL(1, deletions.load());
            CPPUNIT_ASSERT_EQUAL(6, p->value);
        }
        CPPUNIT_ASSERT_EQUAL(2, deletions.load());
    }

    void moveTransfersWithoutCounting() {
        ReferencedPtr<Counted> a(new Plain(3));
        ReferencedPtr<Counted> b(std::move(a));
        // The source must be empty after a move. Were it still to hold the pointer, the object
        // would be released once too often.
        CPPUNIT_ASSERT(!a);
        ReferencedPtr<Counted> c;
        c = std::move(b);
        CPPUNIT_ASSERT(!b);
        CPPUNIT_ASSERT_EQUAL(0, deletions.load());
        c.reset();
        CPPUNIT_ASSERT_EQUAL(1, deletions.load());
    }

    void multiThreadedCountEndsDeletedOnce() {
        for (int round = 0; round < 20; ++round) {
            deletions = 0;
            ReferencedPtr<Counted> root(new Shared(round));
            std::vector<std::thread> threads;
            std::atomic<bool> go{false};
            for (int t = 0; t < 8; ++t) {
                // Each thread's copy is taken here, on the starting thread, while root still holds
                // the object. The lambda is mutable so that it can reset its copy.
                threads.emplace_back([&, copy = root]() mutable {
                    while (!go) std::this_thread::yield();
                    for (int i = 0; i < 2000; ++i) {
                        ReferencedPtr<Counted> local = copy;
                        // Assigning the raw pointer that local already holds adds a second kind of
                        // counting traffic, which must cancel out under contention.
                        local = copy.get();
                    }
                    copy.reset();
                });
            }
            // Dropped before the start signal, so that the deletion has to come from one of the
            // eight threads.
            root.reset();  // the threads now hold the only references
            go = true;
            for (auto& t : threads) t.join();
            // Read after the joins, when the releases are over: 0 would mean a lost decrement, 2 a
            // double deletion.
            CPPUNIT_ASSERT_EQUAL(1, deletions.load());
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ReferencedTest);
