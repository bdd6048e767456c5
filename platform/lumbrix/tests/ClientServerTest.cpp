// The QDX2 client against the server in this process: logins, document sends and their failures, requests,
// and a peer that breaks the protocol.
#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <thread>
#include <string>

#include "FaultInjectionEnv.h"
#include "Harness.h"
#include "LumbrixLocalDocument.h"
#include "Protocol.h"
#include "SyncHookFile.h"
#include "TempDir.h"
#include "net/Frame.h"
#include "qmdisk.h"

using lumbrix_test::Events;
using lumbrix_test::Harness;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// A document with pages of the given contents, files in dir.
std::unique_ptr<LumbrixLocalDocument> makeDocument(const TempDir& dir, const std::vector<std::string>& contents) {
    // Builds the document entirely through the client's setters. Each field gets a value that
    // testSendDeliversEverything later compares on the server's side, so changing a value here
    // means changing it there too.
    auto document = std::make_unique<LumbrixLocalDocument>(qmdisk::Env::Default());
    document->setType("invoice");
    document->setId("id-7");
    document->setSendFlag(1);
    // One value holds a character of two bytes in UTF-8 and the other is empty, so a send has to
    // carry both through unchanged.
    document->setAttributes({{"customer", "M\xC3\xBCller"}, {"empty", ""}});
    for (size_t i = 0; i < contents.size(); ++i) {
        // Files are named by page index alone: a second document made in the same dir overwrites
        // page0.bin of the first. Tests that have two documents under way at once therefore give
        // each its own TempDir.
        const std::string path = dir.file("page" + std::to_string(i) + ".bin");
        writeFile(path, contents[i]);
        LumbrixLocalDocumentFile* page = document->addPage("p" + std::to_string(i), "application/octet-stream");
        page->setFilePath(path);
        page->setState(3);
        // This attribute reaches the server only on a connection that agreed on FILEATTRIBUTES;
        // see testPageAttributesOnlyWhenAgreed.
        page->setAttribute("side", "front");
    }
    return document;
}

using StatusPtr = std::unique_ptr<LumbrixDocumentSendStatus, void (*)(LumbrixDocumentSendStatus*)>;
StatusPtr makeStatus(LumbrixDocumentI* document) {
    // The status is made for one document and is freed by the library's own delete function, not
    // by delete. Callers declare it after the document, so it goes first.
    return StatusPtr(lumbrixDocumentSendStatusCreate(document), lumbrixDocumentSendStatusDelete);
}

// Gives n bytes in a fixed pattern that repeats every 256. As 131 is odd, the first 256 positions
// hit every byte value exactly once: position 0 gives 0, position 1 gives 131, position 2 gives
// 262 & 0xFF = 6. bytes(256) is thus a page with all values, zero bytes included.
std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) & 0xFF);
    return s;
}

// Makes the harness's server refuse every document of type "refused" with "not this one"; it takes the others.
void refuseTypeRefused(LumbrixServerConfig& config) {
    // The callback already in config is copied into take before the assignment replaces it, so the
    // new callback can hand on whatever it does not refuse. Without that copy the harness would no
    // longer record what it received.
    config.document = [take = config.document](const LumbrixReceivedDocument& document, std::string& message) {
        if (document.type != "refused") return take(document, message);
        message = "not this one";
        return int32_t{LUMBRIX_E_REFUSED};
    };
}

// The event types a client saw that belong to document sends, in order.
std::vector<int32_t> sendEvents(Events& events) {
    // The list is copied under the events' own mutex, so a caller can walk through the result
    // without holding it while more events come in.
    std::lock_guard<std::mutex> lock(events.mutex);
    std::vector<int32_t> types;
    for (const int32_t type : events.types) {
        // Other events, such as the authorization response of the login, are left out, so the
        // tests can compare whole sequences.
        if (type == LUMBRIX_EVENT_QUEUE_STATUS || type == LUMBRIX_EVENT_DOCUMENT_SET_SENT ||
            type == LUMBRIX_EVENT_DOCUMENT_SET_FAILED)
            types.push_back(type);
    }
    return types;
}

// Makes the server hold the document of type "first" until a file in its spool is one that seen accepts (or half
// a minute has passed), and then for linger more; overlapped tells whether such a file came.
void holdFirstUntil(LumbrixServerConfig& c, std::atomic<bool>& overlapped, std::chrono::milliseconds linger,
                    std::function<bool(const LumbrixReceivedDocument&, const std::string&, uint64_t)> seen) {
    // overlapped is held by reference and written from the server's callback, so the caller must
    // declare it before the Harness. The spool path, linger and seen are copied and have no such
    // condition.
    c.document = [take = c.document, spool = c.spoolFolder, &overlapped, linger, seen](
                     const LumbrixReceivedDocument& document, std::string& message) {
        // Documents of other types are handed straight on, so the hold affects only the one the
        // test named "first".
        if (document.type != "first") return take(document, message);
        // At most 3000 rounds of 10 ms, about half a minute. If nothing acceptable turns up,
        // overlapped stays false and the document is still stored, so the test fails on its own
        // check instead of hanging.
        for (int i = 0; i < 3000 && !overlapped; ++i) {
            std::vector<std::string> names;
            qmdisk::Env::Default()->getChildren(spool, names);
            for (const std::string& name : names) {
                const std::string path = qmdisk::joinPath(spool, name);
                uint64_t size = 0;
                // A file may be gone between the listing and this call; it is then skipped, as its
                // size cannot be had. The callback's own document is passed to seen so that it can
                // tell that document's pages from others.
                if (qmdisk::Env::Default()->getFileSize(path, size) && seen(document, path, size)) overlapped = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The wait comes after the loop whichever way it ended. It gives frames sent behind the
        // awaited page time to arrive before the first document is answered.
        std::this_thread::sleep_for(linger);
        return take(document, message);
    };
}

// An Env whose page syncs wait until the test lets them through (or a minute has passed), so that what the server
// does before they end can be seen.
class GatedSyncEnv : public qmdisk::EnvWrapper {
public:
    GatedSyncEnv() : EnvWrapper(qmdisk::Env::Default()) {}
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) override {
        // Only temp files are wrapped; everything else goes to the default Env. The hook keeps
        // this pointer, so the GatedSyncEnv must outlive every file made through it, which is why
        // the test declares it before its Harness.
        return zeltrova_test::SyncHookFile::wrap(EnvWrapper::newTempFile(dir, prefix, suffix, path),
                                                 [this] { pass(); });
    }
    // Lets every sync through, now and from now on.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is never set back, so a sync that begins after this call finds the gate open
        // and does not wait. All waiters are woken, as several pages may be held at once.
        open_ = true;
        changed_.notify_all();
    }
    // Syncs that have gone through.
    size_t passed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return passed_;
    }

private:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait gives up the mutex, so open() and passed() can be called while syncs are held.
        // The predicate covers an open() that came before the wait as well as spurious wakeups.
        changed_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
        // Counted after the wait, so a held sync does not show in passed(). One let go by the
        // minute's limit is counted like any other.
        ++passed_;
    }

    // Guards passed_ and open_, which the syncing threads and the test's thread both use.
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t passed_ = 0;
    bool open_ = false;
};

}  // namespace

// The fixture has no members and each test builds its own Harness, so the tests share no state and
// can run in any order. A new test method must also be named in the suite list below; otherwise it
// compiles but is not run.
class ClientServerTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ClientServerTest);
    CPPUNIT_TEST(testConnectionStringsAndUnreachableServer);
    CPPUNIT_TEST(testLoginsAreCheckedAndPasswordsNotLogged);
    CPPUNIT_TEST(testSendDeliversEverything);
    CPPUNIT_TEST(testPageAttributesOnlyWhenAgreed);
    CPPUNIT_TEST(testLogLinesCountPages);
    CPPUNIT_TEST(testRefusedSends);
    CPPUNIT_TEST(testBrokenPageIsNotDelivered);
    CPPUNIT_TEST(testSpoolFailureIsNotAcknowledged);
    CPPUNIT_TEST(testDocumentIsTakenWhileItsLastPageSyncs);
    CPPUNIT_TEST(testStartedDocumentTravelsWhileTheOneBeforeIsStored);
    CPPUNIT_TEST(testAnswersKeepTheOrderOfRequests);
    CPPUNIT_TEST(testDocumentAfterAFailedOneIsWithdrawn);
    CPPUNIT_TEST(testStartAndFinishOutOfTurn);
    CPPUNIT_TEST(testFileAndTaskRequests);
    CPPUNIT_TEST(testFunctionCalls);
    CPPUNIT_TEST(testServerGoneIsReported);
    CPPUNIT_TEST(testProtocolViolationsEndTheConnection);
    CPPUNIT_TEST_SUITE_END();

