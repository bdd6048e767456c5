// Encoding and decoding of frame payloads.
#include <cppunit/extensions/HelperMacros.h>

#include "net/Frame.h"

using lumbrix::net::FrameBuilder;
using lumbrix::net::FrameParser;

// The first test writes one of each field kind and reads it back; the second feeds the parser bad
// payloads and checks how it reports them.
class FrameTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(FrameTest);
    CPPUNIT_TEST(testFieldsRoundTrip);
    CPPUNIT_TEST(testShortOrLyingPayloadsFail);
    CPPUNIT_TEST_SUITE_END();

public:
    void testFieldsRoundTrip() {
        // The explicit length 2 keeps the leading zero byte, at which a plain literal would end.
        // The empty name sorts before "a", so it is written first.
        const std::map<std::string, std::string> map = {{"a", std::string("\0x", 2)}, {"", "empty name"}};
        FrameBuilder b;
        b.u8(0xFE).u32(0xA1B2C3D4).i32(-5).u64(0x0102030405060708ULL).str(std::string("n\0l", 3)).map(map).str("");
        FrameParser p(b.payload());
        CPPUNIT_ASSERT_EQUAL(uint8_t{0xFE}, p.u8());
        CPPUNIT_ASSERT_EQUAL(uint32_t{0xA1B2C3D4}, p.u32());
        CPPUNIT_ASSERT_EQUAL(-5, p.i32());
        CPPUNIT_ASSERT_EQUAL(uint64_t{0x0102030405060708ULL}, p.u64());
        CPPUNIT_ASSERT_EQUAL(std::string("n\0l", 3), p.str());
        CPPUNIT_ASSERT(map == p.map());
        CPPUNIT_ASSERT_EQUAL(std::string(), p.str());
        // ok() would also hold with bytes left over; complete() shows that the reads above used up
        // the payload.
        CPPUNIT_ASSERT(p.complete());
        // Big-endian on the wire.
        CPPUNIT_ASSERT_EQUAL(std::string("\xFE\xA1\xB2\xC3\xD4", 5), b.payload().substr(0, 5));
    }

    void testShortOrLyingPayloadsFail() {
        enum Read { Integer, String, Map };
        struct Case {
            const char* what;
            std::string payload;
            Read read;
        };
        // Lengths and counts are u32: the string case claims 10 bytes and holds 3, and the cut
        // pair has 2 of the 4 length bytes for its value. In the byte order case 0xC3 is above 'z'
        // (0x7A), so the names descend; comparing signed chars would wrongly see them ascend.
        const std::vector<Case> cases = {
            {"integer cut short", std::string("\x00\x01", 2), Integer},
            {"string longer than the payload", FrameBuilder().u32(10).payload() + "abc", String},
            {"map count beyond the payload", FrameBuilder().u32(0x10000000).payload(), Map},
            {"map pair cut short", FrameBuilder().u32(1).str("name").payload() + std::string("\0\0", 2), Map},
            // Names are unique and in ascending byte order, so a map reads back as one meaning.
            {"map name twice", FrameBuilder().u32(2).str("a").str("1").str("a").str("2").payload(), Map},
            {"map names descending", FrameBuilder().u32(2).str("b").str("1").str("a").str("2").payload(), Map},
            {"map names out of byte order", FrameBuilder().u32(2).str("\xC3\xA9").str("").str("z").str("").payload(), Map},
        };
        for (const Case& c : cases) {
            FrameParser p(c.payload);
            // A failed read gives zero or an empty value, which a valid payload can also hold, so
            // the ok() check below is what tells them apart.
            if (c.read == Integer) CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0u, p.u32());
            if (c.read == String) CPPUNIT_ASSERT_MESSAGE(c.what, p.str().empty());
            if (c.read == Map) CPPUNIT_ASSERT_MESSAGE(c.what, p.map().empty());
            CPPUNIT_ASSERT_MESSAGE(c.what, !p.ok());
            CPPUNIT_ASSERT_MESSAGE(c.what, !p.complete());
        }
        // One of two bytes is read: no read has failed, yet the payload is not used up.
        const FrameBuilder two = FrameBuilder().u8(1).u8(2);
        FrameParser extra(two.payload());
        extra.u8();
        CPPUNIT_ASSERT(extra.ok());
        CPPUNIT_ASSERT(!extra.complete());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(FrameTest);
