// Runs the built oxtreg against registry stores and a stub extension manager that the test writes.
#include <cppunit/extensions/HelperMacros.h>

#include <filesystem>

#include "Env.h"
#include "OxtReg.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// The path of the built program, set by the build through a macro.
const std::string kProgram = OXTREG_PROGRAM;
// The keys are spelled out here and not taken from kInstallPathKeys, so a changed key in the
// program makes these tests fail.
const std::string kFirstKey = "SOFTWARE\\OpenOffice.org\\UNO\\InstallPath";
const std::string kSecondKey = "SOFTWARE\\OpenOffice.org\\Layers_\\UNO\\InstallPath";

// A scratch office installation with a stub extension manager, and the two registry stores.
class Office {
public:
    // The folder must exist before writeManager puts the stub into it. The store files are not
    // created here, which lets a test run the program without them.
    Office() { qmdisk::createDirectories(qmdisk::Env::Default(), programFolder_); }

    const std::string& programFolder() const { return programFolder_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

    void setStores(const std::string& machine, const std::string& user) {
        writeFile(machineStore_, machine);
        writeFile(userStore_, user);
    }
    // The stub records its program path and arguments, one a line, then runs tail.
    void writeManager(const std::string& tail) {
        // The arguments are recorded before tail runs, so they can be read even when tail fails.
        // The path is built with a single "/", and "$0" shows whether the program did the same.
        const std::string path = programFolder_ + "/unopkg.com";
        writeFile(path, "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                            file("args") + "'\n" + tail + "\n");
        // The program starts the stub directly as an executable, so the file needs its execute
        // permission.
        CPPUNIT_ASSERT(qmdisk::Env::Default()->setPermissions(path, 0755));
    }
    zeltrova_test::ProgramRun run(const std::string& killMs = "") const {
        // The variables point the program at the scratch stores, so the result does not depend on
        // an office installed on the test machine.
        std::vector<std::pair<std::string, std::string>> env = {{"ZELTROVA_REGISTRY_MACHINE", machineStore_},
                                                                {"ZELTROVA_REGISTRY_USER", userStore_}};
        // An empty killMs adds no variable, so such a run does not ask for a kill time of its own.
        if (!killMs.empty()) env.emplace_back(oxtreg::kKillTimeVariable, killMs);
        return zeltrova_test::runProgram(dir_, {kProgram}, env);
    }
    // What the stub saw: its own path, then the arguments.
    std::string expectedArgs() const {
        // Resolved to an absolute path without links, to match the folder that the program derives
        // from its own executable path.
        const std::string programDir = std::filesystem::canonical(kProgram).parent_path().string();
        return programFolder_ + "/unopkg.com\nadd\n-f\n--shared\n" + programDir + "/ZeltrovaOOExt.oxt\n";
    }

private:
    // Must stay the first member: the initialisers below call dir_.file, and members are
    // initialised in the order of their declaration.
    TempDir dir_;
    std::string programFolder_ = dir_.file("Open Office 3/program");
    std::string machineStore_ = dir_.file("machine-registry");
    std::string userStore_ = dir_.file("user-registry");
};

}  // namespace

class OxtRegProgramTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(OxtRegProgramTest);
    CPPUNIT_TEST(registersWithTheMachineStoresFirstKey);
    CPPUNIT_TEST(registersWithTheUserStoresSecondKey);
    CPPUNIT_TEST(noInstallationIsNoFailure);
    CPPUNIT_TEST(managerFailing);
    CPPUNIT_TEST(hangingManagerIsKilledWithItsGroup);
    CPPUNIT_TEST(managerMissing);
    CPPUNIT_TEST_SUITE_END();

public:
    void registersWithTheMachineStoresFirstKey() {
        Office office;
        // The other entries lead to /nowhere/, so choosing the wrong key or store fails to start
        // the stub. The right value has no trailing "/" and holds blanks, which must arrive as one
        // argument.
        office.setStores(kFirstKey + "=" + office.programFolder() + "\n" + kSecondKey + "=/nowhere/\n",
                         kFirstKey + "=/nowhere/\n");
        office.writeManager("exit 0");
        const auto run = office.run();
        CPPUNIT_ASSERT_EQUAL(0, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string("Registration succeeded.\n"), run.out);
        CPPUNIT_ASSERT_EQUAL(std::string(), run.err);
        CPPUNIT_ASSERT_EQUAL(office.expectedArgs(), readFile(office.file("args")));
    }

