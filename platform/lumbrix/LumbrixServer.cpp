// The QDX2 server. An accept thread takes connections; each connection has a thread of its own that checks the
// login, then answers its requests in order. A document's pages are spooled to files while they arrive and the
// document callback runs before the acknowledgement goes out, so an acknowledged document is stored.
// No socket is written under the server-wide mutex: a peer that stops reading holds up only the thread that
// writes to it, and only until the send time-out, after which that connection ends.
#include "LumbrixServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "ConnectionsPerAddress.h"
#include "Digest.h"
#include "FreedMemory.h"
#include "LogSummary.h"
#include "LogText.h"
#include "Protocol.h"
#include "Qdx2Messages.h"
#include "RecordsImpl.h"
#include "Workers.h"
#include "net/Frame.h"

using lumbrix::logText;
using lumbrix::net::FrameBuilder;
using lumbrix::net::FrameParser;
namespace proto = lumbrix::proto;
using Clock = std::chrono::steady_clock;

namespace {

struct ServerConnection;

// Finished pages, each synced and closed by one of a few threads of the flusher's own, so that a page goes to disk
// while the next ones arrive (and while the document before is stored), several at once. At most kMaxPending wait,
// so that pages arriving faster than the disk takes them keep few files open. Without a thread of its own, a page is
// synced by the thread that adds it.
class PageFlusher {
public:
    // What became of one document's pages; guarded by the flusher.
    struct Tally {
        size_t pending = 0;
        bool failed = false;
        std::string reason;  // why the first page that failed could not be flushed
    };
    static constexpr size_t kMaxPending = 16;
    static constexpr size_t kThreads = 4;

    PageFlusher() = default;
    PageFlusher(const PageFlusher&) = delete;
    PageFlusher& operator=(const PageFlusher&) = delete;
    // Queues a finished page of the document that tally counts; waits while kMaxPending pages wait.
    void add(std::unique_ptr<qmdisk::WritableFile> page, const std::shared_ptr<Tally>& tally) {
        page->startSync();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return waiting_ < kMaxPending; });
            ++tally->pending;
            ++waiting_;
        }
        workers_.post([this, file = std::shared_ptr<qmdisk::WritableFile>(std::move(page)), tally]() mutable {
            flush(std::move(file), *tally);
        });
    }
    // Waits until every page queued for tally is on disk; false when one could not be flushed (tally->reason says
    // why; it may be read once this has answered).
    bool await(const std::shared_ptr<Tally>& tally) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&tally] { return tally->pending == 0; });
        return !tally->failed;
    }

private:
    void flush(std::shared_ptr<qmdisk::WritableFile> page, Tally& tally) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --waiting_;
            changed_.notify_all();
        }
        const bool flushed = page->sync() && page->close();
        const std::string reason = flushed ? std::string() : std::strerror(errno);
        page.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!flushed && !tally.failed) tally.reason = reason;
        tally.failed = tally.failed || !flushed;
        --tally.pending;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    size_t waiting_ = 0;  // pages queued that no thread has taken yet
    // Last, so that it goes first: the pages still queued are flushed before the rest of the flusher goes.
    qmbase::Workers workers_{kThreads};
};

// A document while its frames arrive. A refusal is remembered and answered at the document's end.
struct IncomingDocument {
    uint32_t id = 0;
    uint32_t announcedPages = 0;
    // What the document makes the server hold: its texts, and the bookkeeping of each attribute and page besides.
    uint64_t heldBytes = 0;
    LumbrixReceivedDocument document;
    std::unique_ptr<qmdisk::WritableFile> page;  // the page being received
    // Its received pages go to disk while the next ones arrive; the document is answered only once all are there.
    std::shared_ptr<PageFlusher::Tally> flushed = std::make_shared<PageFlusher::Tally>();
    std::string refusal;
    qmdisk::Env* env = nullptr;

    static constexpr uint64_t kStartSyncEvery = 512 * 1024;
    // A document that held this much gives its memory back to the system once it is let go.
    static constexpr uint64_t kGiveBackAfter = 1 << 20;

    ~IncomingDocument() {
        if (page) page->close();
        for (const auto& p : document.pages) {
            if (env->exists(p.path)) env->removeFile(p.path);
        }
    }
    // Takes bytes more into what the document holds; false, with the document refused and nothing taken, when that
    // would pass limit.
    bool hold(uint64_t bytes, uint64_t limit) {
        if (bytes <= limit && heldBytes <= limit - bytes) {
            heldBytes += bytes;
            return true;
        }
        refuse("the document's attributes and texts are too large: this server takes at most " +
               std::to_string(limit) + " bytes of them per document");
        return false;
    }
    // What arrives of a refused document is not kept, and what it held is let go at once; its pages' spool files
    // stay listed until they are removed.
    void refuse(const std::string& why) {
        if (refusal.empty()) refusal = why;
        if (page) page->close();
        page.reset();
        document.attributes = {};
        for (LumbrixReceivedPage& p : document.pages) p.attributes = {};
    }
};

// Ends a document; one that held much has its memory given back, which the allocator would keep for itself.
void letGo(std::unique_ptr<IncomingDocument>& document) {
    const bool large = document && document->heldBytes >= IncomingDocument::kGiveBackAfter;
    document.reset();
    if (large) qmbase::giveBackFreedMemory();
}

}  // namespace

struct LumbrixServer {
    // Threads kept waiting for the next connection (and for the next document to store) once theirs has ended.
    static constexpr size_t kIdleConnectionThreads = 8;

    LumbrixServerConfig config;
    lumbrix::net::Socket listener;
    lumbrix::net::WakePipe wake;   // stops the accept thread
    lumbrix::net::WakePipe ended;  // a connection ended: the accept thread lets it go
    std::atomic<uint32_t> receipts{0};

