// docfeeder against a scripted QDX2 server: replies that break the protocol, a server that disconnects, texts
// that try to forge or garble docfeeder's output, and a login reply that drips in. Each row gives docfeeder's exit
// code and what it prints.
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DocFeeder.h"
#include "LumbrixTypes.h"
#include "ProgramRun.h"
#include "Protocol.h"
#include "TempDir.h"
#include "net/Frame.h"
#include "qmdisk.h"

using lumbrix::net::Frame;
using lumbrix::net::FrameBuilder;
using lumbrix::net::Socket;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;
namespace proto = lumbrix::proto;

namespace {

// Builds a whole frame: a 32-bit length, the type byte, the payload. The length counts the type
// byte but not itself, so a payload of 31 bytes is announced as 32 and makes a frame of 36.
std::string frameBytes(uint8_t type, const FrameBuilder& payload) {
    return FrameBuilder().u32(static_cast<uint32_t>(payload.payload().size() + 1)).payload() +
           static_cast<char>(type) + payload.payload();
}

// The request id that a client's frame starts with.
uint32_t requestId(const Frame& frame) { return lumbrix::net::FrameParser(frame.payload).u32(); }

// A reply starts with the id of the request it answers, then code and message. What a particular
// request expects beyond that, such as the receipt for DOC_END, goes in rest; leaving it out
// produces a reply that lacks it.
std::string reply(uint32_t id, int32_t code, const std::string& message, const FrameBuilder& rest = FrameBuilder()) {
    return frameBytes(proto::kReply, FrameBuilder().u32(id).i32(code).str(message).append(rest));
}

// The first field is the code that docfeeder prints as its authorization response. The payload is
// 4 + 4 + 1 + 1 + 12 + 5 + 4 = 31 bytes, as each string carries a 4-byte length, which gives the
// 36-byte frame that the drip row counts on.
std::string loginAccepted() {
    return frameBytes(proto::kLoginReply, FrameBuilder().u32(0).str("").u8(0).u8(1).str("scripted").str("1").u32(0));
}

// One answer of a script: when the client's next frame of type `on` arrives, the bytes that answer makes of it go
// back, all at once or (dripMs > 0) a byte at a time with that pause.
struct Step {
    // Compared only while this step is the next one in the script; an earlier or later frame of
    // the same type does not trigger it.
    uint8_t on;
    // Gets the client's frame so that the answer can repeat its request id, which the client
    // chooses and the script cannot know beforehand.
    std::function<std::string(const Frame&)> answer;
    int dripMs = 0;
};

// Takes one connection on a loopback port of its own and plays its script; every other frame is read and left
// unanswered. The connection stays open until the client closes it.
class ScriptedServer {
public:
    // Port 0 lets the system pick a free port. The socket listens before the thread starts, so
    // port() is valid and a client can connect as soon as the constructor returns. A failed listen
    // throws before there is a thread to join. The thread holds this, so the object must not move.
    explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
        std::string error;
        listener_ = Socket::listenOn("127.0.0.1", 0, error);
        CPPUNIT_ASSERT_MESSAGE(error, listener_.valid());
        thread_ = std::thread([this] { serve(); });
    }
    // Wakes the thread wherever it may be blocked, in accept or in a read, by shutting down both
    // sockets, then waits for it.
    ~ScriptedServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            peer_.shutdown();
            listener_.shutdown();
        }
        // Joined after the lock is released: serve() takes the same mutex once accept returns, so
        // joining while holding it could wait forever.
        thread_.join();
    }
    uint16_t port() const { return listener_.localPort(); }

private:
    // Runs on the server's thread: accepts once, then answers frames until the connection ends or
    // a write fails.
    void serve() {
        Socket peer = listener_.accept();
        Socket* socket = nullptr;
        {
            // Checking stopping_ and handing over the peer happen under one lock. Either the
            // destructor finds the connection in peer_ and shuts it down, or this thread sees
            // stopping_ and leaves; without the lock a connection could slip between the two and
            // block the join.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || !peer.valid()) return;
            peer_ = std::move(peer);
            // Later reads and writes go through this pointer without the lock, so the destructor
            // can take the mutex while the thread is blocked in a read.
            socket = &peer_;
        }
        size_t next = 0;
        // Any status but Ok ends the script, which covers the client closing the connection and
        // the destructor's shutdown.
        for (Frame frame; lumbrix::net::readFrame(*socket, frame) == lumbrix::net::ReadStatus::Ok;) {
            // Steps are played strictly in order. With DOC_END next, the frames that carry the
            // document before it are read and dropped. The size test has to come first, since
            // after the last step there is no script_[next].
            if (next == script_.size() || frame.type != script_[next].on) continue;
            const Step& step = script_[next++];
            const std::string bytes = step.answer(frame);
            if (step.dripMs == 0) {
                if (!socket->writeAll(bytes)) return;
                continue;
            }
            for (char byte : bytes) {
                // Asked before each byte, so the destructor waits for about one pause at most and
                // not for the rest of the answer.
                if (stopping_ || !socket->writeAll(std::string(1, byte))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(step.dripMs));
            }
        }
    }

    std::vector<Step> script_;
    Socket listener_;
    // Guards peer_ while it is handed over and the shutdown in the destructor, not the traffic on
    // the socket.
    std::mutex mutex_;
    Socket peer_;
    // Atomic because the drip loop reads it without holding the mutex.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The lines of text but those that start with prefix.