    void registersWithTheUserStoresSecondKey() {
        Office office;
        // Neither line may count as the first key: one names its parent key, the other is a
        // comment. The user's value ends in "/" and CR LF, so a doubled slash or a carriage return
        // left in the path would show up in the recorded arguments.
        office.setStores("SOFTWARE\\OpenOffice.org\\UNO=/nowhere/\n# " + kFirstKey + "=/nowhere/\n",
                         kSecondKey + "=" + office.programFolder() + "/\r\n");
        office.writeManager("exit 0");
        const auto run = office.run();
        CPPUNIT_ASSERT_EQUAL(0, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string("Registration succeeded.\n"), run.out);
        CPPUNIT_ASSERT_EQUAL(office.expectedArgs(), readFile(office.file("args")));
    }

    void noInstallationIsNoFailure() {
        Office office;
        office.writeManager("exit 0");
        // Neither store exists; then both exist without the keys.
        for (int i = 0; i < 2; ++i) {
            if (i == 1) office.setStores("SOFTWARE\\Other=" + office.programFolder() + "\n", "");
            const auto run = office.run();
            CPPUNIT_ASSERT_EQUAL(0, run.exitCode);
            CPPUNIT_ASSERT_EQUAL(std::string("OpenOffice installation not found\n"), run.err);
            CPPUNIT_ASSERT_EQUAL(std::string(), run.out);
            // No args file means the stub was not started, although it lies ready in the folder
            // that the second pass names under another key.
            CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), office.file("args")));
        }
    }

    void managerFailing() {
        Office office;
        office.setStores(kFirstKey + "=" + office.programFolder() + "\n", "");
        office.writeManager("exit 2");
        const auto run = office.run();
        // The manager's own code 2 appears in the message only; the program itself ends with 1.
        CPPUNIT_ASSERT_EQUAL(1, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string("Process return code: 2\nRegistration failed.\n"), run.err);
        CPPUNIT_ASSERT_EQUAL(std::string(), run.out);
        CPPUNIT_ASSERT_EQUAL(office.expectedArgs(), readFile(office.file("args")));
    }

    void hangingManagerIsKilledWithItsGroup() {
        Office office;
        office.setStores(kFirstKey + "=" + office.programFolder() + "\n", "");
        // The manager starts a helper of its own and waits for it.
        office.writeManager("sleep 60 & echo $! > '" + office.file("helper") + "'\nwait");
        const auto run = office.run("300");
        CPPUNIT_ASSERT(!run.timedOut);
        CPPUNIT_ASSERT_EQUAL(1, run.exitCode);
        // The return code 1 is the one passed to terminate, not one that the stub chose.
        CPPUNIT_ASSERT_EQUAL(std::string("Process did not finished -> will be killed\nProcess return code: 1\n"
                                         "Registration failed.\n"),
                             run.err);
        CPPUNIT_ASSERT_EQUAL(std::string(), run.out);
        const std::string helper = zeltrova_test::firstLineOnceWritten(office.file("helper"), 10000);
        CPPUNIT_ASSERT(!helper.empty());
        // Left alone, the helper would sleep for 60 seconds. Its early end shows that the kill
        // reached the whole process group and not just the shell.
        CPPUNIT_ASSERT(zeltrova_test::processEndsWithin(helper, 10000));
    }

    void managerMissing() {
        Office office;
        office.setStores(kFirstKey + "=" + office.programFolder() + "\n", "");
        // No stub was written, so the start itself fails and no return code line is printed.
        const auto run = office.run();
        CPPUNIT_ASSERT_EQUAL(1, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string("Failed to run process\nRegistration failed.\n"), run.err);
        CPPUNIT_ASSERT_EQUAL(std::string(), run.out);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(OxtRegProgramTest);
