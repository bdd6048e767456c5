/*
 * Runs real child processes, mostly /bin/sh scripts, and judges them by their exit codes, their
 * redirected output and the state of their pids. A Process goes from start to wait or terminate,
 * and exitCode is read after that. The code is the program's own, 128 plus the signal number for a
 * child ended by a signal, or the argument of terminate.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <csignal>

#include "Env.h"
#include "Process.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "qmdisk.h"

using qmbase::Process;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;

namespace {

// A full path is needed, because start does not search PATH, as startFailures shows.
const std::string kShell = "/bin/sh";

// The process group field of /proc/<pid>/stat.
std::string processGroupOf(const std::string& pid) {
    const std::string stat = readFile("/proc/" + pid + "/stat");
    // The program name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last ")". In "12 (a b) S 1 12 0" that is position 7; the state is at 9, the
    // parent at 11 and the group at 13, which yields "12".
    size_t pos = stat.rfind(')') + 2;  // state
    pos = stat.find(' ', pos) + 1;    // parent
    pos = stat.find(' ', pos) + 1;    // group
    return stat.substr(pos, stat.find(' ', pos) - pos);
}

}  // namespace

class ProcessTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ProcessTest);
    CPPUNIT_TEST(argumentsReachTheProgramUnchanged);
    CPPUNIT_TEST(environmentAndRedirection);
    CPPUNIT_TEST(startFailures);
    CPPUNIT_TEST(exitCodesOfSignalsAndDefaultSignalHandling);
    CPPUNIT_TEST(timeOutKillsTheWholeGroup);
    CPPUNIT_TEST(destructorKillsARunningChild);
    CPPUNIT_TEST(executablePath);
    CPPUNIT_TEST_SUITE_END();

public:
    void argumentsReachTheProgramUnchanged() {
        TempDir dir;
        // Arguments that a shell would expand or split must arrive as they are.
        const std::vector<std::string> args = {"a b", "", "it's", "$(touch " + dir.file("expanded") + ")", "*", ";x"};
        // The "sh" after the script becomes $0. Without it the shell would take "a b" as $0 and
        // "$@" would miss the first argument. The brackets in the output make the empty argument
        // visible.
        std::vector<std::string> argv = {kShell, "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; exit 3",
                                         "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = zeltrova_test::runProgram(dir, argv);
        CPPUNIT_ASSERT_EQUAL(3, run.exitCode);
        CPPUNIT_ASSERT_EQUAL(std::string("[a b][][it's][$(touch ") + dir.file("expanded") + ")][*][;x]", run.out);
        // The file would exist if a shell had run the $(touch ...) argument on the way.
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("expanded")));
    }

    void environmentAndRedirection() {
        TempDir dir;
        ::setenv("ZELTROVA_PROCESS_TEST_KEPT", "kept", 1);
        ::setenv("ZELTROVA_PROCESS_TEST_REPLACED", "old", 1);
        Process process;
        process.setEnv("ZELTROVA_PROCESS_TEST_REPLACED", "first");
        process.setEnv("ZELTROVA_PROCESS_TEST_ADDED", "added");
        // The last setEnv for a name wins, over "first" as well as over "old" from our own
        // environment.
        process.setEnv("ZELTROVA_PROCESS_TEST_REPLACED", "new");
        process.redirectStdout(dir.file("out"));
        process.redirectStderr(dir.file("err"));
        ZeltrovaException ex;
        // The grep count of 1 shows that the name was replaced. A second entry for it in the
        // child's environment would give 2, even if echo printed the right value.
        CPPUNIT_ASSERT(process.start({kShell, "-c",
                                      "echo $ZELTROVA_PROCESS_TEST_KEPT $ZELTROVA_PROCESS_TEST_REPLACED "
                                      "$ZELTROVA_PROCESS_TEST_ADDED; env | grep -c ZELTROVA_PROCESS_TEST_REPLACED; "
                                      "echo to-err >&2"},
                                     ex));
        CPPUNIT_ASSERT(process.running());
        CPPUNIT_ASSERT(process.wait(Process::kInfinite) == Process::WaitResult::Exited);
        CPPUNIT_ASSERT(!process.running());
        CPPUNIT_ASSERT_EQUAL(0, process.exitCode());
        CPPUNIT_ASSERT_EQUAL(std::string("kept new added\n1\n"), readFile(dir.file("out")));
        CPPUNIT_ASSERT_EQUAL(std::string("to-err\n"), readFile(dir.file("err")));
        // The child has already been waited for, so there is nothing left to time out on: the
        // result is Failed, not TimedOut.
        CPPUNIT_ASSERT(process.wait(100) == Process::WaitResult::Failed);
        ::unsetenv("ZELTROVA_PROCESS_TEST_KEPT");
        ::unsetenv("ZELTROVA_PROCESS_TEST_REPLACED");
    }

    void startFailures() {
        TempDir dir;
        const struct {
            std::vector<std::string> argv;
        } cases[] = {
            {{}},
            {{dir.file("missing")}},
            {{"sh", "-c", "exit 0"}},  // a bare name is not looked up in PATH
            {{dir.path()}},
        };
        // An argument list that cannot run must fail in start itself, with one entry in ex, and
        // not show up later as a child with an odd exit code.
        for (const auto& c : cases) {
            Process process;
            ZeltrovaException ex;
            CPPUNIT_ASSERT(!process.start(c.argv, ex));
            CPPUNIT_ASSERT_EQUAL(size_t(1), ex.size());
            CPPUNIT_ASSERT(!process.running());
            // Without a child even an endless wait has to return at once; otherwise this test
            // would hang.
            CPPUNIT_ASSERT(process.wait(Process::kInfinite) == Process::WaitResult::Failed);
            CPPUNIT_ASSERT(!process.terminate(1));
        }
        Process process;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(process.start({kShell, "-c", "sleep 5"}, ex));
        // A Process holds one child at a time. The refused start must leave the sleeping child in
        // place, so terminate still ends it and its argument 7 becomes the exit code.
        CPPUNIT_ASSERT(!process.start({kShell, "-c", "exit 0"}, ex));
        CPPUNIT_ASSERT(process.terminate(7));
        CPPUNIT_ASSERT_EQUAL(7, process.exitCode());
    }

    void exitCodesOfSignalsAndDefaultSignalHandling() {
        TempDir dir;
        // $$ is the shell's own pid, so the shell kills itself and the code is 128 + 15 = 143.
        CPPUNIT_ASSERT_EQUAL(128 + SIGTERM, zeltrova_test::runProgram(dir, {kShell, "-c", "kill -TERM $$"}).exitCode);
        // A signal that we ignore must not stay ignored in the child: a shell cannot undo that itself.
        struct sigaction ignore = {}, old = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &old);
        // An ignored signal stays ignored across exec. If start did not reset it, the kill would
        // have no effect and the shell would go on to exit 0.
        const int code = zeltrova_test::runProgram(dir, {kShell, "-c", "kill -PIPE $$; exit 0"}).exitCode;
        ::sigaction(SIGPIPE, &old, nullptr);
        // Compared after the old handling is back, because a failing assertion throws and would
        // skip the restore.
        CPPUNIT_ASSERT_EQUAL(128 + SIGPIPE, code);
    }

    void timeOutKillsTheWholeGroup() {
        TempDir dir;
        Process process;
        ZeltrovaException ex;
        // The child starts a grandchild that would outlive it, then waits.
        CPPUNIT_ASSERT(process.start({kShell, "-c", "sleep 60 & echo $! > " + dir.file("pid") + "; wait"}, ex));
        const std::string child = std::to_string(process.pid());
        // A timeout only ends the waiting; the child goes on until terminate is called.
        CPPUNIT_ASSERT(process.wait(300) == Process::WaitResult::TimedOut);
        CPPUNIT_ASSERT(process.running());
        const std::string grandchild = zeltrova_test::firstLineOnceWritten(dir.file("pid"), 10000);
        CPPUNIT_ASSERT(!grandchild.empty());
        // The child leads a group of its own, named by its pid, and the grandchild inherits it.
        // The test program is in another group, so killing the child's group does not hit the
        // tests.
        CPPUNIT_ASSERT_EQUAL(child, processGroupOf(child));
        CPPUNIT_ASSERT_EQUAL(child, processGroupOf(grandchild));
        CPPUNIT_ASSERT(child != processGroupOf(std::to_string(::getpid())));

        CPPUNIT_ASSERT(process.terminate(1));
        CPPUNIT_ASSERT(!process.running());
        CPPUNIT_ASSERT_EQUAL(1, process.exitCode());
        // The child must be gone when terminate returns. The grandchild is not ours to wait for,
        // so it is given time to disappear.
        CPPUNIT_ASSERT(zeltrova_test::processEndsWithin(child, 0));
        CPPUNIT_ASSERT(zeltrova_test::processEndsWithin(grandchild, 10000));
    }

    void destructorKillsARunningChild() {
        std::string pid;
        {
            Process process;
            ZeltrovaException ex;
            CPPUNIT_ASSERT(process.start({kShell, "-c", "sleep 60"}, ex));
            pid = std::to_string(process.pid());
            // Shows that the pid check can see the running child; without this the check after the
            // block could pass for the wrong reason.
            CPPUNIT_ASSERT(!zeltrova_test::processEndsWithin(pid, 0));
        }
        CPPUNIT_ASSERT(zeltrova_test::processEndsWithin(pid, 0));
    }

    void executablePath() {
        const std::string path = qmbase::currentExecutablePath();
        CPPUNIT_ASSERT(path.starts_with("/"));
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), path));
        // Ties the test to the name of the test program: renaming that program means changing this
        // string.
        CPPUNIT_ASSERT_EQUAL(std::string("base_tests"), qmdisk::File(path).getLeafName());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ProcessTest);
