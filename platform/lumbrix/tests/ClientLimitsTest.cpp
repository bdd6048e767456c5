// The QDX2 client against a server that stops reading, and documents larger than the server's frames.
#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Harness.h"
#include "LumbrixLocalDocument.h"
#include "Protocol.h"
#include "RecordsImpl.h"
#include "TempDir.h"
#include "net/Frame.h"

using lumbrix::net::FrameBuilder;
using lumbrix::net::Socket;
using lumbrix_test::Events;
using lumbrix_test::Harness;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

using Handle = std::unique_ptr<LumbrixConnection, int32_t (*)(LumbrixHandle)>;

// A server that takes the login and the activation, then reads nothing more until it is released.
class StoppedServer {
public:
    StoppedServer() {
        std::string error;
        listener_ = Socket::listenOn("127.0.0.1", 0, error);
        CPPUNIT_ASSERT_MESSAGE(error, listener_.valid());
        // Started in the constructor body, when the members declared after thread_ exist and the
        // socket already listens, so a client can connect before serve() reaches accept.
        thread_ = std::thread([this] { serve(); });
    }
    ~StoppedServer() {
        // Must come before the join: a thread still waiting in accept would otherwise keep the
        // destructor waiting.
        release();
        thread_.join();
    }
    uint16_t port() const { return listener_.localPort(); }
    // Closes the connection with data unread, which resets it and so ends any write blocked on it.
    void release() {
        // The lock settles the race with the end of serve(): either peer_ is already handed over
        // and is closed here, or serve() finds released_ set and lets its own connection close.
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        peer_.close();
        // Shut down rather than closed, because the thread may still be using the listener's
        // descriptor.
        listener_.shutdown();
    }

private:
    void serve() {
        Socket peer = listener_.accept();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (released_ || !peer.valid()) return;
        }
        lumbrix::net::Frame frame;
        if (lumbrix::net::readFrame(peer, frame) != lumbrix::net::ReadStatus::Ok) return;
        lumbrix::net::writeFrame(
            peer, lumbrix::proto::kLoginReply,
            FrameBuilder().u32(0).str("").u8(0).u8(1).str("stopped").str("1").u32(0));
        if (lumbrix::net::readFrame(peer, frame) != lumbrix::net::ReadStatus::Ok) return;
        lumbrix::net::FrameParser p(frame.payload);
        lumbrix::net::writeFrame(peer, lumbrix::proto::kReply, FrameBuilder().u32(p.u32()).i32(0).str(""));
        std::lock_guard<std::mutex> lock(mutex_);
        // Moved into the member, the connection outlives this thread: the client sees a peer that
        // stays connected but takes no data once the buffers are full.
        if (!released_) peer_ = std::move(peer);
    }

    Socket listener_;
    std::thread thread_;
    std::mutex mutex_;
    Socket peer_;
    bool released_ = false;
};

// A one-page document; the page a sparse file of size bytes, so a large one costs no disk.
std::unique_ptr<LumbrixLocalDocument> pageDocument(const TempDir& dir, uintmax_t size) {
    // The page refers to this file by its path, so dir must outlive the sending of the document.
    const std::string path = dir.file("page.bin");
    writeFile(path, "");
    std::filesystem::resize_file(path, size);
    auto document = std::make_unique<LumbrixLocalDocument>(qmdisk::Env::Default());
    document->setType("invoice");
    LumbrixLocalDocumentFile* page = document->addPage("p1", "application/octet-stream");
    page->setFilePath(path);
    return document;
}

std::string lastText(Events& events, int32_t type) {
    std::string text;
    int32_t code = 0;
    events.last(type, text, code);
    return text;
}

}  // namespace

class ClientLimitsTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ClientLimitsTest);
    CPPUNIT_TEST(testSendEndsWhenTheServerStopsReading);
    CPPUNIT_TEST(testOversizedFramesAreRefusedBeforeSending);
    CPPUNIT_TEST_SUITE_END();

