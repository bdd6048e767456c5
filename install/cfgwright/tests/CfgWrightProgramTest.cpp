// Runs the built cfgwright and checks its output, exit codes and the file it writes.
#include <cppunit/extensions/HelperMacros.h>

#include "Config.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::readFile;
using zeltrova_test::runProgram;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

const std::string kProgram = CFGWRIGHT_PROGRAM;
// Compared whole with what the program prints, so a change to the text in printUsage has to be
// made here too.
const std::string kUsage = "Vendor.xml generator\ncfgwright <filename> [name1=value1] [name2=value2] ....\n";

// Puts the program path first as argv[0]. The parameter indexes in error messages therefore count
// from the file name as 1.
std::vector<std::string> commandLine(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    return args;
}

}  // namespace

// Each test starts the real executable in a scratch folder of its own and checks exit code,
// streams and files from outside. The exit codes are written as plain numbers, so renumbering the
// kExit constants makes these tests fail.
class CfgWrightProgramTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CfgWrightProgramTest);
    CPPUNIT_TEST(usageWithoutFileName);
    CPPUNIT_TEST(writesSortedItemsWithTheLastValueAndNoFinalLineFeed);
    CPPUNIT_TEST(missingEqualsWritesNoFile);
    CPPUNIT_TEST(outputLoadsAsTheVendorLayer);
    CPPUNIT_TEST(unwritablePath);
    CPPUNIT_TEST_SUITE_END();

public:
    void usageWithoutFileName() {
        TempDir dir;
        // An empty argument leaves the file name empty, so the second "" is again taken as the
        // file name and never reaches the check for "=". Both cases end with the usage and no
        // error line.
        for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
            const auto run = runProgram(dir, commandLine(args));
            CPPUNIT_ASSERT_EQUAL(2, run.exitCode);
            CPPUNIT_ASSERT_EQUAL(kUsage, run.out);
            CPPUNIT_ASSERT_EQUAL(std::string(), run.err);
        }
    }

    void writesSortedItemsWithTheLastValueAndNoFinalLineFeed() {
        TempDir dir;
        writeFile(dir.file("out.xml"), std::string(500, 'x'));  // a longer file is emptied first
        // The pairs go into a sorted map: a=3 overwrites a=1, and a is written before b although b
        // was given first.
        const auto run = runProgram(dir, commandLine({dir.file("out.xml"), "b=2", "a=1", "a=3"}));
        CPPUNIT_ASSERT_EQUAL(0, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string(), run.out + run.err);
        CPPUNIT_ASSERT_EQUAL(std::string("<?xml version=\"1.0\"?>\n<Config>\n <Item name=\"a\" value=\"3\" />\n"
                                         " <Item name=\"b\" value=\"2\" />\n</Config>"),
                             readFile(dir.file("out.xml")));
    }

    void missingEqualsWritesNoFile() {
        TempDir dir;
        // Index 3 is "b": the program is 0, the file name 1 and "a=1" 2. Parsing ends before the
        // writing step, so the valid a=1 leaves no file behind either.
        auto run = runProgram(dir, commandLine({dir.file("out.xml"), "a=1", "b"}));
        CPPUNIT_ASSERT_EQUAL(2, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string("Missing '=' in the parameter: 3\n"), run.err);
        CPPUNIT_ASSERT_EQUAL(kUsage, run.out);
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("out.xml")));

        writeFile(dir.file("out.xml"), "kept");
        run = runProgram(dir, commandLine({dir.file("out.xml"), "b"}));
        CPPUNIT_ASSERT_EQUAL(2, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), readFile(dir.file("out.xml")));
    }

    void outputLoadsAsTheVendorLayer() {
        TempDir dir;
        const std::string path = dir.file("Vendor.xml");
        // The pair "x==y" is split at its first "=" only, here the one after Eq. "a&b&amp;" shows
        // that text which already looks escaped is escaped again. The literal before "ber" is
        // split because b and e are hex digits and would be read into the \x9C escape.
        const struct {
            const char* name;
            const char* value;
        } items[] = {
            {"Quote", "say \"hi\""},  {"Amp", "a&b&amp;"},        {"Less", "<tag attr=\"1\">"},
            {"Eq", "x==y"},           {"Empty", ""},             {"\xC3\x9C" "ber", "\xE2\x82\xAC 5"},
            {"Apos", "it's > that"},  {"Path", "/opt/app/bin/"},
        };
        // The leading empty argument is skipped, and path becomes the file name.
        std::vector<std::string> args = {"", path};
        for (const auto& item : items) args.push_back(std::string(item.name) + "=" + item.value);
        const auto run = runProgram(dir, commandLine(args));
        CPPUNIT_ASSERT_EQUAL(0, run.exitCode);

        const std::string text = readFile(path);
        // The raw text is checked as well as the loaded values: quotes, "&" and "<" are escaped,
        // while ">" stays as it is.
        CPPUNIT_ASSERT(text.find("value=\"say &quot;hi&quot;\"") != std::string::npos);
        CPPUNIT_ASSERT(text.find("value=\"a&amp;b&amp;amp;\"") != std::string::npos);
        CPPUNIT_ASSERT(text.find("value=\"&lt;tag attr=&quot;1&quot;>\"") != std::string::npos);

        qmutils::Config config;
        ZeltrovaException ex;
        const bool ok = config.load(qmdisk::Env::Default(), "Vendor", path, ex);
        CPPUNIT_ASSERT_MESSAGE(ex.format(), ok);
        for (const auto& item : items) {
            const qmutils::Config::Item* found = config.findItem(item.name);
            CPPUNIT_ASSERT_MESSAGE(item.name, found != nullptr);
            // Both sides are made std::string so that the contents are compared, not pointers.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(item.name, std::string(item.value), std::string(found->value()));
            CPPUNIT_ASSERT_EQUAL(qmutils::Config::kVendorLayer, found->layer());
        }
    }

    void unwritablePath() {
        TempDir dir;
        // Paths that cannot be opened for writing even by root: a missing folder, a folder itself.
        for (const std::string& path : {dir.file("missing/Vendor.xml"), dir.path()}) {
            // Parsing succeeds here, so no usage is printed. A failure to open gives 2, not the 3
            // of a failed write.
            const auto run = runProgram(dir, commandLine({path, "a=1"}));
            CPPUNIT_ASSERT_EQUAL(2, run.exitCode);
            CPPUNIT_ASSERT_EQUAL(std::string("Failed to open file\n"), run.err);
            CPPUNIT_ASSERT_EQUAL(std::string(), run.out);
        }
        // The failed run must not have created the missing parent folder.
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("missing")));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CfgWrightProgramTest);
