// The QDX2 server against hostile and failing peers: slow or silent logins, idle and stalled connections,
// logins that try their luck, and peer text that tries to forge log lines.
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "LumbrixAttributes.h"
#include "RecordsImpl.h"
#include "Protocol.h"
#include "TempDir.h"
#include "net/Frame.h"

using lumbrix::net::FrameBuilder;
using lumbrix::net::Socket;
using lumbrix_test::Harness;

namespace {

std::string frameBytes(uint8_t type, const FrameBuilder& payload) {
    std::string head = FrameBuilder().u32(static_cast<uint32_t>(payload.payload().size() + 1)).payload();
    return head + static_cast<char>(type) + payload.payload();
}

std::string loginBytes(const std::string& user, const std::string& password) {
    return frameBytes(lumbrix::proto::kLogin, FrameBuilder()
                                                  .u32(lumbrix::proto::kMagic)
                                                  .u32(lumbrix::proto::kVersion)
                                                  .str(user)
                                                  .str(password)
                                                  .u8(0)
                                                  .str("")
                                                  .u8(0));
}

Socket connectRaw(const Harness& harness) {
    std::string error;
    Socket socket = Socket::connectTo("127.0.0.1", harness.port(), 5000, error);
    CPPUNIT_ASSERT_MESSAGE(error, socket.valid());
    return socket;
}

// Sends a login and answers the server's response code; -1 when no answer came.
int64_t rawLogin(Socket& socket, const std::string& user, const std::string& password) {
    if (!socket.writeAll(loginBytes(user, password))) return -1;
    lumbrix::net::Frame reply;
    const auto status =
        lumbrix::net::readFrame(socket, reply, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (status != lumbrix::net::ReadStatus::Ok || reply.type != lumbrix::proto::kLoginReply) return -1;
    lumbrix::net::FrameParser p(reply.payload);
    return p.u32();
}

// True when the server ends the connection within seconds (whatever it sends before).
bool closedWithin(Socket& socket, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        lumbrix::net::Frame frame;
        const auto status = lumbrix::net::readFrame(socket, frame, deadline);
        if (status == lumbrix::net::ReadStatus::Closed) return true;
        if (status != lumbrix::net::ReadStatus::Ok) return false;
    }
}

// Polls until the server holds count connections; false when it does not within ten seconds.
bool waitForConnections(Harness& harness, size_t count) {
    for (int i = 0; i < 1000; ++i) {
        if (lumbrixServerConnectionCount(harness.server()) == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool logHas(Harness& harness, const std::string& text) {
    for (const std::string& line : harness.logLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

class ServerLimitsTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ServerLimitsTest);
    CPPUNIT_TEST(testLoginHasOneDeadline);
    CPPUNIT_TEST(testSilentPeersDoNotLockOutALogin);
    CPPUNIT_TEST(testEndedConnectionsAreLetGoAtOnce);
    CPPUNIT_TEST(testIdlePeerIsDroppedUnlessItPings);
    CPPUNIT_TEST(testStalledPeerDoesNotHoldUpOthers);
    CPPUNIT_TEST(testLoginsWithNulBytesAreRefused);
    CPPUNIT_TEST(testFailedLoginsAreSlowedDown);
    CPPUNIT_TEST(testPeerTextStaysOnItsLine);
    CPPUNIT_TEST_SUITE_END();

public:
    void testLoginHasOneDeadline() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) { c.loginSeconds = 1; });
        Socket socket = connectRaw(harness);
        // A whole login, trickled a byte at a time: every byte comes well within the limit, the login does not.
        const std::string login = loginBytes("user", "pass-word");
        bool closed = false;
        for (size_t i = 0; i < login.size() && !closed; ++i) {
            closed = !socket.writeAll(login.substr(i, 1));
            if (!closed && socket.waitReadable(200) == 1) {
                char c;
                closed = !socket.readAll(&c, 1);
            }
        }
        CPPUNIT_ASSERT_MESSAGE("a trickled login was answered", closed);
        CPPUNIT_ASSERT(logHas(harness, "did not log in within 1 s"));
    }

    void testSilentPeersDoNotLockOutALogin() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) {
            c.maxConnections = 4;
            c.loginSeconds = 60;
        });
        std::vector<Socket> silent;
        for (int i = 0; i < 4; ++i) silent.push_back(connectRaw(harness));
        CPPUNIT_ASSERT(waitForConnections(harness, 4));
        // Every slot holds a peer that has not logged in: a proper login still gets through...
        LumbrixHandle first = harness.connect();
        // ...and so do more, while logged-in connections keep their slots.
        std::vector<LumbrixHandle> handles = {first, harness.connect(), harness.connect(), harness.connect()};
        LumbrixHandle handle = nullptr;
        const int32_t fifth = lumbrixInit(harness.connection().c_str(), nullptr, nullptr, nullptr, &handle);
        CPPUNIT_ASSERT(fifth != LUMBRIX_OK);
        for (LumbrixHandle h : handles) CPPUNIT_ASSERT_EQUAL(0, lumbrixPing(h));
        for (Socket& s : silent) CPPUNIT_ASSERT(closedWithin(s, 10));
    }

    void testEndedConnectionsAreLetGoAtOnce() {
        Harness harness;
        for (int i = 0; i < 3; ++i) {
            LumbrixHandle handle = nullptr;
            CPPUNIT_ASSERT_EQUAL(0, lumbrixInit(harness.connection().c_str(), nullptr, nullptr, nullptr, &handle));
            CPPUNIT_ASSERT_EQUAL(0, lumbrixClose(handle));
        }
        Socket refused = connectRaw(harness);
        CPPUNIT_ASSERT(rawLogin(refused, "user", "wrong") > 0);
        // No further connection comes to make the server look at its ended ones.
        CPPUNIT_ASSERT(waitForConnections(harness, 0));
    }

    void testIdlePeerIsDroppedUnlessItPings() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) { c.idleSeconds = 3; });
        Socket stalled = connectRaw(harness);
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(stalled, "user", "pass-word"));
        LumbrixHandle raw = nullptr;
        CPPUNIT_ASSERT_EQUAL(0, lumbrixInit((harness.connection() + ";pingInterval=1").c_str(), nullptr, nullptr,
                                            nullptr, &raw));
        const std::unique_ptr<LumbrixConnection, int32_t (*)(LumbrixHandle)> pinging(raw, lumbrixClose);
        // A logged-in peer that sends nothing is let go after the idle limit.
        CPPUNIT_ASSERT(closedWithin(stalled, 30));
        CPPUNIT_ASSERT(logHas(harness, "idle for 3 s"));
        // The client that keeps its connection alive with pings has outlived the limit.
        CPPUNIT_ASSERT_EQUAL(0, lumbrixPing(pinging.get()));
    }

    void testStalledPeerDoesNotHoldUpOthers() {
        Harness harness;
        // A logged-in peer that never reads what the server routes to it.
        Socket stalled = connectRaw(harness);
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(stalled, "user", "pass-word"));
        LumbrixHandle pusher = nullptr;
        CPPUNIT_ASSERT_EQUAL(0, lumbrixInit((harness.connection() + ";timeout=120").c_str(), nullptr, nullptr, nullptr,
                                            &pusher));
        std::atomic<int> pushed{0};
        std::atomic<bool> ended{false};
        std::thread pushing([&] {
            LumbrixRoutedObject object;
            object.messageId = "m";
            object.type = "t";
            object.recipient = "user";
            object.body = std::string(lumbrix::net::kMaxContent, 'o');
            // Far more than the socket buffers hold, so the server's write to the peer blocks.
            for (int i = 0; i < 200 && lumbrixPushObject(pusher, &object) == LUMBRIX_OK; ++i) ++pushed;
            ended = true;
        });
        // Wait until the pushes stop making progress.
        int last = -1;
        for (int i = 0; i < 60 && !ended && pushed != last; ++i) {
            last = pushed;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        CPPUNIT_ASSERT_MESSAGE("the peer took every object", !ended);
        // Meanwhile a new client logs in and is answered.
        LumbrixHandle other = nullptr;
        const int32_t init =
            lumbrixInit((harness.connection() + ";timeout=5").c_str(), nullptr, nullptr, nullptr, &other);
        LumbrixAttributes tasks;
        const int32_t listed = init == LUMBRIX_OK ? lumbrixRequestTaskList(other, &tasks) : init;
        stalled.close();
        pushing.join();
        lumbrixClose(pusher);
        if (init == LUMBRIX_OK) lumbrixClose(other);
        CPPUNIT_ASSERT_EQUAL(0, init);
        CPPUNIT_ASSERT_EQUAL(0, listed);
    }

    void testLoginsWithNulBytesAreRefused() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) { c.loginDelayMs = 1; });
        const std::vector<std::pair<std::string, std::string>> cases = {
            {std::string("user\0other", 10), "pass-word"},
            {"user", std::string("pass-word\0junk", 14)},
            {std::string("user\0", 5), std::string("pass-word\0", 10)},
        };
        for (const auto& [user, password] : cases) {
            Socket socket = connectRaw(harness);
            const int64_t response = rawLogin(socket, user, password);
            CPPUNIT_ASSERT_MESSAGE(user + "/" + password, response > 0);
        }
        Socket proper = connectRaw(harness);
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(proper, "user", "pass-word"));
    }

    void testFailedLoginsAreSlowedDown() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) {
            c.loginDelayMs = 20;
            c.maxLoginDelayMs = 80;
        });
        const std::string wrong = "Guess-" + std::string(9, 'g');
        const auto attempt = [&](const std::string& password) {
            LumbrixHandle handle = nullptr;
            const int32_t code =
                lumbrixInit(harness.connection("user", password).c_str(), nullptr, nullptr, nullptr, &handle);
            if (code == LUMBRIX_OK) lumbrixClose(handle);
            return code;
        };
        for (int i = 0; i < 5; ++i) CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH}, attempt(wrong));
        CPPUNIT_ASSERT_EQUAL(0, attempt("pass-word"));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH}, attempt(wrong));
        std::vector<std::string> waits;
        for (const std::string& line : harness.logLines()) {
            CPPUNIT_ASSERT_MESSAGE(line, line.find(wrong) == std::string::npos);
            CPPUNIT_ASSERT_MESSAGE(line, line.find("pass-word") == std::string::npos);
            const size_t at = line.find("the next login from 127.0.0.1 waits ");
            if (at != std::string::npos) waits.push_back(line.substr(at + 36));
        }
        // The delay doubles per failure up to its ceiling; a successful login starts it over.
        const std::vector<std::string> expected = {"20 ms", "40 ms", "80 ms", "80 ms", "80 ms", "20 ms"};
        CPPUNIT_ASSERT(waits == expected);
    }

    void testPeerTextStaysOnItsLine() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) { c.loginDelayMs = 1; });
        const std::string forged = "x\nlogin accepted: user \"admin\" from 10.0.0.1:1\r";
        Socket refused = connectRaw(harness);
        CPPUNIT_ASSERT(rawLogin(refused, forged, "p") > 0);
        Socket socket = connectRaw(harness);
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(socket, "user", "pass-word"));
        // A document that the client gives up, and one the server refuses, each with peer text in the log.
        CPPUNIT_ASSERT(socket.writeAll(
            frameBytes(lumbrix::proto::kDocBegin,
                       FrameBuilder().u32(1).str("").str("").str("").str("type\nrefused document").i32(1).map({}).u32(0)) +
            frameBytes(lumbrix::proto::kDocAbort, FrameBuilder().u32(1).str("reason\naccepted document")) +
            frameBytes(lumbrix::proto::kDocBegin,
                       FrameBuilder().u32(2).str("").str("").str("").str("t\x1b[2Jx\xff").i32(1).map({}).u32(0)) +
            frameBytes(lumbrix::proto::kDocEnd, FrameBuilder().u32(2))));
        lumbrix::net::Frame reply;
        CPPUNIT_ASSERT(lumbrix::net::readFrame(socket, reply) == lumbrix::net::ReadStatus::Ok);
        const std::vector<std::string> lines = harness.logLines();
        CPPUNIT_ASSERT(lines.size() >= 4);
        for (const std::string& line : lines) {
            for (const char c : line)
                CPPUNIT_ASSERT_MESSAGE(line, static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
            CPPUNIT_ASSERT_MESSAGE(line, line.find('\xff') == std::string::npos);
        }
        CPPUNIT_ASSERT(logHas(harness, "x\\nlogin accepted: user \\\"admin\\\" from 10.0.0.1:1\\r"));
        CPPUNIT_ASSERT(logHas(harness, "reason\\naccepted document"));
        CPPUNIT_ASSERT(logHas(harness, "t\\x1b[2Jx\\xff"));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ServerLimitsTest);
