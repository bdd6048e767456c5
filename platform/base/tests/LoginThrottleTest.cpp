// The login throttle on its own clock: waits per name and address, one check at a time, the table's limit, and the
// summary of refusals in the log.
#include <cppunit/extensions/HelperMacros.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LoginThrottle.h"

using qmbase::LoginThrottle;

namespace {

qmbase::LoginLimits testLimits() {
    qmbase::LoginLimits limits;
    limits.firstDelayMs = 1000;
    limits.maxDelayMs = 8000;
    limits.windowMs = 100000;
    limits.maxEntries = 100;
    limits.logIntervalMs = 60000;
    return limits;
}

// A throttle on a clock that the test moves, with the lines that it logged (kept beyond its end).
struct Fixture {
    explicit Fixture(const qmbase::LoginLimits& limits = testLimits())
        : throttle(limits, [this] { return now; }, [l = lines](const std::string& line) { l->push_back(line); }) {}
    int64_t now = 5000;
    const std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    LoginThrottle throttle;
};

enum class Then { kSucceed, kFail, kNothing };

}  // namespace

class LoginThrottleTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(LoginThrottleTest);
    CPPUNIT_TEST(waitsFollowFailuresOfANameAtAnAddress);
    CPPUNIT_TEST(oneCheckAtATimePerNameAndAddress);
    CPPUNIT_TEST(namesBeingCheckedAreNeverDropped);
    CPPUNIT_TEST(refusalsAreLoggedInSummary);
    CPPUNIT_TEST_SUITE_END();

public:
    void waitsFollowFailuresOfANameAtAnAddress() {
        Fixture f;
        const struct {
            int64_t advance;  // ms before the attempt
            const char* address;
            const char* name;
            int64_t wait;  // -1: admitted
            Then then;
        } steps[] = {
            {0, "10.0.0.1", "admin", -1, Then::kFail},
            {0, "10.0.0.1", "admin", 1000, Then::kNothing},
            {0, "10.0.0.2", "admin", -1, Then::kSucceed},   // the same user from another address
            {0, "10.0.0.1", "viewer", -1, Then::kSucceed},  // another user from the same address
            {999, "10.0.0.1", "admin", 1, Then::kNothing},
            {1, "10.0.0.1", "admin", -1, Then::kFail},  // second failure: 2 s
            {1999, "10.0.0.1", "admin", 1, Then::kNothing},
            {1, "10.0.0.1", "admin", -1, Then::kFail},  // third: 4 s
            {4000, "10.0.0.1", "admin", -1, Then::kFail},
            {0, "10.0.0.1", "admin", 8000, Then::kNothing},  // fourth: 8 s, the ceiling
            {8000, "10.0.0.1", "admin", -1, Then::kFail},
            {0, "10.0.0.1", "admin", 8000, Then::kNothing},
            {8000, "10.0.0.1", "admin", -1, Then::kSucceed},  // a success forgets the failures
            {0, "10.0.0.1", "admin", -1, Then::kFail},
            {0, "10.0.0.1", "admin", 1000, Then::kNothing},
            {100000, "10.0.0.1", "admin", -1, Then::kFail},  // long after: counted afresh
            {0, "10.0.0.1", "admin", 1000, Then::kNothing},
            // Many names from one address: each new failure there waits the longer for the other names that failed.
            {0, "10.0.0.3", "a", -1, Then::kFail},
            {0, "10.0.0.3", "b", -1, Then::kFail},
            {0, "10.0.0.3", "c", -1, Then::kFail},
            {0, "10.0.0.3", "b", 2000, Then::kNothing},
            {0, "10.0.0.3", "c", 4000, Then::kNothing},
            {1000, "10.0.0.3", "a", -1, Then::kFail},  // a's second failure, with two other names: 8 s
            {7999, "10.0.0.3", "a", 1, Then::kNothing},
            {0, "10.0.0.3", "d", -1, Then::kSucceed},  // a name that has not failed there is not held up
            {0, "10.0.0.4", "a", -1, Then::kSucceed},
        };
        int number = 0;
        for (const auto& s : steps) {
            f.now += s.advance;
            const std::string what = "step " + std::to_string(++number);
            LoginThrottle::Attempt attempt = f.throttle.attempt(s.address, s.name);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, s.wait < 0, attempt.admitted());
            if (!attempt.admitted()) CPPUNIT_ASSERT_EQUAL_MESSAGE(what, s.wait, attempt.waitMs());
            if (s.then == Then::kSucceed) attempt.succeeded();
            if (s.then == Then::kFail) attempt.failed("wrong");
        }
    }

    void oneCheckAtATimePerNameAndAddress() {
        Fixture f;
        // A burst from a new address: the first attempt is checked, the others wait for its outcome...
        std::optional<LoginThrottle::Attempt> first = f.throttle.attempt("10.0.0.9", "admin");
        CPPUNIT_ASSERT(first->admitted());
        for (int i = 0; i < 4; ++i) {
            const LoginThrottle::Attempt other = f.throttle.attempt("10.0.0.9", "admin");
            CPPUNIT_ASSERT(!other.admitted());
            CPPUNIT_ASSERT_EQUAL(int64_t{0}, other.waitMs());
        }
        // ...and then for the wait after it.
        first->failed("wrong");
        CPPUNIT_ASSERT_EQUAL(int64_t{1000}, f.throttle.attempt("10.0.0.9", "admin").waitMs());

        // After a success the next attempt goes ahead at once.
        first.emplace(f.throttle.attempt("10.0.0.8", "admin"));
        CPPUNIT_ASSERT(first->admitted());
        CPPUNIT_ASSERT(!f.throttle.attempt("10.0.0.8", "admin").admitted());
        first->succeeded();
        first.emplace(f.throttle.attempt("10.0.0.8", "admin"));
        CPPUNIT_ASSERT(first->admitted());
        // An attempt withdrawn without an outcome counts neither way.
        first.reset();
        CPPUNIT_ASSERT(f.throttle.attempt("10.0.0.8", "admin").admitted());
    }

    void namesBeingCheckedAreNeverDropped() {
        qmbase::LoginLimits limits = testLimits();
        limits.maxEntries = 2;
        Fixture f(limits);
        LoginThrottle::Attempt waiting = f.throttle.attempt("10.0.0.1", "slow");
        CPPUNIT_ASSERT(waiting.admitted());
        // More names fail than the table holds: each new one pushes out the one that failed longest ago...
        for (const char* name : {"a", "b", "c"}) {
            f.now += 10;
            f.throttle.attempt("10.0.0.2", name).failed("wrong");
        }
        CPPUNIT_ASSERT_EQUAL(int64_t{1000}, f.throttle.attempt("10.0.0.2", "c").waitMs());
        CPPUNIT_ASSERT(f.throttle.attempt("10.0.0.2", "a").admitted());
        // ...but never the one being checked: it is still busy, and its failure still counts.
        CPPUNIT_ASSERT(!f.throttle.attempt("10.0.0.1", "slow").admitted());
        waiting.failed("wrong");
        CPPUNIT_ASSERT_EQUAL(int64_t{1000}, f.throttle.attempt("10.0.0.1", "slow").waitMs());
    }

    void refusalsAreLoggedInSummary() {
        std::shared_ptr<std::vector<std::string>> lines;
        {
            Fixture f;
            lines = f.lines;
            f.throttle.attempt("10.0.0.1", "admin").failed("wrong user or password");
            f.now += 1000;
            f.throttle.attempt("10.0.0.1", "admin").failed("wrong user or password");
            f.now += 2000;
            f.throttle.attempt("10.0.0.1", "admin").failed("wrong user or password");
            f.throttle.refused("10.0.0.1", "admin", "too soon");
            f.throttle.refused("10.0.0.2", "x\ny", "malformed");
            // One line each for the first refusals of two addresses; the others are counted.
            const std::vector<std::string> first = {
                "login refused: user \"admin\" from 10.0.0.1: wrong user or password",
                "login refused: user \"x\\ny\" from 10.0.0.2: malformed",
            };
            CPPUNIT_ASSERT(first == *lines);
            f.now += 56999;
            f.throttle.flushLog();
            CPPUNIT_ASSERT_EQUAL(size_t{2}, lines->size());
            // The end of the first address's interval brings one line with its count.
            f.now += 1;
            f.throttle.flushLog();
            CPPUNIT_ASSERT_EQUAL(size_t{3}, lines->size());
            CPPUNIT_ASSERT_EQUAL(std::string("login refused 3 more times from 10.0.0.1 in 60 s (last: user \"admin\": "
                                             "too soon)"),
                                 lines->back());
            // Refusals that go on are counted in the next interval; after a quiet one the next is logged at once.
            f.throttle.refused("10.0.0.1", "admin", "too soon");
            f.now += 60000;
            f.throttle.flushLog();
            f.now += 60000;
            f.throttle.flushLog();
            f.throttle.refused("10.0.0.1", "root", "too soon");
            f.throttle.refused("10.0.0.1", "root", "too soon");
        }
        const std::vector<std::string> expected = {
            "login refused 1 more time from 10.0.0.1 in 60 s (last: user \"admin\": too soon)",
            "login refused: user \"root\" from 10.0.0.1: too soon",
            // Written when the throttle ends.
            "login refused 1 more time from 10.0.0.1 in 0 s (last: user \"root\": too soon)",
        };
        CPPUNIT_ASSERT(std::vector<std::string>(lines->begin() + 3, lines->end()) == expected);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(LoginThrottleTest);