public:
    // The send runs on a second thread, so that one that hangs fails the test after 60 s instead
    // of blocking it. Each case has its own server and connection, since the connection is given
    // up in both.
    void testSendEndsWhenTheServerStopsReading() {
        struct Case {
            const char* options;
            const char* reason;  // in the error event
        };
        // The send time-out alone; and the keep-alive, which must not wait behind the blocked send.
        const Case cases[] = {
            {"timeout=2", "the server took no data for 2 s; the connection was given up"},
            {"timeout=600;pingInterval=1", "the server does not answer keep-alive pings"},
        };
        // In the first case the limit of 2 s has to end the send. In the second that limit is 600
        // s, far beyond the 60 s waited below, so an end in time must come from the pings sent
        // every second.
        for (const Case& c : cases) {
            StoppedServer server;
            Events events;
            LumbrixHandle raw = nullptr;
            const std::string connection =
                "port=" + std::to_string(server.port()) + ";user=u;password=p;" + c.options;
            CPPUNIT_ASSERT_EQUAL(0, lumbrixInit(connection.c_str(), nullptr, &Events::callback, &events, &raw));
            // Declared after server and events, so the connection is closed before the object its
            // callback writes to is destroyed.
            Handle handle(raw, lumbrixClose);
            CPPUNIT_ASSERT_EQUAL(0, lumbrixSetState(raw, LUMBRIX_STATE_ACTIVE));
            TempDir dir;
            // Far more than the socket buffers between the two hold.
            auto document = pageDocument(dir, uintmax_t{1} << 30);
            auto sending = std::async(std::launch::async, [&] { return lumbrixSend(raw, document.get(), nullptr); });
            const bool ended = sending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            // Comes before get() and the assertions: it breaks the connection under a send that
            // still hangs, without which get(), or the future's destructor after a failed
            // assertion, would go on waiting.
            server.release();
            const int32_t result = sending.get();
            CPPUNIT_ASSERT_MESSAGE(c.options, ended);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.options, int32_t{LUMBRIX_E_CONNECTION}, result);
            // Both cases return the same code, so the text is what shows which limit ended the
            // send.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.options, std::string(c.reason), lastText(events, LUMBRIX_EVENT_ERROR));
        }
    }

    // Sends one document per case over a single connection. A refusal has to leave that connection
    // usable, so each later case also checks the ones before it.
    void testOversizedFramesAreRefusedBeforeSending() {
        Harness harness;
        LumbrixHelloData hello;
        hello.system = "test";
        hello.options = {{"FILEATTRIBUTES", "1"}};
        const size_t limit = lumbrix::net::kMaxFrameLength;
        struct Case {
            const char* what;
            std::function<void(LumbrixLocalDocument&, LumbrixLocalDocumentFile&)> enlarge;
            bool fits;
        };
        const Case cases[] = {
            {"document attribute near the limit",
             [&](LumbrixLocalDocument& d, LumbrixLocalDocumentFile&) {
                 // The 1024 bytes left over must hold the rest of the frame, such as the
                 // attribute's name and the document type.
                 d.setAttributes({{"big", std::string(limit - 1024, 'a')}});
             },
             true},
            {"document attribute over the limit",
             [&](LumbrixLocalDocument& d, LumbrixLocalDocumentFile&) {
                 // 2 << 20 is 2097152 bytes, about twice the 1052672 that the refusal below names.
                 d.setAttributes({{"big", std::string(2 << 20, 'a')}});
             },
             false},
            {"document type over the limit",
             [&](LumbrixLocalDocument& d, LumbrixLocalDocumentFile&) { d.setType(std::string(limit, 't').c_str()); },
             false},
            {"page attribute over the limit",
             [&](LumbrixLocalDocument&, LumbrixLocalDocumentFile& p) {
                 // The value alone is as long as the largest frame, so whatever else goes into the
                 // frame takes it over the limit.
                 p.setAttribute("big", std::string(limit, 'p'));
             },
             false},
            {"page name over the limit",
             [&](LumbrixLocalDocument&, LumbrixLocalDocumentFile& p) { p.setOrigName(std::string(limit, 'n')); },
             false},
        };
        Events events;
        LumbrixHandle handle = harness.connect(&events, &hello);
        TempDir dir;
        // Counts the documents that should have reached the server. It is compared after every
        // case, so a refused document that got through shows up at its own case.
        size_t arrived = 0;
        for (const Case& c : cases) {
            // With a page of 10 bytes, the enlarged field alone decides whether the document fits.
            auto document = pageDocument(dir, 10);
            auto* page = static_cast<LumbrixLocalDocumentFile*>(document->getPage(0));
            c.enlarge(*document, *page);
            const int32_t result = lumbrixSend(handle, document.get(), nullptr);
            if (c.fits) {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0, result);
                ++arrived;
            } else {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, int32_t{LUMBRIX_E_DOCUMENT}, result);
                const std::string note = lastText(events, LUMBRIX_EVENT_LOG);
                CPPUNIT_ASSERT_MESSAGE(
                    c.what + std::string(": ") + note,
                    note.find("the server takes at most 1052672 (1 MiB + 4 KiB)") != std::string::npos);
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, arrived, harness.received().size());
            // Nothing was sent, so the connection carries on.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0, lumbrixPing(handle));
        }
        // Refusals show in the return code and the log event; over the whole run none may be
        // raised as an error event.
        CPPUNIT_ASSERT_EQUAL(0, events.count(LUMBRIX_EVENT_ERROR));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ClientLimitsTest);