    // Counts each address's connections that have not logged in yet; before connections, which hold its slots.
    std::unique_ptr<qmbase::ConnectionsPerAddress> loggingIn;
    std::mutex mutex;  // guards connections, contents, stopping, loginTurns and each connection's stage
    std::list<std::shared_ptr<ServerConnection>> connections;
    std::map<std::pair<LumbrixContentKind, std::string>, std::string> contents;
    bool stopping = false;
    // Wakes logins that wait for their turn: a check ended (loginTurns counts them), a connection was told to give
    // up, or the server stops.
    std::condition_variable loginWake;
    uint64_t loginTurns = 0;

    PageFlusher flusher;  // takes received pages to disk

    std::mutex logMutex;
    // Closes and refusals of connections that had not logged in, per address and in summary, since peers can repeat
    // them without end.
    std::unique_ptr<qmbase::LogSummary> connectionLog;
    std::unique_ptr<qmbase::LoginThrottle> throttle;  // its end logs through the members above

    // Last, so that they go first. The accept loop runs on a thread of its own; each connection has a thread while
    // it lasts, and some wait for the next connection; a document whose end has come is stored on another thread
    // while its connection reads on.
    qmbase::Workers acceptor{1};
    qmbase::Workers connectionThreads{qmbase::Workers::kUnlimited, kIdleConnectionThreads};
    qmbase::Workers storers{qmbase::Workers::kUnlimited, kIdleConnectionThreads};

    void log(const std::string& line) {
        if (!config.log) return;
        std::lock_guard<std::mutex> lock(logMutex);
        config.log(line);
    }

    std::optional<std::string> content(LumbrixContentKind kind, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = contents.find({kind, name});
        return it == contents.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    std::string spoolFolder() const {
        if (!config.spoolFolder.empty()) return config.spoolFolder;
        const char* tmp = std::getenv("TMPDIR");
        return tmp && *tmp ? tmp : "/tmp";
    }

    // A new spool file for a page, its path in path; a spool folder that has gone is made again first when the
    // configuration can. Null with the reason, which names the spool folder.
    std::unique_ptr<qmdisk::WritableFile> newSpoolFile(std::string& path, std::string& reason) {
        const std::string folder = spoolFolder();
        auto file = config.env->newTempFile(folder, "lumbrix-page-", ".part", path);
        if (!file && errno == ENOENT && config.restoreSpool) {
            if (!config.restoreSpool(reason)) return nullptr;
            file = config.env->newTempFile(folder, "lumbrix-page-", ".part", path);
        }
        if (!file) reason = "cannot create a file in the spool folder " + folder + ": " + std::strerror(errno);
        return file;
    }

    void acceptLoop();
    // Drops the connections that have ended. Called on the accept thread.
    void reapEnded();
    // Makes room for a new connection from newcomer (an address) by closing one that has not logged in: from the
    // address holding the most of those, a silent one first, then one whose LOGIN is part way, then one whose LOGIN
    // waits for its turn (which is answered), the oldest first. A connection whose whole LOGIN has arrived, or is
    // being checked, keeps its slot. False when no connection can make room.
    bool makeRoom(const std::string& newcomer);
    // Sends an object to every connection of its recipient; how many took it.
    int deliver(const LumbrixRoutedObject& object);

    // Wakes the logins waiting for their turn after a check has ended.
    void loginTurnEnded() {
        std::lock_guard<std::mutex> lock(mutex);
        ++loginTurns;
        loginWake.notify_all();
    }
};

namespace {

struct ServerConnection {
    LumbrixServer& server;
    lumbrix::net::Socket socket;
    std::string peer;
    std::string address;  // the peer's address without its port
    Clock::time_point accepted = Clock::now();
    std::mutex writeMutex;
    std::atomic<bool> finished{false};
    // Under server.mutex: how far its login has come, and whether it must make room for a new connection.
    enum class Stage { kReading, kWaiting, kChecking, kLoggedIn };
    Stage stage = Stage::kReading;
    bool evicted = false;

    // What of its LOGIN has arrived, counting what its thread took and what the socket still holds.
    enum class Arrival { kNothing, kPart, kWhole };
    // The LOGIN's bytes are taken from the socket under arrivalMutex, so that arrival() sees them all at once.
    std::mutex arrivalMutex;
    size_t loginTaken = 0;         // bytes taken so far
    unsigned char loginHead[5]{};  // the first of them: the frame's length and type

    std::string user;  // set under server.mutex at login, before loggedIn
    std::atomic<bool> loggedIn{false};
    int32_t state = LUMBRIX_STATE_INACTIVE;
    bool fileAttributes = false;
    std::unique_ptr<IncomingDocument> incoming;
    // The document whose end has come: it is flushed, handed to the document callback and answered on one of the
    // server's storing threads while the next document's pages are read (on this connection's thread when none can
    // be had). One at a time, and every frame that is answered waits for it first, so that answers keep the order
    // of the requests.
    std::unique_ptr<IncomingDocument> ending;
    qmbase::JobSet storing{server.storers};

    // Its place among its address's connections that have not logged in; given back at the login or the end.
    qmbase::ConnectionsPerAddress::Slot loggingIn;

    ServerConnection(LumbrixServer& s, lumbrix::net::Socket sock, std::string peerAddress,
                     qmbase::ConnectionsPerAddress::Slot slot)
        : server(s), socket(std::move(sock)), address(std::move(peerAddress)), loggingIn(std::move(slot)) {
        peer = socket.peerName();
    }

