// Connections counted per client address: the limit, releases, empty slots and what is logged.
#include <cppunit/extensions/HelperMacros.h>

#include <optional>
#include <string>
#include <vector>

#include "ConnectionsPerAddress.h"

using qmbase::ConnectionsPerAddress;

class ConnectionsPerAddressTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ConnectionsPerAddressTest);
    CPPUNIT_TEST(limitPerAddress);
    CPPUNIT_TEST(slotsMoveAndReleaseOnce);
    CPPUNIT_TEST(noLimit);
    CPPUNIT_TEST(cutOffsAreSummedUp);
    CPPUNIT_TEST_SUITE_END();

public:
    void limitPerAddress() {
        std::vector<std::string> log;
        ConnectionsPerAddress counts(2, "test connections", [&](const std::string& line) { log.push_back(line); });
        // Slots by number; each step admits into one (expecting it held or not) or releases one.
        std::vector<ConnectionsPerAddress::Slot> slots(8);
        const struct {
            char action;  // 'a' admit, 'r' release
            size_t slot;
            const char* address;  // for 'a'
            bool held;            // for 'a'
            size_t heldAfter;     // connections the step's address holds afterwards
            size_t logLines;      // lines logged so far
        } steps[] = {
            {'a', 0, "10.0.0.1", true, 1, 0},
            {'a', 1, "10.0.0.1", true, 2, 0},
            {'a', 2, "10.0.0.1", false, 2, 1},  // over the limit: refused, and said once
            {'a', 3, "10.0.0.1", false, 2, 1},
            {'a', 4, "10.0.0.2", true, 1, 1},  // another address is not held up
            {'r', 0, "10.0.0.1", false, 1, 1},
            {'a', 5, "10.0.0.1", true, 2, 1},  // room again once one of its own has ended
            {'r', 1, "10.0.0.1", false, 1, 1},
            {'r', 5, "10.0.0.1", false, 0, 2},  // holding none, the address's refusals are summed up
            {'r', 2, "10.0.0.1", false, 0, 2},  // releasing a refused (empty) slot counts nothing
            {'a', 6, "10.0.0.1", true, 1, 2},
            {'a', 7, "10.0.0.1", true, 2, 2},
            {'a', 2, "10.0.0.1", false, 2, 3},  // a new round of refusals is said anew
        };
        int number = 0;
        for (const auto& s : steps) {
            const std::string what = "step " + std::to_string(++number);
            if (s.action == 'a') {
                slots[s.slot] = counts.admit(s.address);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(what, s.held, slots[s.slot].held());
            } else {
                slots[s.slot].release();
                CPPUNIT_ASSERT_MESSAGE(what, !slots[s.slot].held());
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, s.heldAfter, counts.held(s.address));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, s.logLines, log.size());
        }
        CPPUNIT_ASSERT_EQUAL(size_t(1), counts.held("10.0.0.2"));
        CPPUNIT_ASSERT_EQUAL(std::string("too many test connections from 10.0.0.1 (at most 2 at once): further ones "
                                         "are refused until some end"),
                             log[0]);
        CPPUNIT_ASSERT_EQUAL(std::string("2 test connections from 10.0.0.1 were refused over the limit of 2"), log[1]);
        CPPUNIT_ASSERT_EQUAL(log[0], log[2]);
        for (auto& slot : slots) slot.release();
        CPPUNIT_ASSERT_EQUAL(size_t(0), counts.held("10.0.0.1"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), counts.held("10.0.0.2"));
        // An address from outside stays on its log line.
        std::vector<ConnectionsPerAddress::Slot> forged;
        forged.push_back(counts.admit("x\nforged"));
        forged.push_back(counts.admit("x\nforged"));
        CPPUNIT_ASSERT(!counts.admit("x\nforged").held());
        CPPUNIT_ASSERT(log.back().find("from x\\nforged ") != std::string::npos);
    }

    void slotsMoveAndReleaseOnce() {
        ConnectionsPerAddress counts(1, "test connections");
        std::optional<ConnectionsPerAddress::Slot> first(counts.admit("a"));
        ConnectionsPerAddress::Slot moved(std::move(*first));
        CPPUNIT_ASSERT(moved.held() && !first->held());
        first.reset();  // the moved-from slot releases nothing
        CPPUNIT_ASSERT_EQUAL(size_t(1), counts.held("a"));
        ConnectionsPerAddress::Slot other = counts.admit("b");
        other = std::move(moved);  // b's place is given back, a's is taken over
        CPPUNIT_ASSERT_EQUAL(size_t(0), counts.held("b"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), counts.held("a"));
        other.release();
        other.release();
        CPPUNIT_ASSERT_EQUAL(size_t(0), counts.held("a"));
        CPPUNIT_ASSERT(counts.admit("a").held());  // destroyed at once, so the place is free again
        CPPUNIT_ASSERT_EQUAL(size_t(0), counts.held("a"));
    }

    void noLimit() {
        ConnectionsPerAddress counts(0, "test connections");
        std::vector<ConnectionsPerAddress::Slot> slots;
        for (int i = 0; i < 1000; ++i) slots.push_back(counts.admit("10.0.0.1"));
        CPPUNIT_ASSERT(slots.back().held());
        CPPUNIT_ASSERT_EQUAL(size_t(1000), counts.held("10.0.0.1"));
        slots.clear();
        CPPUNIT_ASSERT_EQUAL(size_t(0), counts.held("10.0.0.1"));
    }

    // Connections cut off are said as refusals are: the first of an address at once, the number once it holds none.
    void cutOffsAreSummedUp() {
        std::vector<std::string> log;
        ConnectionsPerAddress counts(0, "test connections", [&](const std::string& line) { log.push_back(line); });
        ConnectionsPerAddress::Slot first = counts.admit("10.0.0.1"), second = counts.admit("10.0.0.1");
        ConnectionsPerAddress::Slot other = counts.admit("10.0.0.2");
        counts.noteCutOff(first);
        counts.noteCutOff(second);
        CPPUNIT_ASSERT_EQUAL(size_t(1), log.size());
        CPPUNIT_ASSERT_EQUAL(
            std::string("test connections from 10.0.0.1 are being cut off to make room for other clients"), log[0]);
        first.release();
        CPPUNIT_ASSERT_EQUAL(size_t(1), log.size());
        second.release();
        other.release();
        CPPUNIT_ASSERT_EQUAL(size_t(2), log.size());
        CPPUNIT_ASSERT_EQUAL(std::string("2 test connections from 10.0.0.1 were cut off to make room for other clients"),
                             log[1]);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ConnectionsPerAddressTest);
