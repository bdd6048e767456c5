/*
 * Checks number parsing, case and encoding conversions, byte order, the error record with its
 * message wording, and two small parsers. The larger sets are tables run by a loop, which passes
 * the row's input or expected text as the assertion message so that a failing row names itself.
 * The tests share no fixture state; the one thing they touch outside their own variables is errno,
 * which must be set right before the calls that read it.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <cerrno>
#include <climits>

#include "ZeltrovaException.h"
#include "ZeltrovaString.h"
#include "qmparse.h"

using Zeltrova::u8string;

class StringTest : public CppUnit::TestFixture {
    // A test method runs only if it is listed here: one that is left out still compiles and is
    // silently skipped.
    CPPUNIT_TEST_SUITE(StringTest);
    CPPUNIT_TEST(toIntTable);
    CPPUNIT_TEST(toIntStrictTable);
    CPPUNIT_TEST(toUpperTable);
    CPPUNIT_TEST(wideConversionsRoundTrip);
    CPPUNIT_TEST(utf16Decoding);
    CPPUNIT_TEST(ordersByBytes);
    CPPUNIT_TEST(exceptionRecordsInnermostFirst);
    CPPUNIT_TEST(failedStepWording);
    CPPUNIT_TEST(semicolonOptions);
    CPPUNIT_TEST(commandLineArguments);
    CPPUNIT_TEST_SUITE_END();

public:
    // Reads leading spaces, a sign and digits, then stops at the first other character, so "12abc"
    // gives 12. Text without digits gives 0, the same as "0". Values out of range are clamped:
    // 2147483648, one above INT_MAX, gives INT_MAX.
    void toIntTable() {
        const struct {
            const char* text;
            int value;
        } cases[] = {
            {"", 0},           {"0", 0},           {"42", 42},          {"-17", -17},
            {"+8", 8},         {"  12", 12},       {"12abc", 12},       {"abc", 0},
            {"-", 0},          {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"-2147483648", INT_MIN},
            {"-2147483649", INT_MIN}, {"99999999999999999999", INT_MAX}, {"1 2", 1},
        };
        for (const auto& c : cases) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.value, u8string(c.text).toInt());
        }
    }

    // Here the whole text must be the number: a leading space, trailing letters or a lone sign
    // refuse it. Out of range is refused too, not clamped: 9223372036854775808 is one above
    // LLONG_MAX.
    void toIntStrictTable() {
        const struct {
            const char* text;
            bool ok;
            long long value;
        } cases[] = {
            {"12", true, 12},
            {"-12", true, -12},
            {"9223372036854775807", true, LLONG_MAX},
            {"-9223372036854775808", true, LLONG_MIN},
            {"9223372036854775808", false, 0},
            {"12abc", false, 0},
            {"", false, 0},
            {"-", false, 0},
            {" 1", false, 0},
        };
        for (const auto& c : cases) {
            long long v = 0;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.ok, u8string(c.text).toIntStrict(v));
            // The value counts only on success; the zeros in the refused rows are fillers.
            if (c.ok) CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.value, v);
        }
    }

    void toUpperTable() {
        // Some literals are split because a hex escape takes in all hex digits that follow: "\x9F"
        // joined to "e" would read as one escape, 9FE.
        const struct {
            const char* in;
            const char* out;
        } cases[] = {
            {"", ""},
            {"-config", "-CONFIG"},
            {"/Config", "/CONFIG"},
            {"a1_b", "A1_B"},
            {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été
            {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},    // ß has no one-letter capital
            {"\xFF" "a", "\xFF" "A"},                     // a stray byte stays as it is
        };
        for (const auto& c : cases) {
            u8string s(c.in);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.in, std::string(c.out), static_cast<std::string>(s.toUpper()));
        }
    }

    void wideConversionsRoundTrip() {
        const u8string text("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
        const std::wstring wide = text.toWide();
        // Five letters, a space, the euro sign, a space and the emoji make nine, which holds where
        // wchar_t has 32 bits and the emoji needs no surrogate pair.
        CPPUNIT_ASSERT_EQUAL(size_t(9), wide.size());
        CPPUNIT_ASSERT_EQUAL(static_cast<std::string>(text), static_cast<std::string>(u8string(wide)));
        const Zeltrova::pstring path(L"/tmp/\u00e9");
        CPPUNIT_ASSERT_EQUAL(std::string("/tmp/\xC3\xA9"), static_cast<std::string>(path));
        // A lead byte with nothing after it becomes one replacement character; it is neither
        // dropped nor an error.
        CPPUNIT_ASSERT(Zeltrova::utf8ToWide("\xC3") == std::wstring(1, L'\uFFFD'));
        CPPUNIT_ASSERT_EQUAL(std::string("x"), static_cast<std::string>(u8string::fromAcp("x")));
    }

    void utf16Decoding() {
        // The explicit length keeps the zero bytes, at the first of which the literal would
        // otherwise end. Low bytes come first: 3D D8 00 DE is the pair D83D DE00.
        const std::string bytes("A\0\xE9\0=\xD8\0\xDE", 8);  // "A", "é", U+1F600 as a surrogate pair
        CPPUNIT_ASSERT_EQUAL(std::string("A\xC3\xA9\xF0\x9F\x98\x80"), Zeltrova::utf16leToUtf8(bytes));
    }

    void ordersByBytes() {
        CPPUNIT_ASSERT(u8string("Z") < u8string("a"));
        CPPUNIT_ASSERT(u8string("a") < u8string("\xC3\xA9"));  // high bytes sort after ASCII
    }

    void exceptionRecordsInnermostFirst() {
        ZeltrovaException ex;
        CPPUNIT_ASSERT(ex.empty());
        ex.add("/src/inner.cpp", 10, "Cannot open");
        // The macro supplies this file's name and line. The checks below match the text around the
        // line number, not the number itself, so that edits above cannot break them.
        ZEX_ADD(ex, "Cannot load");
        CPPUNIT_ASSERT_EQUAL(size_t(2), ex.size());
        CPPUNIT_ASSERT_EQUAL(std::string("inner.cpp"), ex.entries()[0].file);
        const std::string text = ex.format();
        CPPUNIT_ASSERT(text.starts_with("inner.cpp(10): Cannot open\nStringTest.cpp("));
        CPPUNIT_ASSERT(text.ends_with("): Cannot load"));
        ZeltrovaException copy = ex;
        CPPUNIT_ASSERT(copy == ex);
        // Clearing the copy must leave the original alone; if they shared entries, the two would
        // still be equal.
        copy.clear();
        CPPUNIT_ASSERT(!(copy == ex));
    }

    // The form is step, space, path, colon, reason; an empty path goes together with its space.
    // The reasons are the C library's own wording, as in "Unknown error 99999".
    void failedStepWording() {
        const struct {
            const char* step;
            const char* path;
            int err;
            const char* text;
        } cases[] = {
            {"Cannot open the page file", "/b/p1.tif", ENOENT,
             "Cannot open the page file /b/p1.tif: No such file or directory"},
            {"socket", "", EMFILE, "socket: Too many open files"},
            {"Cannot start", "/bin/x y", EACCES, "Cannot start /bin/x y: Permission denied"},
            {"cannot sync", "/d", 99999, "cannot sync /d: Unknown error 99999"},
        };
        for (const auto& c : cases) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.text), qmbase::failedStep(c.step, c.path, c.err));
        }
        // Without a number the reason is the failed step's errno.
        errno = ENOSPC;
        CPPUNIT_ASSERT_EQUAL(std::string("cannot write /f: No space left on device"),
                             qmbase::failedStep("cannot write", "/f"));
        errno = EROFS;
        CPPUNIT_ASSERT_EQUAL(std::string("Cannot fork: Read-only file system"), qmbase::failedStep("Cannot fork"));
        CPPUNIT_ASSERT_EQUAL(std::string("Device or resource busy"), qmbase::systemReason(EBUSY));
    }

    void semicolonOptions() {
        qmparse::SemicolonSeparatedOptions o;
        // Blanks around names and values are dropped. A piece without an equals sign is a name
        // with an empty value, and one without a name is left out, hence three options from four
        // pieces.
        CPPUNIT_ASSERT(o.parse("uri=/a; sessionId = abc123 ;flag;=skipped"));
        u8string v;
        CPPUNIT_ASSERT(o.get("sessionId", v));
        CPPUNIT_ASSERT_EQUAL(std::string("abc123"), static_cast<std::string>(v));
        CPPUNIT_ASSERT(o.get("flag", v));
        CPPUNIT_ASSERT(v.empty());
        CPPUNIT_ASSERT(!o.get("missing", v));
        CPPUNIT_ASSERT_EQUAL(size_t(3), o.size());
        // Blank pieces give no option, and parse then returns false.
        CPPUNIT_ASSERT(!o.parse(" ; ;"));
    }

    void commandLineArguments() {
        const char* argv[] = {"prog", "-CONFIG", "a b"};
        qmparse::CommandLineParser p(3, argv);
        CPPUNIT_ASSERT_EQUAL(3, p.get_argc());
        u8string v;
        CPPUNIT_ASSERT(p.get_argv(2, v));
        CPPUNIT_ASSERT_EQUAL(std::string("a b"), static_cast<std::string>(v));
        // Index 0 is the program name, so with three arguments 3 is one past the end and is
        // refused.
        CPPUNIT_ASSERT(!p.get_argv(3, v));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(StringTest);
