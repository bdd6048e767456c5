// The document server's threads when the system gives it fewer than it asks for (a task limit, a cgroup's pids
// limit): this program's thread starts fail on demand (ThreadStartFaults.h). Nothing may end the program: the backup
// writer works on with the threads it has, else on the Processor's own thread; a Processor or a console whose thread
// cannot start says so.
#include <cppunit/extensions/HelperMacros.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BackupWriter.h"
#include "Console.h"
#include "Env.h"
#include "Processor.h"
#include "TempDir.h"
#include "ThreadStartFaults.h"
#include "qmdisk.h"

using ZeltrovaServer::BackupWriter;
using ZeltrovaServer::Processor;
using zeltrova_test::TempDir;
namespace thread_starts = zeltrova_test::thread_starts;

namespace {

// Notes which threads sync the backups' folders.
class ThreadsEnv : public qmdisk::EnvWrapper {
public:
    ThreadsEnv() : EnvWrapper(qmdisk::Env::Default()) {}
    bool syncDir(const std::string& dir) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        return EnvWrapper::syncDir(dir);
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

HRESULT noApplication(ReferencedPtr<zcomIApplication>&) { return REGDB_E_CLASSNOTREG; }

}  // namespace

class ThreadStartTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ThreadStartTest);
    CPPUNIT_TEST(testBackupWriterWorksWithTheThreadsItGets);
    CPPUNIT_TEST(testProcessorWithoutAThreadSaysSo);
    CPPUNIT_TEST(testConsoleWithoutAThreadDoesNotOpen);
    CPPUNIT_TEST_SUITE_END();

public:
    void tearDown() override { thread_starts::succeed(); }

    // Rows: how many of the writer's starts succeed. Every backup is whole; with none, the caller (the Processor's
    // thread) made them so before submit returned.
    void testBackupWriterWorksWithTheThreadsItGets() {
        for (const unsigned succeeding : {0u, 1u, 2u, 3u}) {
            const std::string row = "starts that succeed: " + std::to_string(succeeding);
            TempDir dir;
            ThreadsEnv env;
            std::vector<std::shared_ptr<BackupWriter::Ticket>> tickets;
            {
                thread_starts::Scope scope(succeeding);
                BackupWriter writer(&env);
                for (int i = 0; i < 8; ++i) {
                    const std::string folder = dir.file("backup" + std::to_string(i));
                    CPPUNIT_ASSERT(qmdisk::createDirectories(&env, folder));
                    zeltrova_test::writeFile(folder + "/page.tif", "page " + std::to_string(i));
                    tickets.push_back(writer.submit({folder, {"page.tif"}, "<Document/>"}));
                }
                for (const auto& ticket : tickets) {
                    std::string error;
                    CPPUNIT_ASSERT_MESSAGE(row + ": " + error, ticket->wait(error));
                }
            }
            for (int i = 0; i < 8; ++i)
                CPPUNIT_ASSERT_MESSAGE(row, qmdisk::fileExists(&env, dir.file("backup" + std::to_string(i) + "/document.xml")));
            const std::set<std::thread::id> threads = env.threads();
            const bool onCaller = threads.count(std::this_thread::get_id()) != 0;
            CPPUNIT_ASSERT_MESSAGE(row, succeeding == 0 ? threads.size() == 1 && onCaller : !onCaller);
            CPPUNIT_ASSERT_MESSAGE(row, threads.size() <= std::max(succeeding, 1u));
        }
    }

    void testProcessorWithoutAThreadSaysSo() {
        Processor processor(10, noApplication);
        {
            thread_starts::Scope scope(0);
            processor.start();
        }
        CPPUNIT_ASSERT_EQUAL(int{ZeltrovaServer::kAppFailedToInitialize}, processor.applicationState());
        const std::string error = processor.applicationLastError().format();
        CPPUNIT_ASSERT_MESSAGE(error, error.find("Cannot start the Processor's thread: ") != std::string::npos);
        CountingRequest request;
        CPPUNIT_ASSERT(!processor.executeSync(request));
        processor.stop();
        CPPUNIT_ASSERT_EQUAL(0, request.runs);
    }

    void testConsoleWithoutAThreadDoesNotOpen() {
        Processor processor(10, noApplication);
        std::string shown;
        ZeltrovaServer::Console console(processor, [&shown](std::string_view text) { shown += text; }, [] {});
        thread_starts::Scope scope(0);
        CPPUNIT_ASSERT(!console.open());
        CPPUNIT_ASSERT(!console.isRunning());
        console.stop();
        console.waitForInputThread();
    }

private:
    struct CountingRequest : Processor::WorkRequest {
        void execute() override { ++runs; }
        int runs = 0;
    };
};

CPPUNIT_TEST_SUITE_REGISTRATION(ThreadStartTest);
