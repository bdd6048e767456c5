// Device queues: connecting, losing and regaining the server, and sending document folder documents.
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Env.h"
#include "Lumbrix.h"
#include "LumbrixLocalDocument.h"
#include "TestSettings.h"
#include "qmdisk.h"

// Runs a device queue against a local server and acts as the queue's listener. Notifications
// arrive on the queue's worker thread and document checks on a server thread; both leave counters
// or text that the test thread polls through waitFor. The tests cover creation and ping, loss of
// the server, a dropped connection that is regained, and two documents sent in turn. Anything that
// should not happen is gathered in one string, which must be empty at the end.
class TestQueue : public CppUnit::TestFixture, public LumbrixQueueNotifyI {
    CPPUNIT_TEST_SUITE(TestQueue);
    CPPUNIT_TEST(testQueue);
    CPPUNIT_TEST(testQueue2);
    CPPUNIT_TEST(testQueue3);
    CPPUNIT_TEST(testQueue4);
    CPPUNIT_TEST_SUITE_END();

public:
    // The server comes first, because createQueue builds its connection string from that server's
    // port.
    void setUp() override {
        CPPUNIT_ASSERT_EQUAL(0, lumbrixModulesInit(nullptr));
        startServer();
    }

    // The queue goes before the server it talks to, and both before the registry. The collected
    // text is checked last, so that notes made during shutdown count as well.
    void tearDown() override {
        if (queue_) lumbrixQueueDelete(queue_);
        queue_ = nullptr;
        if (server_) lumbrixServerDelete(server_);
        server_ = nullptr;
        lumbrixModulesDestroy();
        pageFile_.clear();
        // Notifications that must never come: a failed document, a document the server found wrong.
        CPPUNIT_ASSERT_EQUAL(std::string(), unexpected());
    }

    // The queue's notifications (called on the queue's worker thread).
    bool onConnectionFailed(const char*, int32_t, const char*) override {
        ++failures_;
        return false;
    }
    void onQueueStatus(const char*, const LumbrixQueueStatus&) override {}
    void onDocumentDone(const char*, LumbrixDocumentI*) override { ++done_; }
    // A null message or detail is replaced by empty text, since appending a null pointer to a
    // std::string is undefined.
    void onDocumentFailed(const char*, LumbrixDocumentI*, const LumbrixDocumentSendStatus* status) override {
        const char* message = lumbrixDocumentSendStatusGetMessage(status);
        const char* detail = lumbrixDocumentSendStatusGetDetail(status);
        noteUnexpected(std::string("document failed: ") + (message ? message : "") + " " + (detail ? detail : ""));
    }

    // An empty connection string must be refused and leave queue_ null, so the same pointer can
    // take the real queue next. A ping that succeeds must not raise the failure count.
    void testQueue() {
        CPPUNIT_ASSERT(lumbrixQueueCreate("Primary", "", nullptr, this, &queue_) != 0);
        CPPUNIT_ASSERT(queue_ == nullptr);
        createQueue(nullptr);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixQueuePing(queue_));
        CPPUNIT_ASSERT_EQUAL(0u, lumbrixQueueGetFailureCount(queue_));
    }

    // Nothing is sent here: the queue has to notice by itself that the server is gone. 100 tries
    // of 100 ms allow it about ten seconds. With no server left, a reconnect must report an error.
    void testQueue2() {
        createQueue(nullptr);
        lumbrixServerDelete(server_);
        // Keeps tearDown from deleting the server a second time.
        server_ = nullptr;
        CPPUNIT_ASSERT(lumbrix_test::waitFor([&] { return failures_ > 0; }, 100));
        CPPUNIT_ASSERT(lumbrixQueueGetFailureCount(queue_) > 0);
        CPPUNIT_ASSERT(lumbrixQueueReconnect(queue_) != 0);
    }

    // Cuts the connection but leaves the server running. The result 1 means exactly one connection
    // of that user was dropped. Unlike in testQueue2, the reconnect must succeed and set the
    // failure count back to 0.
    void testQueue3() {
        createQueue(nullptr);
        CPPUNIT_ASSERT_EQUAL(1, lumbrixServerDisconnectUser(server_, lumbrix_test::firstLogin().c_str()));
        CPPUNIT_ASSERT(lumbrix_test::waitFor([&] { return failures_ > 0; }, 100));
        CPPUNIT_ASSERT(lumbrixQueueGetFailureCount(queue_) > 0);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixQueueReconnect(queue_));
        CPPUNIT_ASSERT_EQUAL(0u, lumbrixQueueGetFailureCount(queue_));
        CPPUNIT_ASSERT_EQUAL(0, lumbrixQueuePing(queue_));
    }

    void testQueue4() {
        LumbrixHelloData* hello = lumbrixHelloDataCreate("test", "1.0");
        lumbrixHelloDataAddOption(hello, "STOREDOCUMENT", "1");
        lumbrixHelloDataAddOption(hello, "FILEATTRIBUTES", "1");
        createQueue(hello);
        // Deleted before any document is sent, so the queue must not need the caller's hello data
        // after creation.
        lumbrixHelloDataDelete(hello);

        LumbrixLocalDocument empty(qmdisk::Env::Default());
        empty.setType("doctype");
        // Set before the send, because the server thread may check the document before
        // lumbrixQueueSend returns.
        expectFiles(0, false);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixQueueSend(queue_, &empty));
        // Also stops waiting when something unexpected is noted, so a refused document fails at
        // once on the next line, with its reason, instead of running out of tries.
        CPPUNIT_ASSERT(lumbrix_test::waitFor([&] { return done_ == 1 || !unexpected().empty(); }));
        CPPUNIT_ASSERT_EQUAL(std::string(), unexpected());
        CPPUNIT_ASSERT_EQUAL(1, done_.load());

        LumbrixLocalDocument withPage(qmdisk::Env::Default());
        withPage.setType("doctype");
        LumbrixLocalDocumentFile* page = withPage.addPage("myPage", "xxx/yyy");
        page->setAttribute("attr1", "v1");
        CPPUNIT_ASSERT(qmdisk::createTempFile(qmdisk::Env::Default(), "lumbrixpage", ".dat", pageFile_));
        // The text is 8 bytes long, the page size that checkDocument insists on.
        CPPUNIT_ASSERT(qmdisk::writeStringToFile(qmdisk::Env::Default(), "testData", pageFile_.getPath()));
        page->setFilePath(pageFile_.getPath());
        expectFiles(1, true);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixQueueSend(queue_, &withPage));
        // done_ counts over the whole test, so the second document brings it to 2.
        CPPUNIT_ASSERT(lumbrix_test::waitFor([&] { return done_ == 2 || !unexpected().empty(); }));
        CPPUNIT_ASSERT_EQUAL(std::string(), unexpected());
        CPPUNIT_ASSERT_EQUAL(2, done_.load());
    }