    // A frame cut short leaves the stream unusable, so a failed write ends the connection.
    bool write(uint8_t type, const FrameBuilder& payload) {
        std::lock_guard<std::mutex> lock(writeMutex);
        const auto status = lumbrix::net::sendFrame(socket, type, payload);
        if (status == lumbrix::net::Socket::IoStatus::Ok) return true;
        if (status == lumbrix::net::Socket::IoStatus::TimedOut)
            server.log("connection from " + peer + " ended: it took no data for " +
                       std::to_string(server.config.sendTimeoutSeconds) + " s");
        socket.shutdown();
        return false;
    }

    bool reply(uint32_t id, int32_t code, const std::string& message, const FrameBuilder& extra = FrameBuilder()) {
        FrameBuilder b = proto::encode(proto::ReplyHead{id, code, message});
        b.append(extra);
        return write(lumbrix::proto::kReply, b);
    }

    void run() {
        if (login()) serve();
        // A document whose end came before the connection ended is stored and answered as it would have been.
        awaitStored();
        // Before the thread ends, so that the slot never outlives the server.
        loggingIn.release();
        letGo(incoming);
        socket.shutdown();
        finished = true;
        server.ended.wake();
    }

    // Reads, decides and answers the login; true when it was accepted and the answer went out.
    bool login();
    // Reads the first frame, which must be a whole LOGIN before deadline; false, logged, when it is not.
    bool readLogin(Clock::time_point deadline, lumbrix::net::Frame& frame);
    // Fills n bytes of the LOGIN before deadline, counting them for arrival().
    lumbrix::net::Socket::IoStatus takeLogin(void* buffer, size_t n, Clock::time_point deadline);
    // Under server.mutex while the connection is still reading its LOGIN.
    Arrival arrival();
    // From here on the login is answered, however full the server gets; false when the connection was already
    // told to make room.
    bool startAnswering();
    // The login's request with the answer in it: the checks in order (wellFormed: the frame held exactly a login
    // of this protocol), the throttle's turn, then the authorization callback. Wipes the password. attempt holds
    // the turn, when one was taken.
    using AuthorizationRequest =
        std::unique_ptr<LumbrixAuthorizationRequest, void (*)(LumbrixAuthorizationRequest*)>;
    AuthorizationRequest decide(lumbrix::proto::Login& login, bool wellFormed, Clock::time_point deadline,
                                std::optional<qmbase::LoginThrottle::Attempt>& attempt);
    // Tells the throttle how the login of name ended, and wakes the logins that wait for a check to end.
    void settleTurn(const std::string& name, const LumbrixAuthorizationRequest& request,
                    std::optional<qmbase::LoginThrottle::Attempt>& attempt);
    // The hello of an accepted login: this server's system and version, and the offered options it honours; notes
    // whether page attributes travel on this connection.
    LumbrixHelloData agreeOptions(const std::optional<LumbrixHelloData>& offered);
    // Makes the connection logged in as name.
    void admit(const std::string& name);
    // Waits until the throttle admits a login as name from this address, into attempt; false, with the reason in
    // refusal, when its turn would come after deadline, the connection must make room, or the server stops.
    bool awaitTurn(const std::string& name, Clock::time_point deadline,
                   std::optional<qmbase::LoginThrottle::Attempt>& attempt, std::string& refusal);
    void serve();
    // False when the frame breaks the protocol and the connection must end.
    bool handle(const lumbrix::net::Frame& frame);
    bool handleDocumentFrame(const lumbrix::net::Frame& frame);
    // Waits until the document being stored has been answered.
    void awaitStored() { storing.wait(); }
    // Flushes, stores and answers a document whose end has come; a job of storing.
    void finishDocument(std::unique_ptr<IncomingDocument> in);
    bool answerContent(uint32_t id, LumbrixContentKind kind, const std::string& name, const char* what);
    bool answerConfig(const proto::ConfigRequest& request);
};

bool ServerConnection::login() {
    // One deadline for the whole login, however the bytes trickle in.
    const Clock::time_point deadline = accepted + std::chrono::seconds(server.config.loginSeconds);
    lumbrix::net::Frame frame;
    if (!readLogin(deadline, frame) || !startAnswering()) return false;
    proto::Login login;
    const bool wellFormed = proto::decode(frame.payload, login) && login.magic == lumbrix::proto::kMagic;
    lumbrix::wipe(frame.payload);
    std::optional<qmbase::LoginThrottle::Attempt> attempt;
    const AuthorizationRequest request = decide(login, wellFormed, deadline, attempt);
    settleTurn(login.user, *request, attempt);

    const uint32_t response = request->response;
    const char* error = lumbrixAuthorizationRequestGetError(request.get());
    proto::LoginReply answer{response, error ? error : "", error != nullptr, std::nullopt};
    if (response != 0) {
        write(lumbrix::proto::kLoginReply, proto::encode(answer));
        return false;
    }
    answer.hello = agreeOptions(login.hello);
    admit(login.user);
    return write(lumbrix::proto::kLoginReply, proto::encode(answer));
}

bool ServerConnection::readLogin(Clock::time_point deadline, lumbrix::net::Frame& frame) {
    const auto status = lumbrix::net::readFrame(
        frame, [this, deadline](void* buffer, size_t n) { return takeLogin(buffer, n, deadline); });
    if (status == lumbrix::net::ReadStatus::TimedOut) {
        const std::string limit = std::to_string(server.config.loginSeconds) + " s";
        server.connectionLog->add(address, "closed without a login within " + limit,
                                  "connection from " + peer + " closed: it did not log in within " + limit);
        return false;
    }
    if (status != lumbrix::net::ReadStatus::Ok || frame.type != lumbrix::proto::kLogin) {
        bool madeRoom = false;
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            madeRoom = evicted;
        }
        // One closed to make room was counted as such.
        if (!madeRoom)
            server.connectionLog->add(address, "closed before a login",
                                      "connection from " + peer + " closed before a login");
        return false;
    }
    return true;
}

lumbrix::net::Socket::IoStatus ServerConnection::takeLogin(void* buffer, size_t n, Clock::time_point deadline) {
    using IoStatus = lumbrix::net::Socket::IoStatus;
    auto* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        long got = 0;
        {
            std::lock_guard<std::mutex> lock(arrivalMutex);
            got = socket.receiveWaiting(p, n);
            for (size_t i = 0; got > 0 && i < static_cast<size_t>(got) && loginTaken + i < sizeof loginHead; ++i)
                loginHead[loginTaken + i] = p[i];
            if (got > 0) loginTaken += static_cast<size_t>(got);
        }
        if (got < 0) return IoStatus::Closed;
        if (got > 0) {
            p += got;
            n -= static_cast<size_t>(got);
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return IoStatus::TimedOut;
        if (socket.waitReadable(static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0)
            return IoStatus::Closed;
    }
    return IoStatus::Ok;
}

ServerConnection::Arrival ServerConnection::arrival() {
    std::lock_guard<std::mutex> lock(arrivalMutex);
    // While the lock is held nothing is taken, so what waits in the socket goes on where the taken bytes end.
    const uint64_t arrived = loginTaken + socket.waitingBytes();
    if (arrived == 0) return Arrival::kNothing;
    unsigned char head[sizeof loginHead];
    const size_t taken = std::min(loginTaken, sizeof head);
    std::copy_n(loginHead, taken, head);
    const size_t known = taken + (taken < sizeof head ? socket.peek(head + taken, sizeof head - taken) : 0);
    if (known < sizeof head) return Arrival::kPart;
    const uint32_t length = lumbrix::net::frameLength(head);
    return length > 0 && arrived >= 4 + uint64_t{length} ? Arrival::kWhole : Arrival::kPart;
}

bool ServerConnection::startAnswering() {
    std::lock_guard<std::mutex> lock(server.mutex);
    if (evicted) return false;
    stage = Stage::kWaiting;
    return true;
}

ServerConnection::AuthorizationRequest ServerConnection::decide(
    proto::Login& login, bool wellFormed, Clock::time_point deadline,
    std::optional<qmbase::LoginThrottle::Attempt>& attempt) {
    // The callback sees C strings: a NUL would cut what it checks short of what the connection carries.
    const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    const bool cutShort = hasNul(login.user) || hasNul(login.password) || hasNul(login.method);
    AuthorizationRequest request(lumbrixAuthorizationRequestCreate(login.user.c_str(), login.password.c_str(),
                                                                   login.hasMethod ? login.method.c_str() : nullptr),
                                 lumbrixAuthorizationRequestDelete);
    lumbrix::wipe(login.password);
    // A login this server cannot read is refused without a turn; every check after the turn is an attempt that
    // the throttle counts, so that repeated failures of any kind are delayed.
    std::string refusal;
    if (!wellFormed) {
        lumbrixAuthorizationRequestSetError(request.get(), LUMBRIX_E_PROTOCOL, "malformed login");
    } else if (login.version != lumbrix::proto::kVersion) {
        lumbrixAuthorizationRequestSetError(request.get(), LUMBRIX_E_PROTOCOL, "unsupported protocol version");
    } else if (!awaitTurn(login.user, deadline, attempt, refusal)) {
        lumbrixAuthorizationRequestSetError(request.get(), LUMBRIX_E_AUTH, refusal.c_str());
    } else if (cutShort) {
        lumbrixAuthorizationRequestSetError(request.get(), LUMBRIX_E_AUTH, "user name or password holds a NUL byte");
    } else if (!server.config.authorize) {
        lumbrixAuthorizationRequestSetError(request.get(), LUMBRIX_E_AUTH, "this server accepts no logins");
    } else {
        server.config.authorize(request.get());
    }
    return request;
}

void ServerConnection::settleTurn(const std::string& name, const LumbrixAuthorizationRequest& request,
                                  std::optional<qmbase::LoginThrottle::Attempt>& attempt) {
    const char* error = lumbrixAuthorizationRequestGetError(&request);
    // The throttle logs refusals, in summary.
    const std::string reason = error ? error : "refused";
    if (!attempt) {
        server.throttle->refused(address, name, reason);
        return;
    }
    if (request.response == 0) {
        attempt->succeeded();
    } else {
        attempt->failed(reason);
    }
    server.loginTurnEnded();
}

LumbrixHelloData ServerConnection::agreeOptions(const std::optional<LumbrixHelloData>& offered) {
    LumbrixHelloData agreed;
    agreed.system = server.config.system;
    agreed.version = server.config.version;
    // Echo the options this server honours, so the client knows what was agreed.
    for (const char* known : {lumbrix::proto::kOptionStoreDocument, lumbrix::proto::kOptionFileAttributes}) {
        if (known == lumbrix::proto::kOptionFileAttributes && !server.config.pageAttributes) continue;
        const char* value = offered ? lumbrixHelloDataFindOption(&*offered, known) : nullptr;
        if (value && std::string_view(value) == "1") agreed.options.emplace_back(known, "1");
    }
    fileAttributes = !agreed.options.empty() && agreed.options.back().first == lumbrix::proto::kOptionFileAttributes;
    return agreed;
}

void ServerConnection::admit(const std::string& name) {
    // Recorded before the client hears of it, so that objects routed to it and disconnects find it at once.
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        user = name;
        loggedIn = true;
        stage = Stage::kLoggedIn;
    }
    loggingIn.release();
    server.log("login accepted: user \"" + logText(name) + "\" from " + peer);
}

bool ServerConnection::awaitTurn(const std::string& name, Clock::time_point deadline,
                                 std::optional<qmbase::LoginThrottle::Attempt>& attempt, std::string& refusal) {
    std::unique_lock<std::mutex> lock(server.mutex);
    for (;;) {
        const uint64_t seen = server.loginTurns;
        lock.unlock();
        attempt.emplace(server.throttle->attempt(address, name));
        lock.lock();
        const bool givenUp = evicted || server.stopping;
        if (attempt->admitted() && !givenUp) {
            // Being checked, the connection keeps its slot.
            stage = Stage::kChecking;
            return true;
        }
        const bool withdrawn = attempt->admitted();
        const auto wait = std::chrono::milliseconds(attempt->waitMs());
        attempt.reset();
        if (givenUp) {
            refusal = server.stopping ? "the server is stopping" : "too many connections; try again later";
            if (withdrawn) {
                ++server.loginTurns;
                server.loginWake.notify_all();
            }
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (wait.count() > 0 && now + wait > deadline) {
            // In whole seconds, rounded up.
            refusal = "too many failed logins for this user from this address; try again in " +
                      std::to_string((wait.count() + 999) / 1000) + " s";
            return false;
        }
        if (now >= deadline) {
            refusal = "another login for this user from this address is being checked; try again later";
            return false;
        }
        // Until the wait has passed, or (while another attempt is checked) until a check ends.
        server.loginWake.wait_until(lock, wait.count() > 0 ? now + wait : deadline,
                                    [&] { return server.stopping || evicted || server.loginTurns != seen; });
    }
}

void ServerConnection::serve() {
    // One buffer for every frame: page data comes in many frames of the same size.
    lumbrix::net::Frame frame;
    for (;;) {
        // Each frame must come whole within the idle limit; a client's keep-alive pings keep it within.
        const auto status =
            lumbrix::net::readFrame(socket, frame, Clock::now() + std::chrono::seconds(server.config.idleSeconds));
        if (status == lumbrix::net::ReadStatus::TimedOut) {
            server.log("connection of user \"" + logText(user) + "\" from " + peer + " closed: idle for " +
                       std::to_string(server.config.idleSeconds) + " s");
            return;
        }
        if (status == lumbrix::net::ReadStatus::Malformed) {
            server.log("protocol error from " + peer + ": bad frame length");
            return;
        }
        if (status != lumbrix::net::ReadStatus::Ok) return;
        if (!handle(frame)) {
            server.log("protocol error from " + peer + ": unexpected frame " + std::to_string(frame.type));
            return;
        }
        // The buffer of a frame larger than page data is not kept for the connection's life.
        if (frame.payload.capacity() > 2 * lumbrix::net::kPageChunk) frame.payload = std::string();
    }
}

bool ServerConnection::handle(const lumbrix::net::Frame& frame) {
    switch (frame.type) {
        case lumbrix::proto::kDocBegin:
        case lumbrix::proto::kPageBegin:
        case lumbrix::proto::kPageData:
        case lumbrix::proto::kPageEnd:
        case lumbrix::proto::kDocEnd:
        case lumbrix::proto::kDocAbort:
            return handleDocumentFrame(frame);
        default:
            break;
    }
    // Answered requests wait for the document before them: a reply to a later request means the earlier ones are done.
    awaitStored();
    const std::string_view payload = frame.payload;
    switch (frame.type) {
        case lumbrix::proto::kPing: {
            proto::IdOnly ping;
            return proto::decode(payload, ping) && reply(ping.id, 0, "");
        }
        case lumbrix::proto::kSetState: {
            proto::SetState request;
            if (!proto::decode(payload, request)) return false;
            const int32_t wanted = request.state;
            if (wanted != LUMBRIX_STATE_ACTIVE && wanted != LUMBRIX_STATE_INACTIVE)
                return reply(request.id, LUMBRIX_E_ARGUMENT, "unknown state " + std::to_string(wanted));
            state = wanted;
            return reply(request.id, 0, "");
        }
        case lumbrix::proto::kConfigRequest: {
            proto::ConfigRequest request;
            return proto::decode(payload, request) && answerConfig(request);
        }
        case lumbrix::proto::kFileRequest:
        case lumbrix::proto::kTaskRequest: {
            proto::NameRequest request;
            if (!proto::decode(payload, request)) return false;
            return frame.type == lumbrix::proto::kFileRequest
                       ? answerContent(request.id, LumbrixContentKind::File, request.name, "file")
                       : answerContent(request.id, LumbrixContentKind::Task, request.name, "task");
        }
        case lumbrix::proto::kTaskListRequest: {
            proto::IdOnly request;
            if (!proto::decode(payload, request)) return false;
            proto::TaskListAnswer answer;
            {
                std::lock_guard<std::mutex> lock(server.mutex);
                for (const auto& [key, value] : server.contents) {
                    if (key.first == LumbrixContentKind::Task) answer.tasks[key.second] = lumbrix::md5Hex(value);
                }
            }
            return reply(request.id, 0, "", proto::encode(answer));
        }
        case lumbrix::proto::kPushObject: {
            proto::PushObject request;
            if (!proto::decode(payload, request)) return false;
            LumbrixRoutedObject& object = request.object;
            object.sender = user;
            if (server.deliver(object) == 0)
                return reply(request.id, LUMBRIX_E_REFUSED, "recipient not connected: " + object.recipient);
            return reply(request.id, 0, "");
        }
        case lumbrix::proto::kFunctionCall: {
            proto::FunctionCall call;
            if (!proto::decode(payload, call)) return false;
            int32_t errorCode = LUMBRIX_E_REFUSED;
            std::string errorText = "unknown function: " + call.name;
            proto::FunctionAnswer answer;
            if (server.config.function) {
                errorText.clear();
                server.config.function(user, call.name, std::string(call.data), errorCode, errorText, answer.data);
            }
            return reply(call.id, errorCode, errorText, proto::encode(answer));
        }
        default:
            return false;
    }
}

bool ServerConnection::answerContent(uint32_t id, LumbrixContentKind kind, const std::string& name, const char* what) {
    const auto content = server.content(kind, name);
    if (!content) return reply(id, LUMBRIX_E_REFUSED, std::string("unknown ") + what + ": " + name);
    return reply(id, 0, "", proto::encode(proto::ContentAnswer{*content}));
}

bool ServerConnection::answerConfig(const proto::ConfigRequest& request) {
    const uint32_t id = request.id;
    const std::string& hashType = request.hashType;
    if (!hashType.empty() && hashType != "md5") return reply(id, LUMBRIX_E_HASH, "unknown hash type: " + hashType);
    const auto content = server.content(LumbrixContentKind::Config, request.name);
    if (!content) return reply(id, LUMBRIX_E_REFUSED, "unknown configuration: " + request.name);
    const std::string hash = hashType.empty() ? std::string() : lumbrix::md5Hex(*content);
    const bool unchanged = !hash.empty() && request.knownHash == hash;
    return reply(id, 0, "", proto::encode(proto::ConfigAnswer{unchanged, unchanged ? std::string() : *content, hash}));
}

bool ServerConnection::handleDocumentFrame(const lumbrix::net::Frame& frame) {
    const uint8_t type = frame.type;
    const std::string_view payload = frame.payload;
    const uint64_t limit = server.config.maxDocumentAttributeBytes;
    if (type == lumbrix::proto::kDocBegin) {
        // Its attributes are built only once what they would hold is known to fit.
        proto::DocBeginOf<proto::MapCost> begin;
        if (incoming || !proto::decode(payload, begin)) return false;
        incoming = std::make_unique<IncomingDocument>();
        incoming->env = server.config.env;
        incoming->id = begin.id;
        LumbrixReceivedDocument& doc = incoming->document;
        doc.user = user;
        doc.id = std::move(begin.docId);
        doc.version = std::move(begin.version);
        doc.serverVersion = std::move(begin.serverVersion);
        doc.type = std::move(begin.type);
        doc.sendFlag = begin.sendFlag;
        incoming->announcedPages = begin.pages;
        if (state != LUMBRIX_STATE_ACTIVE) incoming->refuse("the connection is not active");
        if (!server.config.document) incoming->refuse("this server takes no documents");
        if (incoming->announcedPages > server.config.maxDocumentPages)
            incoming->refuse("the document has " + std::to_string(incoming->announcedPages) +
                             " pages; this server takes at most " + std::to_string(server.config.maxDocumentPages) +
                             " per document");
        // The page list is made once for every page announced.
        const uint64_t pageList = uint64_t{incoming->announcedPages} * sizeof(LumbrixReceivedPage);
        const bool fits = incoming->hold(doc.id.size() + doc.version.size() + doc.serverVersion.size() +
                                             doc.type.size() + begin.attributes.bytes + pageList,
                                         limit);
        if (fits && incoming->refusal.empty()) {
            proto::DocBegin whole;
            proto::decode(payload, whole);  // sound, as it was read once already
            doc.attributes = std::move(whole.attributes);
            doc.pages.reserve(incoming->announcedPages);
        }
        return true;
    }
    // Every other frame of a document leads with the id of its DOC_BEGIN.
    const uint32_t id = FrameParser(payload).u32();
    if (!incoming || incoming->id != id) return false;
    IncomingDocument& in = *incoming;
    switch (type) {
        case lumbrix::proto::kPageBegin: {
            // Page attributes are built only where they are kept, and once what they would hold is known to fit.
            proto::PageBeginOf<proto::MapCost> begin;
            if (!proto::decode(payload, begin) || in.page) return false;
            LumbrixReceivedPage page;
            page.identificator = std::move(begin.identificator);
            page.mimeType = std::move(begin.mimeType);
            page.origName = std::move(begin.origName);
            page.auxText = std::move(begin.auxText);
            page.pageNumber = begin.pageNumber;
            page.state = begin.state;
            page.auxNumber = begin.auxNumber;
            if (!in.refusal.empty()) return true;
            if (in.document.pages.size() >= in.announcedPages) {
                in.refuse("more pages than announced");
                return true;
            }
            const std::string spool = server.spoolFolder();
            const uint64_t attributes = fileAttributes ? begin.attributes.bytes : 0;
            // Its spool file's path: the folder, a name of 25 bytes and the allocator's header.
            const uint64_t path = spool.size() + 48;
            if (!in.hold(page.identificator.size() + page.mimeType.size() + page.origName.size() +
                             page.auxText.size() + attributes + path,
                         limit))
                return true;
            if (attributes > 0) {
                proto::PageBegin whole;
                proto::decode(payload, whole);  // sound, as it was read once already
                page.attributes = std::move(whole.attributes);
            }
            std::string reason;
            in.page = server.newSpoolFile(page.path, reason);
            if (!in.page) {
                in.refuse("cannot store the page: " + reason);
                return true;
            }
            in.document.pages.push_back(std::move(page));
            return true;
        }
        case lumbrix::proto::kPageData: {
            proto::PageData data;
            if (!proto::decode(payload, data) || data.chunk.size() > lumbrix::net::kPageChunk) return false;
            const std::string_view chunk = data.chunk;
            if (!in.refusal.empty()) return true;
            if (!in.page) return false;
            if (!in.page->append(chunk)) {
                in.refuse(std::string("cannot store the page: ") + std::strerror(errno));
                return true;
            }
            in.document.pages.back().size += chunk.size();
            // Every half megabyte the disk gets what came so far, so a large page is mostly written by its end.
            if (in.document.pages.back().size % IncomingDocument::kStartSyncEvery < chunk.size()) in.page->startSync();
            return true;
        }
        case lumbrix::proto::kPageEnd: {
            proto::IdOnly end;
            if (!proto::decode(payload, end)) return false;
            if (!in.refusal.empty()) return true;
            if (!in.page) return false;
            server.flusher.add(std::move(in.page), in.flushed);
            return true;
        }
        case lumbrix::proto::kDocEnd: {
            proto::IdOnly end;
            if (!proto::decode(payload, end)) return false;
            awaitStored();
            ending = std::move(incoming);
            storing.add([this] { finishDocument(std::move(ending)); });
            return true;
        }
        case lumbrix::proto::kDocAbort: {
            // Dropped even when the frame breaks the protocol, with what could be read of its reason.
            proto::DocAbort abort;
            const bool wellFormed = proto::decode(payload, abort);
            server.log("document from user \"" + logText(user) + "\" abandoned by the client: " +
                       logText(abort.reason));
            letGo(incoming);
            return wellFormed;
        }
        default:
            return false;
    }
}

void ServerConnection::finishDocument(std::unique_ptr<IncomingDocument> done) {
    IncomingDocument& in = *done;
    const uint32_t id = in.id;
    if (in.page) in.refuse("a page was not finished");
    if (in.refusal.empty() && in.document.pages.size() != in.announcedPages) in.refuse("fewer pages than announced");
    int32_t code = LUMBRIX_E_REFUSED;
    std::string message = in.refusal;
    if (in.refusal.empty()) {
        // The callback starts on the document while its last pages are still being synced, so that its own syncs
        // run beside theirs; it waits for them before it makes the document durable.
        in.document.pagesOnDisk = [this, &in] { return server.flusher.await(in.flushed); };
        code = server.config.document(in.document, message);
        in.document.pagesOnDisk = nullptr;
        if (code != 0 && message.empty()) message = "the document was not stored";
    }
    // Even a refused document waits for its pages, so that it leaves nothing behind when it is answered; one whose
    // page did not reach the disk is refused, whatever the callback made of it.
    if (!server.flusher.await(in.flushed) && in.refusal.empty()) {
        code = LUMBRIX_E_REFUSED;
        message = "cannot store the page: " + in.flushed->reason;
    }
    const size_t pages = in.document.pages.size();
    const std::string what = "document of type \"" + logText(in.document.type) + "\" with " + std::to_string(pages) +
                             (pages == 1 ? " page" : " pages") + " from user \"" + logText(user) + "\"";
    // The spool is cleared before the answer, so an answered document has left nothing behind.
    letGo(done);
    if (code != 0) {
        server.log("refused " + what + ": " + logText(message, 1024));
        reply(id, code, message);
        return;
    }
    const uint32_t receipt = ++server.receipts;
    // Accepted once the client has its answer. A reply that cannot be written ends the connection (write shuts the
    // socket), which the reading thread sees.
    if (reply(id, 0, "", proto::encode(proto::DocEndAnswer{receipt}))) {
        server.log("accepted " + what + ", receipt " + std::to_string(receipt));
    } else {
        server.log("stored " + what + ", receipt " + std::to_string(receipt) +
                   ", but its answer did not reach the client");
    }
}

}  // namespace

void LumbrixServer::reapEnded() {
    ended.drain();
    std::list<std::shared_ptr<ServerConnection>> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if ((*it)->finished) done.splice(done.end(), connections, it);
            it = next;
        }
    }
}

bool LumbrixServer::makeRoom(const std::string& newcomer) {
    using Stage = ServerConnection::Stage;
    using Arrival = ServerConnection::Arrival;
    std::shared_ptr<ServerConnection> leaving;
    bool told = false;  // its whole LOGIN waited for its turn: it is answered
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Per address, its connections that have not logged in, the newcomer among them.
        std::map<std::string, size_t> notLoggedIn{{newcomer, 1}};
        size_t live = 0;
        for (const auto& c : connections) {
            if (c->finished || c->evicted) continue;
            ++live;
            if (c->stage != Stage::kLoggedIn) ++notLoggedIn[c->address];
        }
        if (live < config.maxConnections) return true;
        // The one to leave ranks first by its address's count (more first), then by how much of its LOGIN came
        // (less first), then by its age (older first).
        std::tuple<size_t, int, Clock::time_point> first;
        for (const auto& c : connections) {
            if (c->finished || c->evicted) continue;
            int came = 2;  // a whole LOGIN waiting for its turn
            if (c->stage == Stage::kReading) {
                const Arrival arrived = c->arrival();
                if (arrived == Arrival::kWhole) continue;
                came = arrived == Arrival::kNothing ? 0 : 1;
            } else if (c->stage != Stage::kWaiting) {
                continue;
            }
            const std::tuple<size_t, int, Clock::time_point> rank(SIZE_MAX - notLoggedIn[c->address], came,
                                                                  c->accepted);
            if (!leaving || rank < first) {
                leaving = c;
                first = rank;
            }
        }
        if (!leaving) return false;
        leaving->evicted = true;
        // A whole LOGIN is answered: it stops waiting and is refused.
        told = leaving->stage == Stage::kWaiting;
        if (told) loginWake.notify_all();
    }
    if (told) {
        connectionLog->add(leaving->address, "told to try again later to make room",
                           "too many connections: told " + leaving->peer +
                               ", whose login waited for its turn, to try again later");
    } else {
        connectionLog->add(leaving->address, "closed to make room",
                           "too many connections: closed " + leaving->peer + ", which had not logged in");
        leaving->socket.shutdown();
    }
    return true;
}

