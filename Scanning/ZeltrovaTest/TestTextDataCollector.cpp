/*
 * Checks a regex query from end to end: a pattern compiled by the factory must report its matches
 * with text and offset, and an unclosed group must yield no query and a filled exception.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "TextDataCollector.h"

class TestTextDataCollector : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestTextDataCollector);
    CPPUNIT_TEST(test1);
    CPPUNIT_TEST_SUITE_END();

public:
    void test1() {
        ZeltrovaException ex;
        std::unique_ptr<TextDataQuery> query = TextDataCollectorFactory::createRegexQuery("\\d{3}", ex);
        CPPUNIT_ASSERT(query);
        std::vector<TextDataMatch> matches;
        CPPUNIT_ASSERT_EQUAL(size_t(2), query->find("String to search 127 12 2182", matches));
        // The 12 is too short for three digits, and 2182 yields just 218.
        CPPUNIT_ASSERT_EQUAL(Zeltrova::u8string("127"), matches[0].text);
        CPPUNIT_ASSERT_EQUAL(size_t(17), matches[0].offset);
        CPPUNIT_ASSERT_EQUAL(Zeltrova::u8string("218"), matches[1].text);
        CPPUNIT_ASSERT(!TextDataCollectorFactory::createRegexQuery("(\\d", ex));
        CPPUNIT_ASSERT(!ex.empty());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestTextDataCollector);