private:
    // Only the first login may enter. The document handler captures this fixture, so the server
    // must be gone before the fixture is.
    void startServer() {
        LumbrixServerConfig config =
            lumbrix_test::serverConfig([](const std::string& user) { return user == lumbrix_test::firstLogin(); });
        config.document = [this](const LumbrixReceivedDocument& document, std::string& message) {
            return checkDocument(document, message);
        };
        CPPUNIT_ASSERT_EQUAL(0, lumbrix_test::createServer(config, &server_));
    }

    void createQueue(const LumbrixHelloData* hello) {
        // The short ping interval lets the queue find a lost connection within the time that
        // testQueue2 and testQueue3 wait.
        const std::string connection = lumbrix_test::connectionString(lumbrix_test::firstLogin(), "pingInterval=1");
        CPPUNIT_ASSERT_EQUAL(0, lumbrixQueueCreate("Primary", connection.c_str(), hello, this, &queue_));
    }

    // Both values change under one lock, so a check never sees half of an update. Attributes may
    // only be expected along with at least one file, because checkDocument then reads the first
    // page.
    void expectFiles(size_t files, bool pageAttributes) {
        std::lock_guard<std::mutex> lock(mutex_);
        expectedFiles_ = files;
        expectPageAttributes_ = pageAttributes;
    }

    // The server's document check (on a server thread): a refusal reaches the queue as a failed document.
    int32_t checkDocument(const LumbrixReceivedDocument& document, std::string& message) {
        // Held to the end, so the refusal is appended to unexpected_ directly; noteUnexpected
        // would lock the same non-recursive mutex again.
        std::lock_guard<std::mutex> lock(mutex_);
        if (document.type != "doctype") message = "type " + document.type;
        else if (document.pages.size() != expectedFiles_) message = "files " + std::to_string(document.pages.size());
        else if (expectPageAttributes_ && (document.pages[0].attributes.size() != 1 ||
                                           document.pages[0].attributes.at("attr1") != "v1" ||
                                           document.pages[0].size != 8))
            message = "page attributes or content";
        if (message.empty()) return 0;
        unexpected_ += "server: " + message + "; ";
        return 1;
    }

    void noteUnexpected(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        unexpected_ += what + "; ";
    }

    std::string unexpected() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, so the caller can compare it while other threads go
        // on adding.
        return unexpected_;
    }

    LumbrixServer* server_ = nullptr;
    LumbrixQueue* queue_ = nullptr;
    qmdisk::AutoDeleteFile pageFile_;
    std::atomic<int> failures_{0};
    std::atomic<int> done_{0};
    // Guards the two expectations and the unexpected text, which the test, queue and server
    // threads share; the counters are atomic and do without it.
    std::mutex mutex_;
    size_t expectedFiles_ = 0;
    bool expectPageAttributes_ = false;
    std::string unexpected_;
};

CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(TestQueue, "All Tests");