public:
    // Tells two kinds of failure apart by their code: a connection string that cannot be used
    // gives LUMBRIX_E_ARGUMENT, a usable one with no server behind it gives LUMBRIX_E_CONNECT.
    void testConnectionStringsAndUnreachableServer() {
        LumbrixHandle handle = nullptr;
        // Each string breaks one rule: no settings at all, words without a value, a port above
        // 65535 or with letters after the digits, an empty server, a missing or empty user, a
        // negative ping interval, a timeout of zero. The string itself serves as the message, so a
        // failure shows which one was taken.
        for (const char* bad : {"", ";;", "just words", "port=70000;user=u", "port=12x;user=u", "server=;user=u",
                                "port=7723", "user=", "user=u;pingInterval=-1", "user=u;timeout=0"}) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(bad, int32_t{LUMBRIX_E_ARGUMENT},
                                         lumbrixInit(bad, nullptr, nullptr, nullptr, &handle));
        }
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_ARGUMENT}, lumbrixInit(nullptr, nullptr, nullptr, nullptr, &handle));
        uint16_t closedPort;
        {
            Harness gone;
            // The port was in use a moment ago, and the Harness is destroyed at the closing brace,
            // so nothing listens there when the login below is tried.
            closedPort = gone.port();
        }
        const std::string connection = "port=" + std::to_string(closedPort) + ";user=u;password=p";
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_CONNECT},
                             lumbrixInit(connection.c_str(), nullptr, nullptr, nullptr, &handle));
        // The same variable went through all the calls above, so this shows that none of the
        // failures left a handle behind.
        CPPUNIT_ASSERT(handle == nullptr);
    }

    void testLoginsAreCheckedAndPasswordsNotLogged() {
        // Short waits after the failures below, so that the right login that follows is checked soon.
        Harness harness(nullptr, [](LumbrixServerConfig& c) { c.loginLimits.firstDelayMs = 10; });
        Events events;
        LumbrixHandle handle = nullptr;
        // A password that cannot turn up in a log line by chance, so finding it there means that
        // it was logged.
        const std::string wrong = "guess-" + std::string(12, 'q');
        // The three refused logins are a wrong password, an unknown user with a password that is
        // right for another, and no password at all. All must give the same code. Only this first
        // one has a callback, so the event checked below is its own.
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH}, lumbrixInit(harness.connection("user", wrong).c_str(), nullptr,
                                                                  &Events::callback, &events, &handle));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH}, lumbrixInit(harness.connection("nobody", "pass-word").c_str(),
                                                                  nullptr, nullptr, nullptr, &handle));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH},
                             lumbrixInit(("port=" + std::to_string(harness.port()) + ";user=user").c_str(), nullptr,
                                         nullptr, nullptr, &handle));
        std::string message;
        int32_t response = 0;
        CPPUNIT_ASSERT(events.last(LUMBRIX_EVENT_AUTHORIZATION_RESPONSE, message, response));
        CPPUNIT_ASSERT(response != 0);
        // The text does not say which of the two was wrong, so a client cannot learn from it
        // whether a user exists.
        CPPUNIT_ASSERT_EQUAL(std::string("wrong user or password"), message);

        Events accepted;
        // The right login is made after the refusals and before the log is read, so the search
        // below covers the lines of an accepted login as well.
        harness.connect(&accepted);
        CPPUNIT_ASSERT(accepted.last(LUMBRIX_EVENT_AUTHORIZATION_RESPONSE, message, response));
        CPPUNIT_ASSERT_EQUAL(0, response);

        const auto lines = harness.logLines();
        std::vector<std::string> refused;
        for (const std::string& line : lines) {
            CPPUNIT_ASSERT_MESSAGE(line, line.find(wrong) == std::string::npos);
            // This password was sent both with the unknown user and by the accepted login, so
            // neither path may write it to the log.
            CPPUNIT_ASSERT_MESSAGE(line, line.find("pass-word") == std::string::npos);
            if (line.find("login refused") != std::string::npos) refused.push_back(line);
        }
        // The first refusal from the address is logged; the other two go into its summary.
        const std::vector<std::string> expected = {
            "login refused: user \"user\" from 127.0.0.1: wrong user or password"};
        // The whole list is compared, so a second line about a refused login would fail the test
        // just as a missing one would.
        CPPUNIT_ASSERT(expected == refused);
    }

    // Follows one document from end to end: the client's result and events first, then each field
    // the server's callback got, then the page contents and the spool.
    void testSendDeliversEverything() {
        Harness harness;
        Events events;
        LumbrixHandle handle = harness.connect(&events);
        TempDir dir;
        // Larger than one chunk, an empty page, and every byte value.
        const std::vector<std::string> contents = {bytes(200 * 1024 + 17), "", bytes(256)};
        auto document = makeDocument(dir, contents);
        StatusPtr status = makeStatus(document.get());
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSend(handle, document.get(), status.get()));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_DOCUMENT_ACKNOWLEDGED}, lumbrixDocumentSendStatusGetState(status.get()));
        // The document's outcome is reported before the send returns, so closing right away loses nothing.
        CPPUNIT_ASSERT_EQUAL(1, events.count(LUMBRIX_EVENT_DOCUMENT_SET_SENT));
        // One queue status event comes for each page, three here, the empty page included.
        CPPUNIT_ASSERT_EQUAL(3, events.count(LUMBRIX_EVENT_QUEUE_STATUS));

        const auto received = harness.received();
        CPPUNIT_ASSERT_EQUAL(size_t{1}, received.size());
        const LumbrixReceivedDocument& doc = received[0];
        CPPUNIT_ASSERT_EQUAL(std::string("user"), doc.user);
        CPPUNIT_ASSERT_EQUAL(std::string("invoice"), doc.type);
        CPPUNIT_ASSERT_EQUAL(std::string("id-7"), doc.id);
        CPPUNIT_ASSERT_EQUAL(1, doc.sendFlag);
        const std::map<std::string, std::string> attributes = {{"customer", "M\xC3\xBCller"}, {"empty", ""}};
        CPPUNIT_ASSERT(attributes == doc.attributes);
        CPPUNIT_ASSERT_EQUAL(size_t{3}, doc.pages.size());
        for (size_t i = 0; i < 3; ++i) {
            CPPUNIT_ASSERT_EQUAL("p" + std::to_string(i), doc.pages[i].identificator);
            // Page numbers start at 1 while the index starts at 0: the first page, "p0", has
            // number 1.
            CPPUNIT_ASSERT_EQUAL(static_cast<int32_t>(i + 1), doc.pages[i].pageNumber);
            CPPUNIT_ASSERT_EQUAL(3, doc.pages[i].state);
            CPPUNIT_ASSERT_EQUAL(contents[i].size(), static_cast<size_t>(doc.pages[i].size));
        }
        // Compares size and bytes of every page in order, which also shows that no page took over
        // the data of another.
        CPPUNIT_ASSERT(contents == harness.receivedContents());
        // Once the document is delivered, none of its page files may remain in the server's spool
        // folder.
        CPPUNIT_ASSERT(harness.spoolFiles().empty());
    }

    void testLogLinesCountPages() {
        Harness harness;
        LumbrixHandle handle = harness.connect();
        TempDir dir;
        // The rows must run in this order on one harness: receipts count up from 1, so the second
        // row expects receipt 2. The singular "1 page" and the plural "2 pages" are both covered,
        // and a refused document shows its reason in place of a receipt.
        const struct {
            std::vector<std::string> pages;
            bool refused;
            const char* line;
        } cases[] = {
            {{"a"}, false, "accepted document of type \"invoice\" with 1 page from user \"user\", receipt 1"},
            {{"a", "b"}, false, "accepted document of type \"invoice\" with 2 pages from user \"user\", receipt 2"},
            {{"a"}, true, "refused document of type \"invoice\" with 1 page from user \"user\": full"},
        };
        for (const auto& c : cases) {
            if (c.refused) harness.refuseWith("full");
            auto document = makeDocument(dir, c.pages);
            CPPUNIT_ASSERT_EQUAL(c.refused ? int32_t{LUMBRIX_E_REFUSED} : 0,
                                 lumbrixSend(handle, document.get(), nullptr));
            // A document is logged as accepted once its answer is written, so the line may follow the answer.
            const auto logged = [&] {
                // The lines are fetched anew on every call, as the one looked for may be added
                // between two calls. Only an exact match of the whole line counts.
                const auto lines = harness.logLines();
                return std::find(lines.begin(), lines.end(), c.line) != lines.end();
            };
            // Looks every 10 ms for up to 20 seconds, and ends at once when the line is there.
            for (int i = 0; i < 2000 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            CPPUNIT_ASSERT_MESSAGE(c.line, logged());
        }
    }

    void testPageAttributesOnlyWhenAgreed() {
        Harness harness;
        LumbrixHelloData* hello = lumbrixHelloDataCreate("test", "1.0");
        // The order matters: this connection is made before the option is added to hello, so the
        // one object serves for a client without the option and for one with it.
        LumbrixHandle plain = harness.connect(nullptr, hello);
        lumbrixHelloDataAddOption(hello, "FILEATTRIBUTES", "1");
        LumbrixHandle agreed = harness.connect(nullptr, hello);
        // Both logins are over, and the sends below work without the hello data, so it can go
        // here.
        lumbrixHelloDataDelete(hello);
        TempDir dir;
        auto document = makeDocument(dir, {"x"});
        // The same document goes over both connections, so a difference on the server's side can
        // come only from what each login agreed on.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSend(plain, document.get(), nullptr));
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSend(agreed, document.get(), nullptr));
        const auto received = harness.received();
        CPPUNIT_ASSERT_EQUAL(size_t{2}, received.size());
        // Without the option the attributes are left out and the document is still accepted:
        // received[0] came over plain, received[1] over agreed.
        CPPUNIT_ASSERT(received[0].pages[0].attributes.empty());
        const std::map<std::string, std::string> expected = {{"side", "front"}};
        CPPUNIT_ASSERT(expected == received[1].pages[0].attributes);
    }

    // Goes through three refusals, each at a later point: by the client's state, by a cancelled
    // status, and by the server after the document has travelled.
    void testRefusedSends() {
        Harness harness;
        TempDir dir;
        auto document = makeDocument(dir, {"x"});

        // Not active: refused here, before anything is sent.
        LumbrixHandle inactive = harness.connect(nullptr, nullptr, false);
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_STATE}, lumbrixSend(inactive, document.get(), nullptr));

        // Cancelled before the send.
        Events events;
        // A second connection, an active one. The refused send above was on a handle without a
        // callback, so it does not count in events.
        LumbrixHandle handle = harness.connect(&events);
        StatusPtr cancelled = makeStatus(document.get());
        // The cancel is made on the status alone, before any send knows of it; the send has to
        // look at the status it is given and stop.
        lumbrixDocumentSendStatusCancel(cancelled.get());
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_CANCELLED}, lumbrixSend(handle, document.get(), cancelled.get()));

        // The server's document check refuses it: a logical failure carrying the server's reason.
        harness.refuseWith("no room for invoices");
        StatusPtr status = makeStatus(document.get());
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_REFUSED}, lumbrixSend(handle, document.get(), status.get()));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_DOCUMENT_FAILED}, lumbrixDocumentSendStatusGetState(status.get()));
        // Marks a refusal by the receiving side, as opposed to a failure of the connection or of a
        // page file.
        CPPUNIT_ASSERT_EQUAL(1, lumbrixDocumentSendStatusGetLogicalFailure(status.get()));
        CPPUNIT_ASSERT_EQUAL(std::string("no room for invoices"),
                             std::string(lumbrixDocumentSendStatusGetDetail(status.get())));
        // Two documents failed on this handle, the cancelled one and the refused one, and each is
        // reported once.
        CPPUNIT_ASSERT_EQUAL(2, events.count(LUMBRIX_EVENT_DOCUMENT_SET_FAILED));
        CPPUNIT_ASSERT_EQUAL(0, events.count(LUMBRIX_EVENT_DOCUMENT_SET_SENT));
        CPPUNIT_ASSERT(harness.received().empty());
        // A refused document does not end the connection. The ping also gives the server the
        // chance to finish with that document before the spool is looked at.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixPing(handle));
        CPPUNIT_ASSERT(harness.spoolFiles().empty());
    }

    // The first page can be read and the second cannot, so the failure comes in the middle of a
    // document that has already begun. The server must then drop the page it may have spooled.
    void testBrokenPageIsNotDelivered() {
        Harness harness;
        LumbrixHandle handle = harness.connect();
        TempDir dir;
        auto document = makeDocument(dir, {"first", "second"});
        // The second page file disappears between loading and sending.
        qmdisk::deleteFile(qmdisk::Env::Default(), document->getPage(1)->getPath());
        StatusPtr status = makeStatus(document.get());
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_DOCUMENT}, lumbrixSend(handle, document.get(), status.get()));
        // The detail names the page file that could not be read, so a caller can tell which page
        // of the document is at fault.
        CPPUNIT_ASSERT_EQUAL(document->getPage(1)->getPath(),
                             Zeltrova::u8string(lumbrixDocumentSendStatusGetDetail(status.get())));
        // The ping is answered after the server handled the abandoned document on the same connection.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixPing(handle));
        CPPUNIT_ASSERT(harness.received().empty());
        CPPUNIT_ASSERT(harness.spoolFiles().empty());
        // The connection is still good for the next document.
        auto next = makeDocument(dir, {"ok"});
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSend(handle, next.get(), nullptr));
        CPPUNIT_ASSERT_EQUAL(size_t{1}, harness.received().size());
    }

    void testSpoolFailureIsNotAcknowledged() {
        // Declared before the Harness, whose server creates and writes its spool files through it,
        // so that it outlives the server.
        zeltrova_test::FaultInjectionEnv env;
        Harness harness(&env);
        LumbrixHandle handle = harness.connect();
        TempDir dir;
        auto document = makeDocument(dir, {bytes(100 * 1024)});
        // The answer carries the system's reason.
        const struct {
            void (zeltrova_test::FaultInjectionEnv::*arm)(int);
            std::string detail;
        } cases[] = {
            {&zeltrova_test::FaultInjectionEnv::failAppendAt, "cannot store the page: No space left on device"},
            {&zeltrova_test::FaultInjectionEnv::failSyncAt, "cannot store the page: Input/output error"},
            {&zeltrova_test::FaultInjectionEnv::failCreateAt,
             "cannot store the page: cannot create a file in the spool folder " + harness.spool() +
                 ": No space left on device"},
        };
        // Each row arms one fault for the first operation of its kind from now on: a write, a
        // sync, a file creation. The fault strikes once, so the rows do not disturb each other on
        // the shared connection.
        for (const auto& c : cases) {
            (env.*c.arm)(1);
            StatusPtr status = makeStatus(document.get());
            CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_REFUSED}, lumbrixSend(handle, document.get(), status.get()));
            CPPUNIT_ASSERT_EQUAL(c.detail, std::string(lumbrixDocumentSendStatusGetDetail(status.get())));
        }
        // One injected fault per row. This shows that each refusal above came from its armed fault
        // and that none was left waiting for the next send.
        CPPUNIT_ASSERT_EQUAL(3, env.injected());
        CPPUNIT_ASSERT(harness.received().empty());
        CPPUNIT_ASSERT(harness.spoolFiles().empty());
        // With nothing armed, the same document goes through on the same connection, so the
        // failures left neither the client nor the server in a bad state.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSend(handle, document.get(), nullptr));

        // Pages are flushed while later ones arrive and at the document's end; a failure at either point (the
        // first page's flush comes once a few more pages are in, the last page's only at the end) refuses the
        // whole document and leaves nothing behind.
        auto many = makeDocument(dir, std::vector<std::string>(12, bytes(1000)));
        // The number says which call from now on fails. With one sync and one close for each of
        // the twelve pages, 1 strikes the first page and 12 the last.
        const std::vector<std::pair<void (zeltrova_test::FaultInjectionEnv::*)(int), int>> faults = {
            {&zeltrova_test::FaultInjectionEnv::failSyncAt, 1},
            {&zeltrova_test::FaultInjectionEnv::failSyncAt, 12},
            {&zeltrova_test::FaultInjectionEnv::failCloseAt, 1},
            {&zeltrova_test::FaultInjectionEnv::failCloseAt, 12},
        };
        for (const auto& [arm, n] : faults) {
            (env.*arm)(n);
            CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_REFUSED}, lumbrixSend(handle, many.get(), nullptr));
            // Checked after every fault, so that leftovers of one round cannot be hidden by a
            // later one. By the twelfth call the other pages are complete, and they must go as
            // well.
            CPPUNIT_ASSERT(harness.spoolFiles().empty());
        }
        // Three faults from the first table and four from this one.
        CPPUNIT_ASSERT_EQUAL(7, env.injected());
        // The one document kept is the single page sent between the two tables; none of the
        // twelve-page attempts was delivered.
        CPPUNIT_ASSERT_EQUAL(size_t{1}, harness.received().size());
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSend(handle, many.get(), nullptr));
        CPPUNIT_ASSERT_EQUAL(size_t{2}, harness.received().size());
        // The last send has all twelve pages, so pages of the refused attempts were neither
        // missing from it nor added to it.
        CPPUNIT_ASSERT_EQUAL(size_t{12}, harness.received().back().pages.size());
    }

    void testDocumentIsTakenWhileItsLastPageSyncs() {
        // The callback starts on a document while its page's sync is still under way, so that the two run side by
        // side; the harness's callback keeps it only once pagesOnDisk says the page is on disk.
        GatedSyncEnv env;
        // taken, synced and env are used by reference in the callback, so all three are declared
        // before the Harness.
        std::atomic<bool> taken{false};
        std::atomic<size_t> synced{0};
        Harness harness(&env, [&](LumbrixServerConfig& c) {
            c.document = [take = c.document, &taken, &synced, &env](const LumbrixReceivedDocument& document,
                                                                   std::string& message) {
                // synced is stored before taken. The test reads synced only after it has seen
                // taken set, so it gets the count from the moment the callback began and not the
                // initial zero.
                synced = env.passed();
                taken = true;
                return take(document, message);
            };
        });
        LumbrixHandle handle = harness.connect();
        TempDir dir;
        auto document = makeDocument(dir, {bytes(100 * 1024)});
        // Only started, not sent: lumbrixSend would wait for the server's answer, which cannot
        // come while the gate is shut.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendStart(handle, document.get(), nullptr));
        // Until the callback has come (a minute at most), the page's sync stays held.
        for (int i = 0; i < 6000 && !taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        CPPUNIT_ASSERT(taken);
        // No sync had gone through when the callback began, so it did not wait for the page to be
        // on disk.
        CPPUNIT_ASSERT_EQUAL(size_t{0}, synced.load());
        // Held at the gate, the page is not yet on disk: the callback has not kept the document.
        CPPUNIT_ASSERT(harness.received().empty());
        // Must come before the finish, which waits for an answer that depends on the held sync.
        // Otherwise the finish would last until the gate's own limit of a minute.
        env.open();
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendFinish(handle, document.get()));
        // The page arrives whole although its document was handed over before the sync had ended.
        CPPUNIT_ASSERT(std::vector<std::string>{bytes(100 * 1024)} == harness.receivedContents());
    }

    void testStartedDocumentTravelsWhileTheOneBeforeIsStored() {
        // The server stores the first document only once a page of the second has reached its spool (or a
        // half a minute has passed): the second's pages travel while the first is stored, before it is acknowledged.
        std::atomic<bool> overlapped{false};
        Harness harness(nullptr, [&overlapped](LumbrixServerConfig& c) {
            holdFirstUntil(c, overlapped, std::chrono::milliseconds(0),
                           [](const LumbrixReceivedDocument& first, const std::string& path, uint64_t size) {
                               // The first document's own pages lie in the spool too while it is
                               // being stored. They are ruled out by path, and a file that is
                               // still empty does not count, so overlapped means that data of
                               // another document was written.
                               const bool theFirsts =
                                   std::any_of(first.pages.begin(), first.pages.end(),
                                               [&path](const auto& page) { return page.path == path; });
                               return !theFirsts && size > 0;
                           });
        });
        Events events;
        LumbrixHandle handle = harness.connect(&events);
        // Two folders, because makeDocument gives both documents the same file names and both are
        // read during the same time.
        TempDir dirA, dirB;
        auto first = makeDocument(dirA, {bytes(100 * 1024), "a2"});
        first->setType("first");
        auto second = makeDocument(dirB, {bytes(300 * 1024), "b2"});
        second->setType("second");
        StatusPtr firstStatus = makeStatus(first.get()), secondStatus = makeStatus(second.get());
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendStart(handle, first.get(), firstStatus.get()));
        // This start must return while the first document is still unanswered; the overlap the
        // test looks for depends on it.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendStart(handle, second.get(), secondStatus.get()));
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendFinish(handle, first.get()));
        // Can be checked here because the first document's answer comes after its callback has
        // ended, and only that callback sets the flag.
        CPPUNIT_ASSERT(overlapped);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendFinish(handle, second.get()));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_DOCUMENT_ACKNOWLEDGED},
                             lumbrixDocumentSendStatusGetState(firstStatus.get()));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_DOCUMENT_ACKNOWLEDGED},
                             lumbrixDocumentSendStatusGetState(secondStatus.get()));
        // Stored in the order sent, each whole; each document's events stay together, in that order too.
        const auto received = harness.received();
        CPPUNIT_ASSERT_EQUAL(size_t{2}, received.size());
        CPPUNIT_ASSERT_EQUAL(std::string("first"), received[0].type);
        CPPUNIT_ASSERT_EQUAL(std::string("second"), received[1].type);
        // Four pages, the first document's two before the second's two. The sizes differ, so pages
        // that changed places would show.
        const std::vector<std::string> contents = {bytes(100 * 1024), "a2", bytes(300 * 1024), "b2"};
        CPPUNIT_ASSERT(contents == harness.receivedContents());
        // Two pages each give two progress events and then the result. The second document's pages
        // travelled earlier, but its progress is reported only after the first one's result.
        const std::vector<int32_t> expected = {LUMBRIX_EVENT_QUEUE_STATUS, LUMBRIX_EVENT_QUEUE_STATUS,
                                               LUMBRIX_EVENT_DOCUMENT_SET_SENT, LUMBRIX_EVENT_QUEUE_STATUS,
                                               LUMBRIX_EVENT_QUEUE_STATUS, LUMBRIX_EVENT_DOCUMENT_SET_SENT};
        CPPUNIT_ASSERT(expected == sendEvents(events));
        CPPUNIT_ASSERT(harness.spoolFiles().empty());
    }

    // Writes frames straight to a socket in place of the client, because the test needs an open
    // page, a ping behind it, and control over when the page ends.
    void testAnswersKeepTheOrderOfRequests() {
        // The first document is stored only once the second one's page data has been spooled and a moment more
        // has passed, in which the ping sent after it has come as well: the ping is still answered after the first.
        std::atomic<bool> overlapped{false};
        Harness harness(nullptr, [&overlapped](LumbrixServerConfig& c) {
            // The second's page has six bytes; the first's has five.
            holdFirstUntil(c, overlapped, std::chrono::milliseconds(200),
                           [](const LumbrixReceivedDocument&, const std::string&, uint64_t size) { return size == 6; });
        });
        using lumbrix::net::FrameBuilder;
        namespace proto = lumbrix::proto;
        // A frame is a length, a type byte and the payload. The length counts the type byte but
        // not itself: a ping with a four-byte id has length 5 and takes 9 bytes in all.
        const auto frame = [](uint8_t type, const FrameBuilder& payload) {
            std::string head = FrameBuilder().u32(static_cast<uint32_t>(payload.payload().size() + 1)).payload();
            return head + static_cast<char>(type) + payload.payload();
        };
        // Gives the beginning of a document with one page and its data, but neither the page's end
        // nor the document's. The caller adds those, and so can leave a document open.
        const auto document = [&frame](uint32_t id, const char* type, const std::string& content) {
            const FrameBuilder begin = FrameBuilder().u32(id).str("").str("").str("").str(type).i32(1).map({}).u32(1);
            const FrameBuilder page =
                FrameBuilder().u32(id).str("p").str("m").str("").str("").i32(1).i32(0).i32(0).map({});
            return frame(proto::kDocBegin, begin) + frame(proto::kPageBegin, page) +
                   frame(proto::kPageData, FrameBuilder().u32(id).str(content));
        };
        std::string error;
        auto socket = lumbrix::net::Socket::connectTo("127.0.0.1", harness.port(), 5000, error);
        CPPUNIT_ASSERT_MESSAGE(error, socket.valid());
        // One deadline for the whole test. It is longer than the half minute that holdFirstUntil
        // may take, so a missed overlap shows as a failed check and not as a read that ran out of
        // time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The ids of the next count replies, in the order they come, each with code 0.
        const auto replies = [&socket, deadline](size_t count) {
            std::vector<uint32_t> ids;
            lumbrix::net::Frame reply;
            // If the connection closes or the time runs out, the list comes back short, and the
            // comparison with the expected ids fails.
            while (ids.size() < count &&
                   lumbrix::net::readFrame(socket, reply, deadline) == lumbrix::net::ReadStatus::Ok) {
                // Other frames, such as the answer to the login, are passed over, so callers count
                // only answers to numbered requests.
                if (reply.type != proto::kReply) continue;
                lumbrix::net::FrameParser p(reply.payload);
                // The parser moves on with each read, so the id has to be taken before the code.
                ids.push_back(p.u32());
                CPPUNIT_ASSERT_EQUAL(0, p.i32());
            }
            return ids;
        };
        CPPUNIT_ASSERT(socket.writeAll(frame(proto::kLogin, FrameBuilder().u32(proto::kMagic).u32(proto::kVersion)
                                                                 .str("user").str("pass-word").u8(0).str("").u8(0)) +
                                       frame(proto::kSetState, FrameBuilder().u32(1).i32(LUMBRIX_STATE_ACTIVE))));
        // Waits until the change to the active state is confirmed, so the documents that follow
        // are not refused for the state.
        CPPUNIT_ASSERT((std::vector<uint32_t>{1}) == replies(1));
        // All in one write: document 2 complete, document 3 with its data but without its end,
        // then ping 4. The server thus has the ping at hand while document 2 is still held back.
        CPPUNIT_ASSERT(socket.writeAll(document(2, "first", "first") + frame(proto::kPageEnd, FrameBuilder().u32(2)) +
                                       frame(proto::kDocEnd, FrameBuilder().u32(2)) + document(3, "second", "second") +
                                       frame(proto::kPing, FrameBuilder().u32(4))));
        // Nothing comes for 3, which has not ended yet. The ping could have been answered at once,
        // but its answer must not overtake that of document 2.
        CPPUNIT_ASSERT((std::vector<uint32_t>{2, 4}) == replies(2));
        CPPUNIT_ASSERT(overlapped);
        // Document 3 stayed open across the ping and can still be completed, with an answer of its
        // own.
        CPPUNIT_ASSERT(socket.writeAll(frame(proto::kPageEnd, FrameBuilder().u32(3)) +
                                       frame(proto::kDocEnd, FrameBuilder().u32(3))));
        CPPUNIT_ASSERT((std::vector<uint32_t>{3}) == replies(1));
        CPPUNIT_ASSERT((std::vector<std::string>{"first", "second"}) == harness.receivedContents());
    }

    void testDocumentAfterAFailedOneIsWithdrawn() {
        // The second document is started while the first awaits its answer. When the first fails, the second's end
        // never goes out: the server drops it and stores nothing of it, and finishing it says why.
        const struct {
            const char* what;
            const char* firstType;  // "refused": the server refuses it
            bool firstUnreadable, secondUnreadable;
            int32_t first, second;
            std::vector<const char*> stored;
        } cases[] = {
            {"the server refuses the first", "refused", false, false, LUMBRIX_E_REFUSED, LUMBRIX_E_CANCELLED, {}},
            {"the first cannot be read", "first", true, false, LUMBRIX_E_DOCUMENT, LUMBRIX_E_CANCELLED, {}},
            {"the second cannot be read", "first", false, true, LUMBRIX_OK, LUMBRIX_E_DOCUMENT, {"first"}},
        };
        for (const auto& c : cases) {
            // A new server for each row, so that what it received can be compared with the row
            // alone.
            Harness harness(nullptr, refuseTypeRefused);
            Events events;
            LumbrixHandle handle = harness.connect(&events);
            TempDir dirA, dirB;
            auto first = makeDocument(dirA, {bytes(100 * 1024), "a2"});
            first->setType(c.firstType);
            auto second = makeDocument(dirB, {bytes(100 * 1024), "b2"});
            second->setType("second");
            // Only page 1 is deleted. The 100 KiB of page 0 can still be read, so the failure
            // comes after part of the document may have been sent.
            if (c.firstUnreadable) qmdisk::deleteFile(qmdisk::Env::Default(), first->getPage(1)->getPath());
            if (c.secondUnreadable) qmdisk::deleteFile(qmdisk::Env::Default(), second->getPage(1)->getPath());
            StatusPtr secondStatus = makeStatus(second.get());
            // What the starts return is not checked; a row is judged by the finishes below.
            lumbrixSendStart(handle, first.get(), nullptr);
            lumbrixSendStart(handle, second.get(), secondStatus.get());
            // The older document has to be finished first; testStartAndFinishOutOfTurn shows that
            // the other order is rejected.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.first, lumbrixSendFinish(handle, first.get()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.second, lumbrixSendFinish(handle, second.get()));
            // In the last row the second document fails by its own page file, so this message
            // applies only where it was withdrawn.
            if (c.second == LUMBRIX_E_CANCELLED)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what,
                                             std::string("Not sent: the document before it was not acknowledged"),
                                             std::string(lumbrixDocumentSendStatusGetMessage(secondStatus.get())));
            // What the server stored, once it has handled everything sent on the connection; nothing is left over.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0, lumbrixPing(handle));
            const auto received = harness.received();
            // The counts are compared first. A failed assertion leaves the test, so the loop below
            // cannot index past the end of stored.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.stored.size(), received.size());
            for (size_t i = 0; i < received.size(); ++i)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string(c.stored[i]), received[i].type);
            CPPUNIT_ASSERT_MESSAGE(c.what, harness.spoolFiles().empty());
            // One result per document, in order; a withdrawn document's progress is not reported.
            const std::vector<int32_t> results = [&events] {
                std::vector<int32_t> r;
                for (const int32_t type : sendEvents(events))
                    if (type != LUMBRIX_EVENT_QUEUE_STATUS) r.push_back(type);
                return r;
            }();
            const auto resultOf = [](int32_t code) {
                // A withdrawn document counts as failed: {LUMBRIX_E_REFUSED, LUMBRIX_E_CANCELLED}
                // gives two failed events, {LUMBRIX_OK, LUMBRIX_E_DOCUMENT} gives one sent and
                // then one failed.
                return code == LUMBRIX_OK ? LUMBRIX_EVENT_DOCUMENT_SET_SENT : LUMBRIX_EVENT_DOCUMENT_SET_FAILED;
            };
            CPPUNIT_ASSERT_MESSAGE(c.what, (std::vector<int32_t>{resultOf(c.first), resultOf(c.second)}) == results);
            if (c.second == LUMBRIX_E_CANCELLED) {
                const auto types = sendEvents(events);
                // Finds the first document's result. Progress before it belongs to the first
                // document; any after it would be the second's.
                const auto firstResult = std::find_if(types.begin(), types.end(), [](int32_t type) {
                    return type != LUMBRIX_EVENT_QUEUE_STATUS;
                });
                CPPUNIT_ASSERT_MESSAGE(c.what, std::count(firstResult, types.end(), LUMBRIX_EVENT_QUEUE_STATUS) == 0);
            }
            // The connection goes on.
            auto next = makeDocument(dirB, {"next"});
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0, lumbrixSend(handle, next.get(), nullptr));
        }
    }

    // Fixes the rules for using start and finish, and that breaking them costs an error code but
    // not the connection or the documents already under way.
    void testStartAndFinishOutOfTurn() {
        Harness harness;
        LumbrixHandle handle = harness.connect();
        TempDir dirA, dirB, dirC;
        auto a = makeDocument(dirA, {"a"});
        auto b = makeDocument(dirB, {"b"});
        auto c = makeDocument(dirC, {"c"});
        // Nothing has been started yet, so there is nothing to finish.
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_ARGUMENT}, lumbrixSendFinish(handle, a.get()));
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendStart(handle, a.get(), nullptr));
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendStart(handle, b.get(), nullptr));
        // Two at most: a third is not started; only the oldest is finished; a plain send waits for none.
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_STATE}, lumbrixSendStart(handle, c.get(), nullptr));
        // c was turned away and so never counts as started, while b below is started but is not
        // the oldest. Both give the same code.
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_ARGUMENT}, lumbrixSendFinish(handle, c.get()));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_ARGUMENT}, lumbrixSendFinish(handle, b.get()));
        StatusPtr status = makeStatus(c.get());
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_STATE}, lumbrixSend(handle, c.get(), status.get()));
        // The status is set even though the send was refused at once, so a caller who looks only
        // at the status sees the failure too.
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_DOCUMENT_FAILED}, lumbrixDocumentSendStatusGetState(status.get()));
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendFinish(handle, a.get()));
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendFinish(handle, b.get()));
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSend(handle, c.get(), nullptr));
        const auto contents = harness.receivedContents();
        // c is there once, from the last send. Its two refused attempts reached the server's store
        // in no form.
        CPPUNIT_ASSERT((std::vector<std::string>{"a", "b", "c"}) == contents);
        // A started document that is never finished goes with the connection.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSendStart(handle, a.get(), nullptr));
    }

    void testFileAndTaskRequests() {
        Harness harness;
        // The content's length is passed on its own, 3 for "PNG". One item of each kind is added,
        // so the tests below can see that files and tasks are kept apart.
        lumbrixServerAddContent(harness.server(), LumbrixContentKind::File, "logo.png", "PNG", 3);
        lumbrixServerAddContent(harness.server(), LumbrixContentKind::Task, "nightly", "run", 3);
        Events events;
        LumbrixHandle handle = harness.connect(&events);
        TempDir dir;
        CPPUNIT_ASSERT_EQUAL(0, lumbrixRequestFile(handle, "logo.png", dir.file("logo").c_str()));
        CPPUNIT_ASSERT_EQUAL(std::string("PNG"), zeltrova_test::readFile(dir.file("logo")));
        std::string text;
        int32_t code = 0;
        CPPUNIT_ASSERT(events.last(LUMBRIX_EVENT_PAGE_RECEIVED, text, code));
        // The event names the requested file, not the local path it was written to.
        CPPUNIT_ASSERT_EQUAL(std::string("logo.png"), text);

        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_REFUSED}, lumbrixRequestFile(handle, "other", dir.file("o").c_str()));
        CPPUNIT_ASSERT(events.last(LUMBRIX_EVENT_FILE_REQUEST_FAILED, text, code));
        // The text starts with the requested name, and the reason after it names the file once
        // more.
        CPPUNIT_ASSERT_EQUAL(std::string("other: unknown file: other"), text);
        // A refused request must not leave an empty or partial file at the target path.
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("o")));

        // The caller owns the list: it creates it, has the request fill it, and deletes it.
        LumbrixAttributes* tasks = lumbrixAttributesCreate();
        CPPUNIT_ASSERT_EQUAL(0, lumbrixRequestTaskList(handle, tasks));
        // Only the task is listed; logo.png, which the same server holds as a file, is not.
        CPPUNIT_ASSERT_EQUAL(1u, lumbrixAttributesGetCount(tasks));
        CPPUNIT_ASSERT(lumbrixAttributesGet(tasks, "nightly") != nullptr);
        lumbrixAttributesDelete(tasks);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixRequestTask(handle, "nightly", dir.file("task").c_str()));
        CPPUNIT_ASSERT_EQUAL(std::string("run"), zeltrova_test::readFile(dir.file("task")));
    }

    void testFunctionCalls() {
        Harness harness;
        Events events;
        LumbrixHandle handle = harness.connect(&events);
        uint32_t first = 0, second = 0;
        CPPUNIT_ASSERT_EQUAL(0, lumbrixCallFunction(handle, "echo", "abc", 3, &first));
        // No argument data, given as a null pointer with length 0, is a valid call.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixCallFunction(handle, "echo", nullptr, 0, &second));
        // The ids are what tells two calls apart, so they differ even when the function's name is
        // the same.
        CPPUNIT_ASSERT(first != second);
        // A ping is answered after both calls, so both responses have come by then.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixPing(handle));
        CPPUNIT_ASSERT_EQUAL(2, events.count(LUMBRIX_EVENT_FUNCTION_RESPONSE));
        std::string text;
        int32_t code = 0;
        CPPUNIT_ASSERT(events.last(LUMBRIX_EVENT_FUNCTION_RESPONSE, text, code));
        // The call itself returned 0 although the server refused it: the return value covers only
        // the sending, and the outcome comes with the event.
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_REFUSED}, code);
    }

    void testServerGoneIsReported() {
        // Held by pointer so that the server can be destroyed in the middle of the test, with the
        // client's handle still open.
        auto harness = std::make_unique<Harness>();
        Events events;
        LumbrixHandle handle = nullptr;
        CPPUNIT_ASSERT_EQUAL(0,
                             lumbrixInit(harness->connection().c_str(), nullptr, &Events::callback, &events, &handle));
        // Closed before events goes, also when an assertion ends the test early.
        std::unique_ptr<LumbrixConnection, int32_t (*)(LumbrixHandle)> closer(handle, lumbrixClose);
        // Returns 1 with the one connection of "user" open.
        CPPUNIT_ASSERT_EQUAL(1, lumbrixServerDisconnectUser(harness->server(), "user"));
        // The client learns of the break on its own time, so the test looks every 50 ms for up to
        // 5 seconds.
        for (int i = 0; i < 100 && events.count(LUMBRIX_EVENT_ERROR) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string text;
        int32_t code = 0;
        CPPUNIT_ASSERT(events.last(LUMBRIX_EVENT_ERROR, text, code));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_CONNECTION}, code);
        CPPUNIT_ASSERT_EQUAL(std::string("disconnected by the server: disconnected by the server"), text);
        TempDir dir;
        auto document = makeDocument(dir, {"x"});
        // The loss is remembered: each later call on the handle fails with the same code as the
        // event had.
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_CONNECTION}, lumbrixSend(handle, document.get(), nullptr));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_CONNECTION}, lumbrixPing(handle));
        // The server goes before the client's handle is closed, so the close below has to work
        // with nobody at the other end.
        harness.reset();
        // release() takes the handle from closer, whose deleter would otherwise close it a second
        // time.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixClose(closer.release()));
        // The failed send and ping, the server's end and the close add no further error event: one
        // lost connection is reported once.
        CPPUNIT_ASSERT_EQUAL(1, events.count(LUMBRIX_EVENT_ERROR));
    }

    // Each case is sent on a new connection to the same server, which has to end that connection
    // and go on serving others.
    void testProtocolViolationsEndTheConnection() {
        Harness harness;
        using lumbrix::net::FrameBuilder;
        struct Case {
            const char* what;
            std::string bytes;
        };
        // Gives a correct length for every payload, so a case built with it breaks only the rule
        // it is named after. The two cases about the length itself are written out byte by byte.
        const auto frame = [](uint8_t type, const FrameBuilder& payload) {
            std::string head = FrameBuilder().u32(static_cast<uint32_t>(payload.payload().size() + 1)).payload();
            return head + static_cast<char>(type) + payload.payload();
        };
        const FrameBuilder login = FrameBuilder()
                                       .u32(lumbrix::proto::kMagic)
                                       .u32(lumbrix::proto::kVersion)
                                       .str("user")
                                       .str("pass-word")
                                       .u8(0)
                                       .str("")
                                       .u8(0);
        // The raw cases give the string's size, as a plain literal would end at its first zero
        // byte. A length of 0 is invalid because the type byte is counted. The string case
        // announces 1000 bytes and then ends. The last case sends 65537 bytes, one more than a
        // chunk may have, after a correct login, state change and start of a document, so that
        // only the size is wrong.
        const std::vector<Case> cases = {
            {"oversized length", std::string("\x7F\xFF\xFF\xFF\x01", 5)},
            {"zero length", std::string("\0\0\0\0\x01", 5)},
            {"request before login", frame(lumbrix::proto::kPing, FrameBuilder().u32(1))},
            {"document end without a document",
             frame(lumbrix::proto::kLogin, login) + frame(lumbrix::proto::kDocEnd, FrameBuilder().u32(9))},
            {"string longer than its frame", frame(lumbrix::proto::kLogin, login) +
                                                 frame(lumbrix::proto::kFileRequest, FrameBuilder().u32(1).u32(1000))},
            {"unknown frame type", frame(lumbrix::proto::kLogin, login) + frame(0x55, FrameBuilder())},
            {"page data chunk over 64 KiB",
             frame(lumbrix::proto::kLogin, login) +
                 frame(lumbrix::proto::kSetState, FrameBuilder().u32(1).i32(LUMBRIX_STATE_ACTIVE)) +
                 frame(lumbrix::proto::kDocBegin,
                       FrameBuilder().u32(2).str("").str("").str("").str("t").i32(1).map({}).u32(1)) +
                 frame(lumbrix::proto::kPageBegin,
                       FrameBuilder().u32(2).str("p").str("m").str("").str("").i32(1).i32(0).i32(0).map({})) +
                 frame(lumbrix::proto::kPageData, FrameBuilder().u32(2).str(std::string(64 * 1024 + 1, 'd')))},
        };
        for (const Case& c : cases) {
            std::string error;
            auto socket = lumbrix::net::Socket::connectTo("127.0.0.1", harness.port(), 5000, error);
            CPPUNIT_ASSERT_MESSAGE(error, socket.valid());
            CPPUNIT_ASSERT(socket.writeAll(c.bytes));
            // The server answers at most the login, then closes: reading runs into the end of the stream.
            lumbrix::net::Frame reply;
            // The limit holds for all reads of one case together, so a server that keeps the
            // connection open ends in a failed check and not in a hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            auto status = lumbrix::net::readFrame(socket, reply, deadline);
            // Cases without a login are closed at once, and the first read already shows it. In
            // the others the login's answer comes first.
            if (status == lumbrix::net::ReadStatus::Ok) {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, uint8_t{lumbrix::proto::kLoginReply}, reply.type);
                status = lumbrix::net::readFrame(socket, reply, deadline);
            }
            // Answers to requests before the violation.
            while (status == lumbrix::net::ReadStatus::Ok && reply.type == lumbrix::proto::kReply)
                status = lumbrix::net::readFrame(socket, reply, deadline);
            // Only a closed connection counts. Running out of time gives another status, so a
            // server that just stays silent fails here.
            CPPUNIT_ASSERT_MESSAGE(c.what, status == lumbrix::net::ReadStatus::Closed);
        }
        // A login of another protocol gets an answer that says so.
        std::string error;
        auto socket = lumbrix::net::Socket::connectTo("127.0.0.1", harness.port(), 5000, error);
        CPPUNIT_ASSERT(socket.writeAll(frame(lumbrix::proto::kLogin, FrameBuilder().u32(0x48545450).u32(1))));
        lumbrix::net::Frame reply;
        CPPUNIT_ASSERT(lumbrix::net::readFrame(socket, reply) == lumbrix::net::ReadStatus::Ok);
        lumbrix::net::FrameParser p(reply.payload);
        // The answer comes in a frame that can be read like any other, and its first field is the
        // error code.
        CPPUNIT_ASSERT_EQUAL(uint32_t{LUMBRIX_E_PROTOCOL}, p.u32());
        // The server is still there for well-behaved clients.
        harness.connect();
    }
};

// Enters the suite in CppUnit's registry when the program starts, from where a test runner can
// take it without naming this class.
CPPUNIT_TEST_SUITE_REGISTRATION(ClientServerTest);