void LumbrixServer::acceptLoop() {
    for (;;) {
        const int ready = listener.waitReadableOrWake(wake, &ended);
        if (ready == 2) {
            reapEnded();
            continue;
        }
        if (ready != 1) return;
        lumbrix::net::Socket socket = listener.accept();
        if (!socket.valid()) continue;
        reapEnded();
        throttle->flushLog();
        connectionLog->flush();
        // An address with too many connections still logging in is refused before it takes a slot or makes room.
        std::string address = socket.peerAddress();
        qmbase::ConnectionsPerAddress::Slot slot = loggingIn->admit(address);
        if (!slot.held()) {
            connectionLog->add(address, "refused over the limit per address",
                               "too many connections that have not logged in from " + address + " (at most " +
                                   std::to_string(loggingIn->limit()) +
                                   " at once): further ones are refused until some end");
            continue;
        }
        if (!makeRoom(address)) {
            connectionLog->add(address, "refused with every connection taken",
                               "too many connections; refused " + socket.peerName());
            continue;
        }
        // A client that stops reading must not hold up the thread that writes to it for long.
        socket.setSendTimeout(config.sendTimeoutSeconds * 1000);
        auto connection =
            std::make_shared<ServerConnection>(*this, std::move(socket), std::move(address), std::move(slot));
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(connection);
            if (connectionThreads.start([connection] { connection->run(); }, reason)) continue;
            connections.pop_back();
        }
        // The server goes on; this connection closes when it goes, at the end of this turn.
        log("cannot start a thread for the connection from " + connection->peer + ": " + reason + "; closed it");
    }
}

