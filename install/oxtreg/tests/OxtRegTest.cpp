/*
 * Checks the parts of oxtreg by themselves, without starting a process: the lookup of the install
 * path, its length limit, the manager's command line and the kill time. The lookup tests write
 * registry text to files in a scratch folder, load it through storeOf and pass the stores to
 * findOfficeInstallPath. The other two tests are plain calls with fixed input and expected
 * results.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <sstream>

#include "OxtReg.h"
#include "TempDir.h"

using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

const std::string kFirstKey = "SOFTWARE\\OpenOffice.org\\UNO\\InstallPath";
const std::string kSecondKey = "SOFTWARE\\OpenOffice.org\\Layers_\\UNO\\InstallPath";

// Writes text as a store file and returns the store loaded from it. Calling it again with the same
// name overwrites the file, so the cases of one test can share a folder. Text that does not load
// fails the calling test.
qmbase::RegistryStore storeOf(const TempDir& dir, const std::string& name, const std::string& text) {
    writeFile(dir.file(name), text);
    qmbase::RegistryStore store(qmdisk::Env::Default());
    ZeltrovaException ex;
    CPPUNIT_ASSERT(store.loadFile(dir.file(name), false, ex));
    return store;
}

}  // namespace

class OxtRegTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(OxtRegTest);
    CPPUNIT_TEST(installPathLookup);
    CPPUNIT_TEST(installPathLengthLimit);
    CPPUNIT_TEST(commandAndProgramFolder);
    CPPUNIT_TEST(killTimeVariable);
    CPPUNIT_TEST_SUITE_END();

public:
    void installPathLookup() {
        TempDir dir;
        // Several rows give the user store a usable path that must not be taken. In "first key
        // only exists through a key below it" the entry for "\Sub" makes the machine's first key
        // exist without a default value, so the lookup ends there and "/u1" is not reached.
        const struct {
            const char* label;
            std::string machine;
            std::string user;
            const char* path;  // null: not found
        } cases[] = {
            {"machine first key wins", kFirstKey + "=/m1\n" + kSecondKey + "=/m2\n", kFirstKey + "=/u1\n", "/m1/"},
            {"machine second key before the user's",
             kSecondKey + "=/m2/\n", kFirstKey + "=/u1\n" + kSecondKey + "=/u2\n", "/m2/"},
            {"user first key", "", kSecondKey + "=/u2\n" + kFirstKey + "=/u1\n", "/u1/"},
            {"only the user's second key", "SOFTWARE\\OpenOffice.org\\Other=/x\n", kSecondKey + "=/opt/oo/program",
             "/opt/oo/program/"},
            {"keys compare without case", "software\\openoffice.org\\uno\\installpath=/lower\n", "", "/lower/"},
            {"trailing separator kept", kFirstKey + "=/opt/o o/program/\n", "", "/opt/o o/program/"},
            {"nothing", "", "", nullptr},
            // The first key that exists is the only one read.
            {"first key without a value", kFirstKey + "\n", kFirstKey + "=/u1\n", nullptr},
            {"first key only exists through a key below it", kFirstKey + "\\Sub=/x\n", kFirstKey + "=/u1\n", nullptr},
            {"empty value", kFirstKey + "=\n", kFirstKey + "=/u1\n", nullptr},
            {"value up to its first zero", kFirstKey + "=/opt/a" + std::string(1, '\0') + "b\n", "", "/opt/a/"},
        };
        for (const auto& c : cases) {
            const auto machine = storeOf(dir, "machine", c.machine);
            const auto user = storeOf(dir, "user", c.user);
            // A marker that must survive a failed lookup: the path is assigned only once a value
            // has passed every check.
            std::string path = "unchanged";
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.path != nullptr, oxtreg::findOfficeInstallPath(machine, user, path));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, std::string(c.path ? c.path : "unchanged"), path);
        }
    }

    void installPathLengthLimit() {
        TempDir dir;
        const qmbase::RegistryStore empty(qmdisk::Env::Default());
        // Characters outside the basic plane take two UTF-16 code units each.
        std::string astral = "/";
        // The leading "/" and 129 characters of two units make 1 + 258 = 259 units, the longest
        // value accepted, though the text is 517 bytes long. A limit counted in bytes would refuse
        // it.
        for (int i = 0; i < 129; ++i) astral += "\xF0\x9F\x93\x84";
        const struct {
            std::string value;
            bool found;
        } cases[] = {
            {"/" + std::string(199, 'a'), true},
            {"/" + std::string(258, 'a'), true},  // 259 code units and the zero fill the 520 bytes offered
            {"/" + std::string(259, 'a'), false},
            {astral, true},  // 259 code units
            {astral + "a", false},
        };
        for (const auto& c : cases) {
            const auto machine = storeOf(dir, "machine", kFirstKey + "=" + c.value + "\n");
            std::string path;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(c.value.size()), c.found,
                                         oxtreg::findOfficeInstallPath(machine, empty, path));
            // The added "/" is not held against the limit, so the longest values come back one
            // unit longer than 259.
            if (c.found) CPPUNIT_ASSERT_EQUAL(c.value + "/", path);
        }
    }

    void commandAndProgramFolder() {
        CPPUNIT_ASSERT_EQUAL(std::string("/opt/bin/"), oxtreg::moduleDirectory("/opt/bin/oxtreg"));
        CPPUNIT_ASSERT_EQUAL(std::string("/"), oxtreg::moduleDirectory("/oxtreg"));
        CPPUNIT_ASSERT_EQUAL(std::string(), oxtreg::moduleDirectory("oxtreg"));
        // The blank in "/opt/o o" stays inside the first element, with no quotes around it.
        const std::vector<std::string> expected = {"/opt/o o/program/unopkg.com", "add", "-f", "--shared",
                                                   "/opt/bin/ZeltrovaOOExt.oxt"};
        CPPUNIT_ASSERT(expected == oxtreg::extensionManagerCommand("/opt/o o/program/", "/opt/bin/"));
    }

    void killTimeVariable() {
        // Anything but a plain positive number gives the default, and so do a leading blank and a
        // number too large for long long. The last two rows mark the upper bound: 4294967295 is
        // refused as kInfinite, 4294967294 is the largest value accepted.
        const struct {
            const char* value;
            unsigned ms;
        } cases[] = {{nullptr, 60000}, {"", 60000},   {"250", 250},       {"1", 1},
                     {"0", 60000},     {"-5", 60000}, {"12x", 60000},     {" 300", 60000},
                     {"99999999999999999999", 60000}, {"4294967295", 60000}, {"4294967294", 4294967294u}};
        for (const auto& c : cases) {
            // The message needs a string, so the null case gets a label of its own.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.value ? c.value : "<unset>", c.ms, oxtreg::killTimeFromVariable(c.value));
        }
    }
};

// Adds the suite to CppUnit's registry, from which a test runner can collect it without naming the
// class.
CPPUNIT_TEST_SUITE_REGISTRATION(OxtRegTest);
