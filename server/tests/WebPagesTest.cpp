// The web interface's texts: escaping, query and form reading, and the page frame.
#include <cppunit/extensions/HelperMacros.h>

#include "PageResources.h"
#include "ValueTexts.h"
#include "WebPages.h"

using namespace ZeltrovaServer;

// The functions under test turn text into text, so they are called directly, without a server or a
// Processor.
class WebPagesTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(WebPagesTest);
    CPPUNIT_TEST(escapingAndDecoding);
    CPPUNIT_TEST(formFields);
    CPPUNIT_TEST(nameAndIdOfDetailAndDelete);
    CPPUNIT_TEST(pageFrame);
    CPPUNIT_TEST(valueTexts);
    CPPUNIT_TEST(loginPausedPageSaysForHowLong);
    CPPUNIT_TEST_SUITE_END();

public:
    void escapingAndDecoding() {
        // The '&' of a reference just written is not escaped again. Both kinds of quotes are
        // replaced, so the result can also stand inside an attribute value.
        CPPUNIT_ASSERT_EQUAL(std::string("a&amp;b &lt;i&gt; &quot;q&quot; &#39;s&#39;"),
                             htmlEscape("a&b <i> \"q\" 's'"));
        // Letters, digits and "-_.~" stay as they are; any other byte becomes '%' and two
        // lower-case hex digits. A blank becomes %20, not '+', and "ä" gives two groups, one for
        // each of its UTF-8 bytes.
        CPPUNIT_ASSERT_EQUAL(std::string("AZaz09-_.~%20%26%3d%2f%3f%25%2b%c3%a4%22%3c%3e%27%23"),
                             percentEncode("AZaz09-_.~ &=/?%+ä\"<>'#"));
        // The length is given because a string made from the bare literal would end at the first
        // NUL.
        CPPUNIT_ASSERT_EQUAL(std::string("a%00b%00"), percentEncode(std::string("a\0b\0", 4)));
        // Hex digits are read in either case. A '%' without two hex digits after it is kept as
        // plain text rather than refused, and an encoded NUL becomes a real byte of the result.
        const struct {
            const char* in;
            std::string out;
        } decodings[] = {{"a%20b", "a b"}, {"a+b", "a b"}, {"%2B", "+"}, {"%c3%A4", "ä"},
                         {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"}, {"", ""}, {"a%00b", std::string("a\0b", 3)}};
        for (const auto& d : decodings) CPPUNIT_ASSERT_EQUAL_MESSAGE(d.in, d.out, urlDecode(d.in));
        // Whatever is encoded decodes to itself.
        const std::string odd = "c&d <x> 100% +1 /../ \"q\" (a;b,c)$";
        // This holds for '+' only because encoding turns it into %2b; left bare, it would come
        // back as a blank.
        CPPUNIT_ASSERT_EQUAL(odd, urlDecode(percentEncode(odd)));
    }

    void formFields() {
        std::string value;
        // The fields are split at '&' before they are decoded, so the encoded %26 stays part of
        // the password instead of ending it.
        CPPUNIT_ASSERT(formValue("name=a+b&pass=p%26w&x", "pass", value));
        CPPUNIT_ASSERT_EQUAL(std::string("p&w"), value);
        CPPUNIT_ASSERT(formValue("name=a+b&pass=p%26w&x", "name", value));
        CPPUNIT_ASSERT_EQUAL(std::string("a b"), value);
        // A field without '=' is present with an empty value, and the "a b" left in value from the
        // call before is cleared.
        CPPUNIT_ASSERT(formValue("name=a&x", "x", value));
        CPPUNIT_ASSERT_EQUAL(std::string(), value);
        // Of a repeated field the first one counts.
        CPPUNIT_ASSERT(formValue("t=1&t=2", "t", value));
        CPPUNIT_ASSERT_EQUAL(std::string("1"), value);
        // Names are compared whole; the start of a name does not find it.
        CPPUNIT_ASSERT(!formValue("name=a", "nam", value));
        CPPUNIT_ASSERT(!formValue("", "name", value));
    }

    void nameAndIdOfDetailAndDelete() {
        const struct {
            const char* text;
            bool parses;
            const char* name;
            uint32_t id;
        } cases[] = {
            {"name=D&docid=12abc", true, "D", 12},
            {"name=D&docid=", true, "D", 0},
            {"name=D&docid=7&token=x", true, "D", 7},
            {"name=c%26d%20x&docid=3", true, "c&d x", 3},
            {"name=&docid=3", true, "", 3},
            // Ids are unsigned 32-bit values; one that does not fit names no document.
            {"name=D&docid=2147483648", true, "D", 2147483648u},
            {"name=D&docid=4294967295", true, "D", 4294967295u},
            {"name=D&docid=0004294967295", true, "D", 4294967295u},
            {"name=D&docid=4294967296", false, "", 0},
            {"name=D&docid=99999999999", false, "", 0},
            {"name=D", false, "", 0},
            {"name=D&doc=1", false, "", 0},
            {"name=D&docid", false, "", 0},
            {"nam", false, "", 0},
            {"docid=1&name=D", false, "", 0},
        };
        for (const auto& c : cases) {
            Zeltrova::u8string name;
            // No row expects 5, so an id that the parser did not write is noticed, even where 0 is
            // the right answer.
            uint32_t id = 5;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.parses, parseNameAndId(c.text, name, id));
            // What a refused text leaves in name and id is not checked, so callers must not rely
            // on it.
            if (!c.parses) continue;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.name), static_cast<std::string>(name));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.id, id);
        }
    }

    void valueTexts() {
        // Ids and durations count unsigned: the top half of the range is not negative.
        const struct {
            int32_t value;
            const char* text;
        } values[] = {{0, "0"}, {7, "7"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "2147483648"}, {-1, "4294967295"}};
        // The 32 bits are read as unsigned: -1 becomes 4294967295, and INT32_MIN becomes
        // 2147483648.
        for (const auto& v : values) CPPUNIT_ASSERT_EQUAL(std::string(v.text), unsignedText(v.value));
        qmbase::EarthTime t;
        // Single-digit parts are padded to two digits, and months count from 1, so 3 shows as 03.
        t.year = 2026, t.month = 3, t.day = 7, t.hour = 9, t.minute = 5, t.second = 4;
        CPPUNIT_ASSERT_EQUAL(std::string("2026-03-07 09:05:04"), timeText(t));
    }

    void pageFrame() {
        // The title is escaped in both places where it appears. The caller's menu entries stand
        // between the fixed Status and Logout, and their links must arrive already
        // percent-encoded, as the %26 here does.
        const std::string expected =
            "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
            "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
            "<html><head>\n"
            "\t<title>T &amp; U</title>\n"
            "\t<link rel=\"stylesheet\" href=\"/commons.css\" type=\"text/css\">\n"
            "</head>\n"
            "<body>\n"
            "<div class=\"pageHeader\">\n"
            "<h1>T &amp; U</h1>\n"
            "\t<div class=\"menu\">"
            "<div class=\"menu-item\"><div class=\"WebFormButton\"><a href=\"/auth/status\">Status</a></div></div>"
            "<div class=\"menu-item\"><div class=\"WebFormButton\"><a href=\"domain?name=a%26b\">Domain</a></div></div>"
            "<div class=\"menu-item\"><div class=\"WebFormButton\"><a href=\"/logout\">Logout</a></div></div>"
            "</div></div><div class=\"content\">\n";
        CPPUNIT_ASSERT_EQUAL(expected, pageBegin("T & U", {{"Domain", "domain?name=a%26b"}}));
        // Closes the content div, the body and the document that pageBegin leaves open, so a page
        // needs both, with its content between them.
        CPPUNIT_ASSERT_EQUAL(std::string("</div></body></html>"), std::string(kPageEnd));
    }

    void loginPausedPageSaysForHowLong() {
        const std::string login(loginPageResource().bytes());
        const size_t form = login.find("<form name=\"mainForm\"");
        // Without the form, the substr calls below would throw for a position past the end instead
        // of telling what is wrong.
        CPPUNIT_ASSERT(form != std::string::npos);
        // One second is worded in the singular, any other number here in the plural.
        const struct {
            int64_t seconds;
            const char* note;
        } cases[] = {
            {1, "<p class=\"exception\">Logins are paused after failed attempts: try again in 1 second.</p>\n"},
            {60, "<p class=\"exception\">Logins are paused after failed attempts: try again in 60 seconds.</p>\n"},
        };
        // The login page with the note above its form, so that the user can log in again from it.
        for (const auto& c : cases) {
            // The whole page is compared, so apart from the note the login page must come through
            // byte for byte.
            CPPUNIT_ASSERT_EQUAL(login.substr(0, form) + c.note + login.substr(form), loginPausedPage(c.seconds));
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(WebPagesTest);
