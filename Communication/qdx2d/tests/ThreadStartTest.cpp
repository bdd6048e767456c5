// qdx2d and docfeeder when the system gives them no thread (a task limit, a cgroup's pids limit): both are built
// here with thread starts that fail on demand (ThreadStartFaults.h). Each row says which program's starts fail and
// from when, and what must come of it: an exit code with the reason, a connection refused while the server goes
// on, or a document stored all the same. None may abort.
#include <cppunit/extensions/HelperMacros.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Lumbrix.h"
#include "LumbrixLocalDocument.h"
#include "ProgramRun.h"
#include "Qdx2dDaemon.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

const std::string kPassword = "Tq4-secret-Lm";
const qdx2d::Logins kLogins = {{"scanner", kPassword}};

// When the starts of the program under test fail: from its start, or (through a switch file) only while a client
// connects, or only while a logged-in client sends a document.
enum class From { kStart, kConnect, kSend };

struct Row {
    const char* what;
    bool docfeeder;  // docfeeder is the program whose starts fail, else qdx2d
    From from;
    // docfeeder's exit code when it runs (From::kStart), else the code of the client's first send: 0, or -1 for a
    // connection that the server would not take.
    int firstExit;
    bool firstStored;  // whether the first document is stored
    const char* said;  // what the failing program says, in its output
};

const Row kRows[] = {
    {"qdx2d, its accept thread", false, From::kStart, -1, false, "cannot start the accept thread"},
    {"qdx2d, a connection's thread", false, From::kConnect, -1, false, "cannot start a thread for the connection"},
    {"qdx2d, page syncs and storing", false, From::kSend, 0, true, ""},
    {"docfeeder, its reader thread", true, From::kStart, 2, false,
     "Failed to initialize, code: 2\nReason: cannot start the connection's reader thread: "},
};

// A document folder of three pages, large enough that their syncs overlap the next page's arrival.
void writeFolder(const std::string& folder) {
    qmdisk::createDirectories(qmdisk::Env::Default(), folder);
    LumbrixLocalDocument document(qmdisk::Env::Default());
    document.setType("invoice");
    document.setAttributes({{"customer", "Smith"}});
    for (int i = 0; i < 3; ++i) {
        const std::string file = folder + "/p" + std::to_string(i) + ".bin";
        writeFile(file, std::string(700 * 1024, static_cast<char>('a' + i)));
        LumbrixLocalDocumentFile* page = document.addPage("id" + std::to_string(i), "application/octet-stream");
        page->setFilePath(file);
        page->setOrigName("p" + std::to_string(i) + ".bin");
    }
    CPPUNIT_ASSERT(document.save(folder + "/document.xml"));
}

// Sends the folder through the library: connects, makes the connection active and sends; the first failing code.
int sendFolder(const std::string& connection, const std::string& folder, bool faultsAfterLogin,
               const std::string& faultSwitch) {
    LumbrixHandle handle = nullptr;
    if (lumbrixInit(connection.c_str(), nullptr, nullptr, nullptr, &handle) != LUMBRIX_OK) return -1;
    std::unique_ptr<LumbrixConnection, int32_t (*)(LumbrixHandle)> closing(handle, lumbrixClose);
    if (const int32_t code = lumbrixSetState(handle, LUMBRIX_STATE_ACTIVE); code != LUMBRIX_OK) return code;
    std::unique_ptr<LumbrixLocalDocument> document = LumbrixLocalDocument::load(qmdisk::Env::Default(), folder);
    CPPUNIT_ASSERT(document != nullptr);
    if (faultsAfterLogin) writeFile(faultSwitch, "");
    const int32_t code = lumbrixSend(handle, document.get(), nullptr);
    qmdisk::deleteFile(qmdisk::Env::Default(), faultSwitch);
    return code;
}

}  // namespace

class ThreadStartTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ThreadStartTest);
    CPPUNIT_TEST(testNoFailedStartEndsAProgram);
    CPPUNIT_TEST_SUITE_END();

public:
    // Every row runs, and the failures of all are reported together.
    void testNoFailedStartEndsAProgram() {
        std::string failures;
        for (const Row& row : kRows) {
            try {
                runRow(row);
            } catch (const CppUnit::Exception& e) {
                failures += std::string("\n") + row.what + ": " + e.what();
            }
        }
        CPPUNIT_ASSERT_MESSAGE(failures, failures.empty());
    }

private:
    static void runRow(const Row& row) {
        const std::string what = row.what;
        TempDir dir;
        const std::string faultSwitch = dir.file("no-threads");
        const std::string folder = dir.file("document");
        writeFolder(folder);
        TempDir serverDir;
        qdx2d::Daemon daemon(qmdisk::Env::Default(), row.docfeeder ? QDX2D_PROGRAM : QDX2D_THREAD_FAULTS_PROGRAM,
                             serverDir.path(), kLogins);
        if (!row.docfeeder) daemon.setEnv("ZELTROVA_THREAD_FAULTS", row.from == From::kStart ? "all" : "while:" + faultSwitch);
        std::string error;
        const bool started = daemon.start(&error);
        if (!row.docfeeder && row.from == From::kStart) {
            // It ends at once, with its exit code for a server that cannot serve and the reason.
            CPPUNIT_ASSERT_MESSAGE(what, !started);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what + ": " + daemon.printed(), 2, daemon.wait());
            CPPUNIT_ASSERT_MESSAGE(what + ": " + daemon.printed(), daemon.printed().find(row.said) != std::string::npos);
            return;
        }
        CPPUNIT_ASSERT_MESSAGE(what + ": " + error, started);
        const std::string connection = daemon.connection("scanner", kPassword);

        int first;
        std::string said;
        if (row.docfeeder) {
            const zeltrova_test::ProgramRun run = zeltrova_test::runProgram(
                dir, {DOCFEEDER_THREAD_FAULTS_PROGRAM, connection, folder}, {{"ZELTROVA_THREAD_FAULTS", "all"}}, 60000);
            first = run.exitCode;
            said = run.out + run.err;
        } else {
            if (row.from == From::kConnect) writeFile(faultSwitch, "");
            first = sendFolder(connection, folder, row.from == From::kSend, faultSwitch);
            qmdisk::deleteFile(qmdisk::Env::Default(), faultSwitch);
            said = daemon.printed();
        }
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what + ": " + said, row.firstExit, first);
        CPPUNIT_ASSERT_MESSAGE(what + ": " + said, said.find(row.said) != std::string::npos);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what, size_t{row.firstStored ? 1u : 0u}, daemon.folders().size());

        // The server still serves, as soon as threads can be had again.
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what + ": " + daemon.printed(), 0, sendFolder(connection, folder, false, faultSwitch));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what, size_t{row.firstStored ? 2u : 1u}, daemon.folders().size());
        CPPUNIT_ASSERT_MESSAGE(what, daemon.leftInWork().empty());
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what + ": " + daemon.printed(), 0, daemon.stop());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ThreadStartTest);
