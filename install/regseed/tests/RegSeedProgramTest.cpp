// Runs the built regseed and checks the files it writes, its lines and its exit codes.
#include <cppunit/extensions/HelperMacros.h>

#include "Env.h"
#include "ProgramRun.h"
#include "RegSeed.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::readFile;
using zeltrova_test::runProgram;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// Path of the built program, compiled in through the macro; the tests start it as a separate
// process and judge it by its exit code, output and files.
const std::string kProgram = REGSEED_PROGRAM;

// The build folder as linked into this test. at() throws when string 200 is missing, so the test
// stops there instead of comparing against an empty path.
std::string buildPath() {
    return std::string(regseed::builtInResources().strings.at(regseed::kBuildPathString));
}

// The file that regseed must write for resource id when the application folder reads appDir.
std::string expectedFile(int id, const std::string& appDir) {
    // Replaces first, then converts line ends: with appDir "/t/App", a template line
    // "1,AppDir,<build folder>" ending in LF becomes "1,AppDir,/t/App" ending in CR LF. These are
    // regseed's own functions, so the tests also look for some literal lines that do not depend on
    // them.
    return regseed::toCrLf(
        regseed::replaceBuildPath(regseed::builtInResources().data.at(id), buildPath(), appDir));
}

// A copy of the program inside folder, so that its own folder is the application folder.
std::string copyProgramInto(const std::string& folder) {
    const std::string copy = folder + "/regseed";
    qmdisk::Env* env = qmdisk::Env::Default();
    // The mode is set explicitly because the copy has to be executable to be run; && leaves it
    // untouched when the copying failed.
    CPPUNIT_ASSERT(qmdisk::copyFile(env, kProgram, copy) && env->setPermissions(copy, 0755));
    return copy;
}

}  // namespace

// Each test works in its own TempDir, so no files pass from one test to another. A new test method
// must also be listed in the suite below, or it compiles but does not run.
class RegSeedProgramTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(RegSeedProgramTest);
    CPPUNIT_TEST(argumentNamesTheApplicationFolder);
    CPPUNIT_TEST(programFolderIsTheApplicationFolderWithoutOneArgument);
    CPPUNIT_TEST(existingFolderAndFilesAreReplaced);
    CPPUNIT_TEST(failuresEndWithTheirCodes);
    CPPUNIT_TEST_SUITE_END();

