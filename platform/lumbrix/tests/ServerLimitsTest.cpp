// The QDX2 server against hostile and failing peers: slow or silent logins, idle and stalled connections,
// logins that try their luck, and peer text that tries to forge log lines.
#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Crowd.h"
#include "Harness.h"
#include "LumbrixAttributes.h"
#include "RecordsImpl.h"
#include "Protocol.h"
#include "TempDir.h"
#include "WireBytes.h"
#include "net/Frame.h"

using lumbrix::net::FrameBuilder;
using lumbrix::net::Socket;
using lumbrix_test::Events;
using lumbrix_test::Harness;
using lumbrix_test::frameBytes;
using lumbrix_test::loginBytes;

namespace {

Socket connectRaw(const Harness& harness) {
    std::string error;
    Socket socket = Socket::connectTo("127.0.0.1", harness.port(), 5000, error);
    CPPUNIT_ASSERT_MESSAGE(error, socket.valid());
    return socket;
}

// The response code of the login reply that the server sends, and its message; -1 when no answer came.
int64_t loginReply(Socket& socket, std::string* message = nullptr) {
    lumbrix::net::Frame reply;
    const auto status =
        lumbrix::net::readFrame(socket, reply, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (status != lumbrix::net::ReadStatus::Ok || reply.type != lumbrix::proto::kLoginReply) return -1;
    lumbrix::net::FrameParser p(reply.payload);
    const uint32_t response = p.u32();
    if (message) *message = p.str();
    return response;
}

// Sends a login and answers the server's response code; -1 when no answer came.
int64_t rawLogin(Socket& socket, const std::string& user, const std::string& password) {
    if (!socket.writeAll(loginBytes(user, password))) return -1;
    return loginReply(socket);
}

// A connection from the loopback address from (127.0.0.2, say) to the harness's server.
Socket connectFrom(const std::string& from, const Harness& harness) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    server.sin_port = htons(harness.port());
    const bool connected = fd >= 0 && ::inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
                           ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr) == 1 &&
                           ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                           ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    if (!connected && fd >= 0) ::close(fd);
    CPPUNIT_ASSERT_MESSAGE("cannot connect from " + from, connected);
    return Socket(fd);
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

size_t linesWith(Harness& harness, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : harness.logLines()) count += line.find(text) != std::string::npos;
    return count;
}