int LumbrixServer::deliver(const LumbrixRoutedObject& object) {
    const FrameBuilder b = proto::encode(proto::Object{object});
    std::vector<std::shared_ptr<ServerConnection>> recipients;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& c : connections) {
            if (c->loggedIn && !c->finished && c->user == object.recipient) recipients.push_back(c);
        }
    }
    int delivered = 0;
    for (const auto& c : recipients) delivered += c->write(lumbrix::proto::kObject, b) ? 1 : 0;
    return delivered;
}

int32_t lumbrixServerCreate(const LumbrixServerConfig& config, LumbrixServer** server) {
    if (!server || !config.env) return LUMBRIX_E_ARGUMENT;
    *server = nullptr;
    auto s = std::make_unique<LumbrixServer>();
    s->config = config;
    // Its refusals are logged with the other closes and refusals of connections, in summary.
    s->loggingIn = std::make_unique<qmbase::ConnectionsPerAddress>(config.loginsPerAddress,
                                                                   "connections that have not logged in");
    s->connectionLog = std::make_unique<qmbase::LogSummary>(
        config.loginLimits.logIntervalMs, config.loginLimits.maxEntries, qmbase::LogSummary::countsOf("connections"),
        [raw = s.get()](const std::string& line) { raw->log(line); });
    s->throttle = std::make_unique<qmbase::LoginThrottle>(config.loginLimits, qmbase::LoginThrottle::Clock(),
                                                          [raw = s.get()](const std::string& line) { raw->log(line); });
    if (!s->wake.valid() || !s->ended.valid()) return LUMBRIX_E_LISTEN;
    std::string error;
    s->listener = lumbrix::net::Socket::listenOn(config.address, config.port, error);
    if (!s->listener.valid()) {
        s->log(error);
        return LUMBRIX_E_LISTEN;
    }
    if (std::string reason; !s->acceptor.start([raw = s.get()] { raw->acceptLoop(); }, reason)) {
        s->log("cannot start the accept thread: " + reason);
        return LUMBRIX_E_LISTEN;
    }
    *server = s.release();
    return LUMBRIX_OK;
}

