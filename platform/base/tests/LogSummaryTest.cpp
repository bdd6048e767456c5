// Events summed up in the log on a clock that the test moves: the first of a key at once, the rest per interval with
// a count per kind, quiet keys forgotten, the number of keys followed at once bounded.
#include <cppunit/extensions/HelperMacros.h>

#include <memory>
#include <string>
#include <vector>

#include "LogSummary.h"

namespace {

// A summary on a clock that the test moves, with the lines that it logged (kept beyond its end).
struct Fixture {
    explicit Fixture(size_t maxKeys = 100)
        : summary(60000, maxKeys, qmbase::LogSummary::countsOf("connections"),
                  [l = lines](const std::string& line) { l->push_back(line); }, [this] { return now; }) {}
    int64_t now = 5000;
    const std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    qmbase::LogSummary summary;
};

}  // namespace

class LogSummaryTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(LogSummaryTest);
    CPPUNIT_TEST(testFirstAtOnceThenCountsPerInterval);
    CPPUNIT_TEST(testKeysFollowedAreBounded);
    CPPUNIT_TEST_SUITE_END();

public:
    void testFirstAtOnceThenCountsPerInterval() {
        std::shared_ptr<std::vector<std::string>> lines;
        {
            Fixture f;
            lines = f.lines;
            f.summary.add("10.0.0.1", "closed", "closed 10.0.0.1:1");
            for (int i = 0; i < 1000; ++i) f.summary.add("10.0.0.1", i % 10 ? "closed" : "refused", "not logged");
            f.summary.add("10.0.0.2", "refused", "refused 10.0.0.2:7");
            f.now += 59999;
            f.summary.flush();
            CPPUNIT_ASSERT((std::vector<std::string>{"closed 10.0.0.1:1", "refused 10.0.0.2:7"}) == *lines);
            // The end of the interval brings one line per key that counted anything.
            f.now += 1;
            f.summary.flush();
            CPPUNIT_ASSERT_EQUAL(size_t{3}, lines->size());
            CPPUNIT_ASSERT_EQUAL(std::string("connections from 10.0.0.1 in 60 s besides the first: 100 refused, "
                                             "900 closed"),
                                 lines->back());
            // Events that go on are counted in the next interval; after a quiet one the next is logged at once.
            f.summary.add("10.0.0.1", "closed", "not logged");
            f.now += 60000;
            f.summary.add("10.0.0.3", "closed", "closed 10.0.0.3:9");
            f.now += 60000;
            f.summary.flush();
            f.summary.add("10.0.0.1", "closed", "closed 10.0.0.1:2");
            f.summary.add("10.0.0.1", "closed", "not logged");
        }
        const std::vector<std::string> expected = {
            "connections from 10.0.0.1 in 60 s besides the first: 1 closed",
            "closed 10.0.0.3:9",
            "closed 10.0.0.1:2",
            // Written when the summary ends.
            "connections from 10.0.0.1 in 0 s besides the first: 1 closed",
        };
        CPPUNIT_ASSERT(std::vector<std::string>(lines->begin() + 3, lines->end()) == expected);
    }

    void testKeysFollowedAreBounded() {
        Fixture f(2);
        for (const char* key : {"a", "b", "c"}) {
            f.summary.add(key, "closed", std::string("first of ") + key);
            f.summary.add(key, "closed", "counted");
            f.now += 1000;
        }
        // A third key closes the oldest summary early; keys that come back are logged at once again.
        const std::vector<std::string> expected = {"first of a", "first of b",
                                                   "connections from a in 2 s besides the first: 1 closed",
                                                   "first of c"};
        CPPUNIT_ASSERT(expected == *f.lines);
        f.summary.add("a", "closed", "first of a again");
        CPPUNIT_ASSERT_EQUAL(std::string("first of a again"), f.lines->back());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(LogSummaryTest);
