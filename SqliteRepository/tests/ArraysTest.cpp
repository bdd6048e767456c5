// The stored form of the arrays inside records: arbitrary bytes survive, damaged blobs are refused.
#include <cppunit/extensions/HelperMacros.h>

#include "SqliteArrays.h"
#include "SqliteError.h"

namespace {

// The length is given because the text holds a zero byte; without it the string would end after
// "a".
const std::string kOddBytes("a\0b\xff\x01", 5);

}  // namespace

class ArraysTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ArraysTest);
    CPPUNIT_TEST(testRoundTripsKeepEveryByte);
    CPPUNIT_TEST(testEmptyArraysAreEmptyBlobs);
    CPPUNIT_TEST(testDamagedBlobsAreRefused);
    CPPUNIT_TEST(testArrayOperations);
    CPPUNIT_TEST_SUITE_END();

public:
    void testRoundTripsKeepEveryByte() {
        // Odd bytes and empty text each stand once as a name and once as a value, so neither side
        // may rely on a terminator.
        const DbAttributes attributes{{"name", "value"}, {kOddBytes, ""}, {"", kOddBytes}};
        CPPUNIT_ASSERT(decodeAttributes(encodeAttributes(attributes)) == attributes);

        const DbViews views{{attributes, "Thumbnail"}, {{}, kOddBytes}};
        CPPUNIT_ASSERT(decodeViews(encodeViews(views)) == views);

        // Snapshots nest views, which nest attributes. The empty one in the middle must come back
        // as an element and not vanish.
        const DbSnapshots snapshots{{attributes, views}, {{}, {}}, {{{"x", "y"}}, {{{}, "v"}}}};
        CPPUNIT_ASSERT(decodeSnapshots(encodeSnapshots(snapshots)) == snapshots);

        const DbTaskActions actions{{"Name-1", "Description-1", "1"}, {kOddBytes, "", "2"}};
        CPPUNIT_ASSERT(decodeActions(encodeActions(actions)) == actions);
    }

    void testEmptyArraysAreEmptyBlobs() {
        CPPUNIT_ASSERT(encodeAttributes({}).empty());
        CPPUNIT_ASSERT(encodeSnapshots({}).empty());
        // An empty blob is a valid empty array, unlike the damaged ones below, which throw.
        CPPUNIT_ASSERT(decodeViews("").empty());
        CPPUNIT_ASSERT(decodeActions("").empty());
    }

    void testDamagedBlobsAreRefused() {
        // The first three cases are cut from or added to a valid blob, so exactly one thing is
        // wrong in each.
        const std::string good = encodeAttributes({{"name", "value"}});
        const std::string cases[] = {
            good.substr(0, 3),                            // count cut short
            good.substr(0, good.size() - 1),              // text cut short
            good + "x",                                   // trailing bytes
            std::string("\xff\xff\xff\x7f", 4),           // huge count, no elements
            std::string("\x01\0\0\0\xff\xff\xff\xff", 8)  // text longer than the blob
        };
        for (const std::string& bytes : cases) {
            CPPUNIT_ASSERT_THROW(decodeAttributes(bytes), SqliteException);
        }
        // A blob that is sound for attributes is still refused when it is read as snapshots.
        CPPUNIT_ASSERT_THROW(decodeSnapshots(good), SqliteException);
    }

    void testArrayOperations() {
        DbAttributes attributes{{"a", "1"}, {"b", "2"}, {"a", "3"}};
        AttributeMap map{{"keep", "me"}};
        // Adds to the map without clearing it: "a" is set to 1 and then to 3, while "keep" stays.
        attributesToMap(attributes, map);
        CPPUNIT_ASSERT_EQUAL(std::string("3"), std::string(map["a"]));  // a later duplicate wins
        CPPUNIT_ASSERT_EQUAL(std::string("me"), std::string(map["keep"]));

        putAttribute(attributes, "a", "9");  // drops the first "a", appends at the end
        const DbAttributes expected{{"b", "2"}, {"a", "3"}, {"a", "9"}};
        CPPUNIT_ASSERT(attributes == expected);

        DbViews views{{{}, "x"}, {{}, "y"}, {{{"n", "v"}}, "x"}};
        // Two views are named "x", and the first one counts for finding and for removing. After
        // the removal y and the second x are left, so views[1] is the one with the attribute "n".
        CPPUNIT_ASSERT(findView(views, "x") == &views[0]);
        CPPUNIT_ASSERT(removeViewByName(views, "x"));
        CPPUNIT_ASSERT_EQUAL(size_t(2), views.size());
        CPPUNIT_ASSERT_EQUAL(std::string("n"), views[1].attributes[0].name);
        CPPUNIT_ASSERT(!removeViewByName(views, "z"));
        // Names come in the order of the array, not sorted.
        const std::list<Zeltrova::u8string> names{"y", "x"};
        CPPUNIT_ASSERT(collectViewNames(views) == names);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ArraysTest);