std::string withoutLines(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        // With position 0, rfind looks only at the start of the line, so a prefix further along
        // does not remove it. Each kept line gets a newline, even a last one that had none.
        if (line.rfind(prefix, 0) != 0) kept += line + "\n";
    }
    return kept;
}

}  // namespace

// Runs the docfeeder program itself as a separate process, so exit code and both output streams
// are checked as a user would meet them.
class ScriptedServerTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ScriptedServerTest);
    CPPUNIT_TEST(testMalformedReplies);
    CPPUNIT_TEST_SUITE_END();

public:
    // Sends the same one-page document in every row; only the server's script and the options
    // differ.
    void testMalformedReplies() {
        TempDir dir;
        const std::string folder = dir.file("doc");
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), folder));
        writeFile(dir.file("doc/page.txt"), "the page");
        // The description has to name page.txt as written above, so that the document itself is in
        // order and each failure comes from the server's answers.
        writeFile(dir.file("doc/document.xml"),
                  "<?xml version=\"1.0\"?>\n<Document><Attributes><Attribute name=\"Document.type\" value=\"invoice\"/>"
                  "</Attributes><Files><File name=\"page.txt\" mimeType=\"text/plain\" pageNumber=\"1\"/></Files>"
                  "</Document>\n");

        const Step login{proto::kLogin, [](const Frame&) { return loginAccepted(); }};
        // Code 0 and nothing after the message: the complete form of a SET_STATE reply, against
        // which the row with one extra byte is set.
        const Step activate{proto::kSetState, [](const Frame& f) { return reply(requestId(f), 0, ""); }};
        const auto onDocEnd = [](std::function<std::string(const Frame&)> answer) {
            return Step{proto::kDocEnd, std::move(answer)};
        };
        // The id of the request that made the connection active, for a server that answers it again.
        auto activation = std::make_shared<uint32_t>(0);
        // Both steps share the id through the pointer: this one stores it, the DOC_END step sends
        // it again. They run one after the other on the server's thread, so no lock is needed. It
        // is the first request, hence "request 1" in the expected text.
        const Step activateNoted{proto::kSetState, [activation](const Frame& f) {
                                     *activation = requestId(f);
                                     return reply(*activation, 0, "");
                                 }};
        // A terminal sequence that clears the screen, then a line break and a copy of a success
        // message. Printed raw, it would wipe the output and look like docfeeder's own report.
        const std::string forged = "\x1b[2J\nDocument set was succefully sent\n";
        // The same text as docfeeder must show it: control characters spelled out, so that
        // everything stays on one line.
        const std::string forgedShown = "\\x1b[2J\\nDocument set was succefully sent\\n";
        // A document that could not be sent does not change the exit code: the rows that expect
        // this text also expect 0.
        const std::string sendFailed = "Authorization response: 0\nFailed to sent document set\n";
        // Each row appends the return code, which is 4 after a protocol error, 5 after a
        // disconnect and 6 after a refusal.
        const std::string cannotSend = "Cannot send document, path: " + folder + ", return code: ";

        struct Case {
            const char* what;
            std::vector<Step> script;
            const char* options;  // added to the connection string
            // 0 once the connection is active, even if the document fails; 3 when the active state
            // cannot be set; 2 when the login fails.
            int exitCode;
            std::string out;  // without the queue status lines, whose rates vary
            std::string err;
        };
        // The reason tells two failures apart. A reply that carries the id of DOC_END but cannot
        // be read is an unusable acknowledgement; if the connection fails before such a reply,
        // there is none. In the second row the receipt takes the 4 bytes of 7 and one byte is left
        // over, which is enough to reject the reply.
        const std::vector<Case> cases = {
            {"document acknowledged without its receipt",
             {login, activate, onDocEnd([](const Frame& f) { return reply(requestId(f), 0, ""); })},
             "timeout=5",
             0,
             sendFailed,
             "Error, status=4, protocol error from the server: the reply to DOC_END lacks its receipt\n" + cannotSend +
                 "4\nReason: Unusable acknowledgement from the server: the reply to DOC_END lacks its receipt\n"},
            {"bytes left over after the receipt",
             {login, activate,
              onDocEnd([](const Frame& f) { return reply(requestId(f), 0, "", FrameBuilder().u32(7).u8(0)); })},
             "timeout=5",
             0,
             sendFailed,
             "Error, status=4, protocol error from the server: bytes left over in the reply to DOC_END\n" + cannotSend +
                 "4\nReason: Unusable acknowledgement from the server: bytes left over in the reply to DOC_END\n"},
            {"bytes left over after the SET_STATE reply",
             {login,
              {proto::kSetState, [](const Frame& f) { return reply(requestId(f), 0, "", FrameBuilder().u8('x')); }}},
             "timeout=5",
             3,
             "Authorization response: 0\n",
             "Error, status=4, protocol error from the server: bytes left over in the reply to SET_STATE\n"
             "Failed to set active state, code: 4\n"},
            {"a request answered twice",
             {login, activateNoted,
              onDocEnd([activation](const Frame&) { return reply(*activation, 0, "", FrameBuilder().u32(1)); })},
             "timeout=5",
             0,
             sendFailed,
             "Error, status=4, protocol error from the server: a second reply to request 1\n" + cannotSend +
                 "4\nReason: No acknowledgement from the server\n"},
            {"a reply to a request never made",
             {login, activate, onDocEnd([](const Frame&) { return reply(999, 0, "", FrameBuilder().u32(1)); })},
             "timeout=5",
             0,
             sendFailed,
             "Error, status=4, protocol error from the server: a reply to request 999, which was never made\n" +
                 cannotSend + "4\nReason: No acknowledgement from the server\n"},
            {"DISCONNECT while the document waits for its acknowledgement",
             {login, activate, onDocEnd([](const Frame&) {
                  // Sent in place of a reply. The expected status is 5, so the wait must end
                  // through the disconnect and not through the time-out of 30.
                  return frameBytes(proto::kDisconnect, FrameBuilder().i32(0).str("maintenance at 22:00"));
              })},
             "timeout=30",
             0,
             sendFailed,
             "Error, status=5, disconnected by the server: maintenance at 22:00\n" + cannotSend +
                 "5\nReason: No acknowledgement from the server\n"},
            {"escapes and a forged line in a DISCONNECT",
             {login, activate, onDocEnd([forged](const Frame&) {
                  return frameBytes(proto::kDisconnect, FrameBuilder().i32(0).str(forged));
              })},
             "timeout=30",
             0,
             sendFailed,
             "Error, status=5, disconnected by the server: " + forgedShown + "\n" + cannotSend +
                 "5\nReason: No acknowledgement from the server\n"},
            // Escaped, on its own line, and cut.
            {"a refusal of a megabyte with escapes and a forged line",
             {login, activate, onDocEnd([forged](const Frame& f) {
                  // forged is 38 bytes long, and the limit counts bytes before escaping:
                  // kShownTextBytes - 38 of the x characters remain, followed by "...". The longer
                  // escaped form does not use up more of the limit.
                  return reply(requestId(f), LUMBRIX_E_REFUSED, forged + std::string(1000000, 'x'));
              })},
             "timeout=5",
             0,
             sendFailed,
             cannotSend + "6\nReason: The server refused the document: " + forgedShown +
                 std::string(docfeeder::kShownTextBytes - forged.size(), 'x') + "...\n"},
            {"escapes and a forged line in a login refusal",
             {{proto::kLogin,
               [forged](const Frame&) {
                   // The 3 is the server's code and appears twice in the error output, while the
                   // process itself exits with 2.
                   return frameBytes(proto::kLoginReply, FrameBuilder().u32(3).str(forged).u8(1).u8(0));
               }}},
             "timeout=5",
             2,
             "",
             "Authorization response: 3\n - message: " + forgedShown + "\nFailed to initialize, code: 3\n"},
            // A login reply of 36 bytes, a byte every 250 ms: whole after 9 s, long after the 1 s time-out.
            {"a login reply that drips in",
             {{proto::kLogin, [](const Frame&) { return loginAccepted(); }, 250}},
             "timeout=1",
             2,
             "",
             "Failed to initialize, code: 11\n"},
        };
        for (const Case& c : cases) {
            // A new server for each row, with its own port and the script from its start. It goes
            // out of scope at the end of the row, which joins its thread before the next one
            // begins.
            ScriptedServer server(c.script);
            const std::string connection =
                "server=127.0.0.1;port=" + std::to_string(server.port()) + ";user=u;password=p;" + c.options;
            const zeltrova_test::ProgramRun run =
                zeltrova_test::runProgram(dir, {DOCFEEDER_PROGRAM, connection, folder}, {}, 60000);
            // Used as the message of every check below, so a failing row shows its name and all
            // that docfeeder printed.
            const std::string printed = c.what + std::string(":\n") + run.out + run.err;
            // Checked first, since the exit code and output of a run that was cut off would only
            // mislead.
            CPPUNIT_ASSERT_MESSAGE(printed, !run.timedOut);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(printed, c.exitCode, run.exitCode);
            // Only standard output is filtered. Standard error is compared whole, so an extra line
            // there fails the row.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(printed, c.out, withoutLines(run.out, "Queue status "));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(printed, c.err, run.err);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ScriptedServerTest);
