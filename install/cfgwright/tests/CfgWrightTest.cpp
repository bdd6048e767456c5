/*
 * Checks cfgwright from its argument list to the file it leaves on disk. The first four tests call
 * the stages by themselves: splitting "name=value" arguments, building the XML text and turning
 * arguments into UTF-8. The last one runs the whole program on an Env that fails on demand, and
 * compares exit code, messages, file content and the folder's children. The tests share no state,
 * and the expected messages are written out in full, so a change of wording in the program shows
 * up here.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <sstream>

#include "CfgWright.h"
#include "FaultInjectionEnv.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

// CppUnit runs the methods named in the suite block below, each on a fixture object of its own. A
// test method that is not listed there compiles but does not run.
class CfgWrightTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CfgWrightTest);
    CPPUNIT_TEST(parameterSplitting);
    CPPUNIT_TEST(missingEqualsNamesItsIndex);
    CPPUNIT_TEST(itemsAreSortedAndEscaped);
    CPPUNIT_TEST(argumentsThatAreNotUtf8BecomeReplacementCharacters);
    CPPUNIT_TEST(failedWritesAndOpens);
    CPPUNIT_TEST_SUITE_END();

public:
    void parameterSplitting() {
        // The first "=" ends the name, so "a=b=c" gives the name "a" and the value "b=c". Either
        // side may be empty, and blanks stay part of the value.
        const struct {
            const char* arg;
            const char* name;
            const char* value;
        } cases[] = {
            {"x==y", "x", "=y"}, {"=y", "", "y"}, {"x=", "x", ""}, {"a=b=c", "a", "b=c"}, {"k= v ", "k", " v "},
        };
        for (const auto& c : cases) {
            cfgwright::Arguments parsed;
            std::ostringstream err;
            CPPUNIT_ASSERT(cfgwright::parseArguments({"cfgwright", "f.xml", c.arg}, parsed, err));
            CPPUNIT_ASSERT_EQUAL(std::string("f.xml"), parsed.fileName);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.arg, size_t(1), parsed.parameters.size());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.arg, std::string(c.name), parsed.parameters.begin()->first);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.arg, std::string(c.value), parsed.parameters.begin()->second);
            CPPUNIT_ASSERT(err.str().empty());
        }

        // Empty arguments before the file name are passed over; a later empty argument lacks its "=".
        cfgwright::Arguments parsed;
        std::ostringstream err;
        // With "a" given twice the later value replaces the earlier one, so the table holds "2".
        CPPUNIT_ASSERT(cfgwright::parseArguments({"cfgwright", "", "", "f.xml", "a=1", "a=2"}, parsed, err));
        CPPUNIT_ASSERT_EQUAL(std::string("f.xml"), parsed.fileName);
        CPPUNIT_ASSERT_EQUAL(std::string("2"), parsed.parameters["a"]);
        // Without a file name parseArguments returns false but writes nothing, which is why err is
        // still empty after both calls. Assigning {} clears what the call before left in parsed.
        CPPUNIT_ASSERT(!cfgwright::parseArguments({"cfgwright"}, parsed = {}, err));
        CPPUNIT_ASSERT(!cfgwright::parseArguments({"cfgwright", "", ""}, parsed = {}, err));
        CPPUNIT_ASSERT(err.str().empty());
    }

    void missingEqualsNamesItsIndex() {
        // The number is the position in the whole argument list, with the program name as 0 and
        // skipped empty arguments counted. In the second case "b" is the first parameter, yet it
        // is reported as 3.
        const struct {
            std::vector<std::string> args;
            const char* line;
        } cases[] = {
            {{"cfgwright", "f", "a=1", "b"}, "Missing '=' in the parameter: 3\n"},
            {{"cfgwright", "", "f", "b", "a=1"}, "Missing '=' in the parameter: 3\n"},
            {{"cfgwright", "f", "a=1", "", "c"}, "Missing '=' in the parameter: 3\n"},
        };
        for (const auto& c : cases) {
            cfgwright::Arguments parsed;
            std::ostringstream err;
            CPPUNIT_ASSERT(!cfgwright::parseArguments(c.args, parsed, err));
            CPPUNIT_ASSERT_EQUAL(std::string(c.line), err.str());
        }
    }

    void itemsAreSortedAndEscaped() {
        // An empty table still gives a complete document, and no line feed follows the closing
        // tag.
        CPPUNIT_ASSERT_EQUAL(std::string("<?xml version=\"1.0\"?>\n<Config>\n</Config>"), cfgwright::buildFileText({}));
        // The entries are out of order on purpose: names sort by byte value, so the empty name
        // comes first, "B" (0x42) before "a" (0x61), and the non-ASCII name last. Of the special
        // characters, ">" and the apostrophe stay as they are.
        const cfgwright::ParameterTable table = {
            {"b", "x&y<z\"w>'"}, {"B", "upper"}, {"a&<\"", ""}, {"\xC3\xBC", "\xE2\x82\xAC"}, {"", "empty name"}};
        CPPUNIT_ASSERT_EQUAL(std::string("<?xml version=\"1.0\"?>\n<Config>\n"
                                         " <Item name=\"\" value=\"empty name\" />\n"
                                         " <Item name=\"B\" value=\"upper\" />\n"
                                         " <Item name=\"a&amp;&lt;&quot;\" value=\"\" />\n"
                                         " <Item name=\"b\" value=\"x&amp;y&lt;z&quot;w>'\" />\n"
                                         " <Item name=\"\xC3\xBC\" value=\"\xE2\x82\xAC\" />\n"
                                         "</Config>"),
                             cfgwright::buildFileText(table));
    }

    void argumentsThatAreNotUtf8BecomeReplacementCharacters() {
        // The literals are split before "b" because a hex escape takes every hex digit that
        // follows, and "b" is one.
        CPPUNIT_ASSERT_EQUAL(std::string("a\xEF\xBF\xBD" "b"), cfgwright::toUtf8("a\xFF" "b"));
        CPPUNIT_ASSERT_EQUAL(std::string("\xE2\x82\xAC"), cfgwright::toUtf8("\xE2\x82\xAC"));
        // The view is 5 bytes long and holds a zero, at which the conversion stops.
        CPPUNIT_ASSERT_EQUAL(std::string("ab"), cfgwright::toUtf8(std::string_view("ab\0cd", 5)));
    }

    void failedWritesAndOpens() {
        TempDir dir;
        const std::string path = dir.file("Vendor.xml");
        const std::vector<std::string> argv = {"cfgwright", path, "name=value"};
        const std::string full = cfgwright::buildFileText({{"name", "value"}});
        zeltrova_test::FaultInjectionEnv env;
        using Env = zeltrova_test::FaultInjectionEnv;
        const struct {
            // The Env method that sets the fault. Its argument 1 below picks the first call of
            // that operation.
            void (Env::*arm)(int);
            int code;
            const char* err;
            bool replaced;  // else the previous file stays whole
        } cases[] = {
            {&Env::failAppendAt, 3, "Failed to write data\n", false},
            {&Env::failSyncAt, 3, "Failed to write data\n", false},
            {&Env::failCloseAt, 3, "Failed to write data\n", false},
            {&Env::failRenameAt, 3, "Failed to write data\n", false},
            {&Env::failCreateAt, 2, "Failed to open file\n", false},
            // The new file is in place, but not known to survive a power loss.
            {&Env::failSyncDirAt, 3, "Failed to write data\n", true},
        };
        for (const auto& c : cases) {
            // Each case starts from the old content again, so a file replaced by one case cannot
            // pass for the result of the next.
            writeFile(path, "old");
            (env.*c.arm)(1);
            std::ostringstream out, err;
            CPPUNIT_ASSERT_EQUAL(c.code, cfgwright::run(argv, &env, out, err));
            CPPUNIT_ASSERT_EQUAL(std::string(c.err), err.str());
            CPPUNIT_ASSERT(out.str().empty());
            CPPUNIT_ASSERT_EQUAL(c.replaced ? full : std::string("old"), readFile(path));
            std::vector<std::string> names;
            CPPUNIT_ASSERT(env.getChildren(dir.path(), names));
            CPPUNIT_ASSERT(names == std::vector<std::string>{"Vendor.xml"});  // no temporary file stays
        }
        std::ostringstream out, err;
        // The same env is used without resetting it, so this run also shows that the faults set
        // above are used up and that a failed run does not hinder a later one.
        CPPUNIT_ASSERT_EQUAL(0, cfgwright::run(argv, &env, out, err));
        CPPUNIT_ASSERT_EQUAL(full, readFile(path));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CfgWrightTest);