// Polls until count whole logins wait for their turn; false when they do not within ten seconds.
bool waitForWaitingLogins(Harness& harness, size_t count) {
    for (int i = 0; i < 1000; ++i) {
        if (lumbrixServerWaitingLogins(harness.server()) == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Polls until done is true; false when it is not within twenty seconds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Holds every login check until it is opened, and counts the checks.
class CheckGate {
public:
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until count checks have begun (bounded, so that a broken test cannot hang).
    bool waitEntered(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= count; });
    }
    int entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    // The server's check through this gate: "user" with "pass-word" and "other" with "other-word" log in.
    std::function<void(LumbrixAuthorizationRequest*)> authorize() {
        return [this](LumbrixAuthorizationRequest* request) {
            enter();
            const std::string user = lumbrixAuthorizationRequestGetUser(request);
            const char* expected = user == "user" ? "pass-word" : user == "other" ? "other-word" : nullptr;
            if (!expected || !lumbrixPasswordEquals(lumbrixAuthorizationRequestGetPassword(request), expected))
                lumbrixAuthorizationRequestSetError(request, 1, "wrong user or password");
        };
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Opens the gate when it goes, whatever the test's outcome, so that the server can stop.
struct GateOpener {
    explicit GateOpener(CheckGate& g) : gate(g) {}
    ~GateOpener() { gate.open(); }
    CheckGate& gate;
};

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
    CPPUNIT_TEST(testOtherUsersAreNotKeptOut);
    CPPUNIT_TEST(testWholeLoginsAreAnswered);
    CPPUNIT_TEST(testRoomIsMadeAtTheFullestAddress);
    CPPUNIT_TEST(testBurstIsCheckedOneAtATime);
    CPPUNIT_TEST(testRefusalsAreLoggedInSummary);
    CPPUNIT_TEST(testOneAddressDoesNotShutOutOthers);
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
        std::atomic<bool> enough{false};  // once the check is done: the push in flight is the last
        std::thread pushing([&] {
            LumbrixRoutedObject object;
            object.messageId = "m";
            object.type = "t";
            object.recipient = "user";
            object.body = std::string(lumbrix::net::kMaxContent, 'o');
            // Far more than the socket buffers hold, so the server's write to the peer blocks.
            for (int i = 0; i < 200 && !enough && lumbrixPushObject(pusher, &object) == LUMBRIX_OK; ++i) ++pushed;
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
        enough = true;
        stalled.close();
        pushing.join();
        lumbrixClose(pusher);
        if (init == LUMBRIX_OK) lumbrixClose(other);
        CPPUNIT_ASSERT_EQUAL(0, init);
        CPPUNIT_ASSERT_EQUAL(0, listed);
    }

    void testLoginsWithNulBytesAreRefused() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) { c.loginLimits.firstDelayMs = 1; });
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
            c.loginLimits.firstDelayMs = 20;
            c.loginLimits.maxDelayMs = 80;
        });
        const std::string wrong = "Guess-" + std::string(9, 'g');
        const auto attempt = [&](const std::string& password, std::string& message) {
            Events events;
            LumbrixHandle handle = nullptr;
            const int32_t code = lumbrixInit(harness.connection("user", password).c_str(), nullptr, &Events::callback,
                                             &events, &handle);
            if (code == LUMBRIX_OK) lumbrixClose(handle);
            int32_t response = 0;
            events.last(LUMBRIX_EVENT_AUTHORIZATION_RESPONSE, message, response);
            return code;
        };
        // Each login waits for its turn, well within its deadline, and is then checked.
        std::string message;
        for (int i = 0; i < 5; ++i) {
            CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH}, attempt(wrong, message));
            CPPUNIT_ASSERT_EQUAL(std::string("wrong user or password"), message);
        }
        CPPUNIT_ASSERT_EQUAL(0, attempt("pass-word", message));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH}, attempt(wrong, message));
        for (const std::string& line : harness.logLines()) {
            CPPUNIT_ASSERT_MESSAGE(line, line.find(wrong) == std::string::npos);
            CPPUNIT_ASSERT_MESSAGE(line, line.find("pass-word") == std::string::npos);
        }
    }

    void testPeerTextStaysOnItsLine() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) { c.loginLimits.firstDelayMs = 1; });
        const std::string forged = "x\nlogin accepted: user \"admin\" from 10.0.0.1:1\r";
        Socket refused = connectRaw(harness);
        CPPUNIT_ASSERT(rawLogin(refused, forged, "p") > 0);
        Socket socket = connectRaw(harness);
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(socket, "user", "pass-word"));
        // A document that the client gives up, and one the server refuses, each with peer text in the log.
        CPPUNIT_ASSERT(socket.writeAll(
            frameBytes(
                lumbrix::proto::kDocBegin,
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

    void testOtherUsersAreNotKeptOut() {
        CheckGate gate;
        gate.open();
        Harness harness(nullptr, [&](LumbrixServerConfig& c) {
            c.authorize = gate.authorize();
            c.loginSeconds = 2;
            c.loginLimits.firstDelayMs = 5000;
        });
        Socket attacker = connectRaw(harness);
        CPPUNIT_ASSERT(rawLogin(attacker, "user", "guess") > 0);
        // The attacked name waits longer than a login may take, and is told so at once...
        Socket again = connectRaw(harness);
        CPPUNIT_ASSERT(again.writeAll(loginBytes("user", "pass-word")));
        std::string message;
        CPPUNIT_ASSERT_EQUAL(int64_t{LUMBRIX_E_AUTH}, loginReply(again, &message));
        CPPUNIT_ASSERT_EQUAL(std::string("too many failed logins for this user from this address; try again in 5 s"),
                             message);
        // ...but another user from the same address logs in.
        Socket other = connectRaw(harness);
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(other, "other", "other-word"));
    }

    void testWholeLoginsAreAnswered() {
        CheckGate gate;
        Harness harness(nullptr, [&](LumbrixServerConfig& c) {
            c.authorize = gate.authorize();
            c.maxConnections = 3;
            c.loginSeconds = 60;
        });
        const GateOpener opener(gate);  // opens before the harness ends, whatever the outcome
        // A whole login whose check takes its time, and a second one for the same user that waits for its turn.
        Socket checked = connectRaw(harness);
        CPPUNIT_ASSERT(checked.writeAll(loginBytes("user", "pass-word")));
        CPPUNIT_ASSERT(gate.waitEntered(1));
        Socket waiting = connectRaw(harness);
        CPPUNIT_ASSERT(waiting.writeAll(loginBytes("user", "pass-word")));
        CPPUNIT_ASSERT(waitForWaitingLogins(harness, 1));
        // More silent peers come than there are slots: each makes room for the next, and neither login is closed.
        std::vector<Socket> silent;
        for (int i = 0; i < 3; ++i) silent.push_back(connectRaw(harness));
        CPPUNIT_ASSERT(closedWithin(silent[0], 10));
        CPPUNIT_ASSERT(closedWithin(silent[1], 10));
        // The first close from the address is logged, the next in its summary.
        CPPUNIT_ASSERT_EQUAL(size_t{1}, linesWith(harness, "too many connections: closed"));
        // Once no peer is left that is still sending its login, a new connection makes the waiting login give up
        // its slot, with an answer.
        Socket third = connectRaw(harness);
        CPPUNIT_ASSERT(third.writeAll(loginBytes("other", "other-word")));
        CPPUNIT_ASSERT(gate.waitEntered(2));
        Socket newcomer = connectRaw(harness);
        std::string message;
        CPPUNIT_ASSERT_EQUAL(int64_t{LUMBRIX_E_AUTH}, loginReply(waiting, &message));
        CPPUNIT_ASSERT_EQUAL(std::string("too many connections; try again later"), message);
        // The logins being checked keep their slots and get their answers.
        gate.open();
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, loginReply(checked));
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, loginReply(third));
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(newcomer, "user", "pass-word"));
        for (Socket& s : silent) CPPUNIT_ASSERT(closedWithin(s, 10));
    }

    // With every slot taken, room is made at the address that holds the most connections that have not logged in,
    // a silent one before one part way through its login: not from the client alone at its address, however long
    // it has waited, nor from the older connection that has sent part of its login.
    void testRoomIsMadeAtTheFullestAddress() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) {
            c.maxConnections = 3;
            c.loginSeconds = 60;
        });
        Socket alone = connectFrom("127.0.0.2", harness);
        CPPUNIT_ASSERT(waitForConnections(harness, 1));
        Socket part = connectFrom("127.0.0.3", harness);
        CPPUNIT_ASSERT(part.writeAll(loginBytes("user", "pass-word").substr(0, 9)));
        CPPUNIT_ASSERT(waitForConnections(harness, 2));
        Socket silent = connectFrom("127.0.0.3", harness);
        CPPUNIT_ASSERT(waitForConnections(harness, 3));
        Socket first = connectFrom("127.0.0.4", harness);
        CPPUNIT_ASSERT(closedWithin(silent, 10));
        // Now 127.0.0.4 holds the most, counting the newcomer: its own older connection makes room.
        Socket second = connectFrom("127.0.0.4", harness);
        CPPUNIT_ASSERT(closedWithin(first, 10));
        CPPUNIT_ASSERT_EQUAL(0, alone.waitReadable(0));
        CPPUNIT_ASSERT_EQUAL(0, part.waitReadable(0));
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(alone, "user", "pass-word"));
        CPPUNIT_ASSERT(part.writeAll(loginBytes("user", "pass-word").substr(9)));
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, loginReply(part));
    }

    void testBurstIsCheckedOneAtATime() {
        CheckGate gate;
        Harness harness(nullptr, [&](LumbrixServerConfig& c) {
            c.authorize = gate.authorize();
            c.loginSeconds = 2;
            c.loginLimits.firstDelayMs = 30000;
        });
        const GateOpener opener(gate);  // opens before the harness ends, whatever the outcome
        // Guesses from an address that has not failed yet, all at once.
        std::vector<Socket> burst;
        for (int i = 0; i < 6; ++i) {
            burst.push_back(connectRaw(harness));
            CPPUNIT_ASSERT(burst.back().writeAll(loginBytes("user", "guess-" + std::to_string(i))));
        }
        // One is being checked; the others wait for their turn.
        CPPUNIT_ASSERT(gate.waitEntered(1));
        CPPUNIT_ASSERT(waitForWaitingLogins(harness, 5));
        gate.open();
        for (Socket& socket : burst) CPPUNIT_ASSERT(loginReply(socket) > 0);
        // Only the first was checked; the others waited for its outcome and then for longer than they may.
        CPPUNIT_ASSERT_EQUAL(1, gate.entered());
    }

    void testRefusalsAreLoggedInSummary() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) {
            c.loginLimits.firstDelayMs = 1;
            c.loginLimits.maxDelayMs = 1;
        });
        for (int i = 0; i < 6; ++i) {
            Socket socket = connectRaw(harness);
            CPPUNIT_ASSERT(rawLogin(socket, "user", "guess-" + std::to_string(i)) > 0);
        }
        // The first refusal from the address is logged at once; the others go into its summary.
        CPPUNIT_ASSERT_EQUAL(size_t{1}, linesWith(harness, "login refused"));
        CPPUNIT_ASSERT(logHas(harness, "login refused: user \"user\" from 127.0.0.1: wrong user or password"));
    }

    // Thousands of half-sent logins from one address, opened again as they are closed: a client of another address
    // logs in, both one that sends its login at once and one whose login comes only after many more of the crowd.
    void testOneAddressDoesNotShutOutOthers() {
        Harness harness(nullptr, [](LumbrixServerConfig& c) { c.loginSeconds = 120; });
        const size_t slots = LumbrixServerConfig().maxConnections;
        zeltrova_test::Crowd crowd("127.0.0.2", harness.port(), loginBytes("user", "pass-word").substr(0, 9));
        CPPUNIT_ASSERT(crowd.hold(3000) > 4 * slots);
        CPPUNIT_ASSERT(eventually([&] { return crowd.connectedSoFar() > 2 * slots; }));
        std::string error;
        Socket quick = Socket::connectTo("127.0.0.1", harness.port(), 30000, error);
        CPPUNIT_ASSERT_MESSAGE(error, quick.valid());
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(quick, "user", "pass-word"));
        Socket slow = Socket::connectTo("127.0.0.1", harness.port(), 30000, error);
        CPPUNIT_ASSERT_MESSAGE(error, slow.valid());
        const size_t before = crowd.connectedSoFar();
        CPPUNIT_ASSERT(eventually([&] { return crowd.connectedSoFar() > before + 2 * slots; }));
        CPPUNIT_ASSERT_EQUAL(int64_t{0}, rawLogin(slow, "user", "pass-word"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), linesWith(harness, "too many connections that have not logged in from "
                                                           "127.0.0.2 (at most 16 at once)"));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ServerLimitsTest);