int32_t lumbrixServerDelete(LumbrixServer* server) {
    if (!server) return LUMBRIX_E_ARGUMENT;
    server->wake.wake();
    server->acceptor.wait();
    server->listener.close();
    std::list<std::shared_ptr<ServerConnection>> ending;
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        server->stopping = true;
        for (const auto& c : server->connections) c->socket.shutdown();
        ending.swap(server->connections);
    }
    server->loginWake.notify_all();
    // Waited for without the lock: a connection thread may still need it on its way out.
    server->connectionThreads.wait();
    ending.clear();
    delete server;
    return LUMBRIX_OK;
}

uint16_t lumbrixServerGetPort(const LumbrixServer* server) { return server ? server->listener.localPort() : 0; }

size_t lumbrixServerConnectionCount(LumbrixServer* server) {
    if (!server) return 0;
    std::lock_guard<std::mutex> lock(server->mutex);
    return server->connections.size();
}

size_t lumbrixServerWaitingLogins(LumbrixServer* server) {
    if (!server) return 0;
    std::lock_guard<std::mutex> lock(server->mutex);
    return static_cast<size_t>(std::count_if(server->connections.begin(), server->connections.end(), [](const auto& c) {
        return !c->finished && c->stage == ServerConnection::Stage::kWaiting;
    }));
}

int32_t lumbrixServerAddContent(LumbrixServer* server, LumbrixContentKind kind, const char* name, const void* data,
                                uint32_t size) {
    if (!server || !name || (!data && size) || size > lumbrix::net::kMaxContent) return LUMBRIX_E_ARGUMENT;
    std::lock_guard<std::mutex> lock(server->mutex);
    server->contents[{kind, name}] = std::string(static_cast<const char*>(data), size);
    return LUMBRIX_OK;
}

int32_t lumbrixServerDisconnectUser(LumbrixServer* server, const char* user) {
    if (!server || !user) return 0;
    std::vector<std::shared_ptr<ServerConnection>> ending;
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        for (const auto& c : server->connections) {
            if (c->loggedIn && !c->finished && c->user == user) ending.push_back(c);
        }
    }
    for (const auto& c : ending) {
        c->write(lumbrix::proto::kDisconnect, proto::encode(proto::Disconnect{0, "disconnected by the server"}));
        c->socket.shutdown();
    }
    const auto ended = static_cast<int32_t>(ending.size());
    if (ended) server->log("disconnected user \"" + logText(user) + "\" (" + std::to_string(ended) + " connections)");
    return ended;
}