public:
    void argumentNamesTheApplicationFolder() {
        TempDir dir;
        const std::string app = dir.file("App");
        qmdisk::createDirectories(qmdisk::Env::Default(), app);
        // As installers hand it over: with either separator, or with a stray quote left by their quoting.
        for (const std::string& arg : {app + "/", app + "\\", app + "\"", "\"" + app + "/\"", app}) {
            // Makes each pass create the folder and both files anew; otherwise files from the pass
            // before could satisfy the checks.
            qmdisk::deleteDirectory(qmdisk::Env::Default(), app + "/components");
            const auto run = runProgram(dir, {kProgram, arg});
            CPPUNIT_ASSERT_EQUAL_MESSAGE(arg, 0, run.exitCode);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(arg, std::string(), run.out + run.err);

            const std::string compreg = readFile(app + "/components/compreg.dat");
            // The expected text uses app without a separator for all five spellings: from
            // "\"/t/App/\"" the two quotes go first, then the slash, leaving "/t/App".
            CPPUNIT_ASSERT_EQUAL_MESSAGE(arg, expectedFile(regseed::kCompregResource, app), compreg);
            const std::string xpti = readFile(app + "/components/xpti.dat");
            CPPUNIT_ASSERT_EQUAL_MESSAGE(arg, expectedFile(regseed::kXptiResource, app), xpti);
            // The line ends on both sides pin the whole line, so a separator or quote left behind
            // app would make the search fail.
            CPPUNIT_ASSERT(xpti.find("\r\n1,AppDir," + app + "\r\n") != std::string::npos);
            CPPUNIT_ASSERT(xpti.find("\r\n[Directories,1]\r\n0," + app + "/components\r\n") != std::string::npos);
            CPPUNIT_ASSERT(xpti.find(buildPath()) == std::string::npos);
        }
        // Every line feed of the written files follows a CR, and no CR stands alone.
        const std::string xpti = readFile(app + "/components/xpti.dat");
        CPPUNIT_ASSERT_EQUAL(std::count(xpti.begin(), xpti.end(), '\n'), std::count(xpti.begin(), xpti.end(), '\r'));
        // An empty line must read CR LF CR LF, so two LFs in a row would mean a missing CR.
        CPPUNIT_ASSERT(xpti.find("\r\n") != std::string::npos && xpti.find("\n\n") == std::string::npos);
    }

    // Covers no argument and two arguments; in both cases the folder comes from where the running
    // copy lies, which is why the program is copied into app.
    void programFolderIsTheApplicationFolderWithoutOneArgument() {
        TempDir dir;
        const std::string app = dir.file("App");
        qmdisk::createDirectories(qmdisk::Env::Default(), app);
        const std::string program = copyProgramInto(app);
        for (const auto& argv : {std::vector<std::string>{program}, std::vector<std::string>{program, "/x", "/y"}}) {
            qmdisk::deleteDirectory(qmdisk::Env::Default(), app + "/components");
            const auto run = runProgram(dir, argv);
            CPPUNIT_ASSERT_EQUAL(0, run.exitCode);
            // The folder keeps its trailing separator, so the directory line holds it twice.
            const std::string xpti = readFile(app + "/components/xpti.dat");
            CPPUNIT_ASSERT_EQUAL(expectedFile(regseed::kXptiResource, app + "/"), xpti);
            CPPUNIT_ASSERT(xpti.find("\r\n1,AppDir," + app + "/\r\n") != std::string::npos);
            CPPUNIT_ASSERT(xpti.find("\r\n0," + app + "//components\r\n") != std::string::npos);
            // With two arguments neither may be taken as the application folder.
            CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), "/x/components") &&
                           !qmdisk::fileExists(qmdisk::Env::Default(), "/y/components"));
        }
    }

    void existingFolderAndFilesAreReplaced() {
        TempDir dir;
        const std::string app = dir.file("App");
        qmdisk::createDirectories(qmdisk::Env::Default(), app + "/components");
        // A file regseed does not write; it survives only if the existing folder is reused, not
        // deleted and made again.
        writeFile(app + "/components/other", "kept");
        // One long and one short old file: old bytes remaining after the new text would break the
        // exact comparison below.
        writeFile(app + "/components/compreg.dat", std::string(400000, 'x'));
        writeFile(app + "/components/xpti.dat", "old");
        const auto run = runProgram(dir, {kProgram, app});
        CPPUNIT_ASSERT_EQUAL(0, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(expectedFile(regseed::kCompregResource, app), readFile(app + "/components/compreg.dat"));
        CPPUNIT_ASSERT_EQUAL(expectedFile(regseed::kXptiResource, app), readFile(app + "/components/xpti.dat"));
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), readFile(app + "/components/other"));
    }

    // The steps build on each other and must keep their order: app is missing at first, then gets
    // a folder in the place of compreg.dat, and last one in the place of xpti.dat.
    void failuresEndWithTheirCodes() {
        TempDir dir;
        const std::string app = dir.file("App");
        const std::string components = app + "/components";
        const std::string usage = "Generate compreg.dat and xpti.dat\n";
        // An argument that trims to nothing.
        for (const std::string& arg : {std::string(), std::string("\""), std::string("\"/\"")}) {
            // The third argument, a slash between quotes, loses both quotes and then the slash, so
            // it ends as empty as the first.
            const auto run = runProgram(dir, {kProgram, arg});
            CPPUNIT_ASSERT_EQUAL_MESSAGE(arg, 2, run.exitCode);
            CPPUNIT_ASSERT_EQUAL(usage, run.out);
            CPPUNIT_ASSERT_EQUAL(std::string(), run.err);
        }
        // The application folder does not exist, so its components folder cannot be created: silent.
        auto run = runProgram(dir, {kProgram, app});
        CPPUNIT_ASSERT_EQUAL(3, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string(), run.out + run.err);
        // Only the components level may be created, so the missing application folder must still
        // be missing afterwards.
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), app));

        // A folder where compreg.dat should go: nothing is written.
        qmdisk::createDirectories(qmdisk::Env::Default(), components + "/compreg.dat");
        run = runProgram(dir, {kProgram, app});
        CPPUNIT_ASSERT_EQUAL(4, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string(), run.out);
        // 21 is EISDIR on Linux: the target is a directory.
        CPPUNIT_ASSERT_EQUAL("Failed to open file: " + components + "/compreg.dat\nDos error: 21, error: 21\n",
                             run.err);
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), components + "/xpti.dat"));

        // A folder where xpti.dat should go: compreg.dat stays written.
        qmdisk::deleteDirectory(qmdisk::Env::Default(), components + "/compreg.dat");
        qmdisk::createDirectories(qmdisk::Env::Default(), components + "/xpti.dat");
        // The trailing slash is trimmed, so the path in the error line below still has a single
        // separator before components.
        run = runProgram(dir, {kProgram, app + "/"});
        CPPUNIT_ASSERT_EQUAL(5, run.exitCode);
        CPPUNIT_ASSERT_EQUAL("Failed to open file: " + components + "/xpti.dat\nDos error: 21, error: 21\n", run.err);
        CPPUNIT_ASSERT_EQUAL(expectedFile(regseed::kCompregResource, app), readFile(components + "/compreg.dat"));
    }
};

// Adds the suite to CppUnit's registry at program start, where a runner that uses the registry
// finds it.
CPPUNIT_TEST_SUITE_REGISTRATION(RegSeedProgramTest);
