// The QDX2 server. An accept thread takes connections; each connection has a thread of its own that checks the
// login, then answers its requests in order. A document's pages are spooled to files while they arrive and the
// document callback runs before the acknowledgement goes out, so an acknowledged document is stored.
#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "LumbrixServer.h"
#include "Digest.h"
#include "Protocol.h"
#include "RecordsImpl.h"
#include "net/Frame.h"

using lumbrix::net::FrameBuilder;
using lumbrix::net::FrameParser;

namespace {

struct ServerConnection;

// A document while its frames arrive. A refusal is remembered and answered at the document's end.
struct IncomingDocument {
    uint32_t id = 0;
    uint32_t announcedPages = 0;
    LumbrixReceivedDocument document;
    // Null between pages and after a refusal, which is how the frame handlers tell whether a page
    // is open.
    std::unique_ptr<qmdisk::WritableFile> page;  // the page being received
    // Received pages not yet flushed: they go to disk while the next pages arrive, and the document is answered
    // only once all of them are flushed. Bounded, so that a document of many pages keeps few files open.
    std::deque<std::unique_ptr<qmdisk::WritableFile>> unflushed;
    // Empty while the document is still welcome; otherwise the reason sent at DOC_END.
    std::string refusal;
    qmdisk::Env* env = nullptr;

    static constexpr size_t kMaxUnflushed = 8;
    static constexpr uint64_t kStartSyncEvery = 512 * 1024;

    // Files are closed before they are removed. This runs for stored, refused, aborted and cut-off
    // documents alike, so a page file lasts only as long as this object; one no longer at its
    // path, such as one the document callback moved away, is passed over.
    ~IncomingDocument() {
        if (page) page->close();
        unflushed.clear();
        for (const auto& p : document.pages) {
            if (env->exists(p.path)) env->removeFile(p.path);
        }
    }
    // The first reason wins and later ones are dropped. Open files are let go at once, but their
    // paths stay in document.pages so that the destructor can still remove them.
    void refuse(const std::string& why) {
        if (refusal.empty()) refusal = why;
        if (page) page->close();
        page.reset();
        unflushed.clear();
    }
    // Hands the finished page to the disk and flushes the oldest ones beyond the bound; false when one fails.
    bool finishPage() {
        // Starting the sync here gives the disk a head start, so the later sync() has less to wait
        // for. With eight pages already unflushed, the ninth makes the queue exceed the bound and
        // the oldest is flushed, leaving eight.
        page->startSync();
        unflushed.push_back(std::move(page));
        return flushPages(kMaxUnflushed);
    }
    // Flushes and closes the unflushed pages until keep are left; false when one fails.
    bool flushPages(size_t keep) {
        bool ok = true;
        // Oldest first, as those have had the longest time to reach the disk. The loop stops at
        // the first failure; the pages still queued are then dropped by the caller's refuse().
        while (ok && unflushed.size() > keep) {
            ok = unflushed.front()->sync() && unflushed.front()->close();
            unflushed.pop_front();
        }
        return ok;
    }
};

}  // namespace

// Shared by the accept thread, the connection threads and the callers of the C interface. Where
// locks nest, mutex is taken first, then logMutex or a connection's writeMutex; taking them the
// other way round could deadlock.
struct LumbrixServer {
    LumbrixServerConfig config;
    lumbrix::net::Socket listener;
    lumbrix::net::WakePipe wake;
    std::thread acceptThread;
    // Atomic because connection threads draw numbers at the same time. It is incremented before
    // use, so the first receipt is 1 and 0 stays free to mean none.
    std::atomic<uint32_t> receipts{0};

    std::mutex mutex;  // guards connections and contents
    std::list<std::unique_ptr<ServerConnection>> connections;
    std::map<std::pair<LumbrixContentKind, std::string>, std::string> contents;

    std::mutex logMutex;

    // The callback runs with logMutex held, so it must not cause another log line from the same
    // thread: the mutex is not recursive.
    void log(const std::string& line) {
        if (!config.log) return;
        std::lock_guard<std::mutex> lock(logMutex);
        config.log(line);
    }

    // Answers a copy, so that the caller can hash and send it after the lock is gone, even if the
    // content is replaced meanwhile.
    std::optional<std::string> content(LumbrixContentKind kind, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = contents.find({kind, name});
        return it == contents.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    std::string spoolFolder() const {
        if (!config.spoolFolder.empty()) return config.spoolFolder;
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        return tmp && *tmp ? tmp : "/tmp";
    }

    void acceptLoop();
    // Sends an object to every connection of its recipient; how many took it.
    int deliver(const LumbrixRoutedObject& object);
};

namespace {

// One client, served by its own thread. Other threads touch it only to write a frame, to shut its
// socket down or to look at finished, user and loggedIn; state, fileAttributes and incoming belong
// to its own thread and need no lock.
struct ServerConnection {
    LumbrixServer& server;
    lumbrix::net::Socket socket;
    std::string peer;
    std::thread thread;
    std::mutex writeMutex;
    // Tells the accept thread that the connection's thread may be joined and the object destroyed.
    std::atomic<bool> finished{false};

    std::string user;  // set under server.mutex at login
    bool loggedIn = false;
    int32_t state = LUMBRIX_STATE_INACTIVE;
    bool fileAttributes = false;
    std::optional<IncomingDocument> incoming;

    ServerConnection(LumbrixServer& s, lumbrix::net::Socket sock) : server(s), socket(std::move(sock)) {
        peer = socket.peerName();
    }

    // Holds the lock for the whole frame: a routed object or a disconnect comes from another
    // thread and would otherwise land in the middle of a reply.
    bool write(uint8_t type, const FrameBuilder& payload) {
        std::lock_guard<std::mutex> lock(writeMutex);
        return lumbrix::net::writeFrame(socket, type, payload);
    }

    // The answer's own fields go in extra and follow the head directly. False means the write
    // failed, which callers pass on to end the connection.
    bool reply(uint32_t id, int32_t code, const std::string& message, const FrameBuilder& extra = FrameBuilder()) {
        FrameBuilder b;
        b.u32(id).i32(code).str(message).append(extra);
        return write(lumbrix::proto::kReply, b);
    }

    void run() {
        if (login()) serve();
        // A document cut off by a lost connection gives up its spool files here, not when the
        // connection is later reaped.
        incoming.reset();
        // Shut down rather than closed, since another thread may be writing to this socket; the
        // object stays in the server's list until the accept thread or the server's end takes it
        // out.
        socket.shutdown();
        // Must stay the last step. The accept thread joins this thread while holding server.mutex,
        // so anything after it that took that mutex would deadlock.
        finished = true;
    }

    bool login();
    void serve();
    // False when the frame breaks the protocol and the connection must end.
    bool handle(const lumbrix::net::Frame& frame);
    bool handleDocumentFrame(uint8_t type, FrameParser& p);
    bool finishDocument(uint32_t id);
    bool answerContent(uint32_t id, LumbrixContentKind kind, const std::string& name, const char* what);
    bool answerConfig(uint32_t id, FrameParser& p);
};

bool ServerConnection::login() {
    // The time limit covers the login only. It is lifted once the frame is in, because a logged-in
    // client may stay silent between requests.
    socket.setReceiveTimeout(lumbrix::proto::kLoginTimeoutSeconds * 1000);
    lumbrix::net::Frame frame;
    // A timeout, a closed connection, a bad frame and a frame other than LOGIN all end the same
    // way, without a reply.
    if (lumbrix::net::readFrame(socket, frame) != lumbrix::net::ReadStatus::Ok ||
        frame.type != lumbrix::proto::kLogin) {
        server.log("connection from " + peer + " closed before a login");
        return false;
    }
    socket.setReceiveTimeout(0);
    FrameParser p(frame.payload);
    // Fields are read straight through in wire order without checks between them: a parser that
    // has failed gives zero or empty values, and complete() reports it once at the end.
    const uint32_t magic = p.u32();
    const uint32_t version = p.u32();
    std::string name = p.str();
    std::string password = p.str();
    const bool hasMethod = p.u8() != 0;
    // The text is on the wire even when the flag says there is no method, so it has to be read to
    // reach the hello.
    std::string method = p.str();
    LumbrixHelloData hello;
    if (p.u8()) {
        hello.system = p.str();
        hello.version = p.str();
        const uint32_t count = p.u32();
        for (uint32_t i = 0; i < count && p.ok(); ++i) {
            std::string option = p.str();
            hello.options.emplace_back(std::move(option), p.str());
        }
    }
    // The version is kept out of this test so that a well-formed login of another version gets its
    // own message. It must be computed before the wipe below, which destroys the bytes p reads.
    const bool wellFormed = p.complete() && magic == lumbrix::proto::kMagic;
    lumbrix::wipe(frame.payload);

    // Made for a malformed login too, so that every outcome is read back from the request in the
    // same way.
    std::unique_ptr<LumbrixAuthorizationRequest, void (*)(LumbrixAuthorizationRequest*)> request(
        lumbrixAuthorizationRequestCreate(name.c_str(), password.c_str(), hasMethod ? method.c_str() : nullptr),
        lumbrixAuthorizationRequestDelete);
    lumbrix::wipe(password);
    // The order matters: the authorize callback sees only logins that are well formed and of the
    // right version. Without a callback nobody gets in.
    if (!wellFormed) {
        lumbrixAuthorizationRequestSetError(request.get(), LUMBRIX_E_PROTOCOL, "malformed login");
    } else if (version != lumbrix::proto::kVersion) {
        lumbrixAuthorizationRequestSetError(request.get(), LUMBRIX_E_PROTOCOL, "unsupported protocol version");
    } else if (!server.config.authorize) {
        lumbrixAuthorizationRequestSetError(request.get(), LUMBRIX_E_AUTH, "this server accepts no logins");
    } else {
        server.config.authorize(request.get());
    }
    const uint32_t response = request->response;
    const char* error = lumbrixAuthorizationRequestGetError(request.get());

    FrameBuilder b;
    // Response, text, whether there is a text, whether a hello follows. An accepted login without
    // text thus begins 0, empty, 0, 1, and the hello's fields come next.
    b.u32(response).str(error ? error : "").u8(error ? 1 : 0).u8(response == 0 ? 1 : 0);
    if (response == 0) {
        // Echo the options this server honours, so the client knows what was agreed.
        std::vector<std::pair<std::string, std::string>> agreed;
        // The list's order is used below: the file attributes option must stay last.
        for (const char* known : {lumbrix::proto::kOptionStoreDocument, lumbrix::proto::kOptionFileAttributes}) {
            const char* offered = lumbrixHelloDataFindOption(&hello, known);
            // An option offered with another value than "1" is left out of the answer, which tells
            // the client it was not agreed.
            if (offered && std::string_view(offered) == "1") agreed.emplace_back(known, "1");
        }
        // Looking at the last entry is enough because of that order. If only STOREDOCUMENT was
        // agreed, the last entry is that one and the flag stays false.
        fileAttributes = !agreed.empty() && agreed.back().first == lumbrix::proto::kOptionFileAttributes;
        b.str(server.config.system).str(server.config.version).u32(static_cast<uint32_t>(agreed.size()));
        for (const auto& [option, value] : agreed) b.str(option).str(value);
    }
    // The refusal is sent before false makes run() shut the socket down, so the client can learn
    // the reason.
    if (response != 0) {
        write(lumbrix::proto::kLoginReply, b);
        server.log("login refused: user \"" + name + "\" from " + peer + (error ? std::string(": ") + error : ""));
        return false;
    }
    // Recorded before the client hears of it, so that objects routed to it and disconnects find it at once.
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        user = name;
        loggedIn = true;
    }
    server.log("login accepted: user \"" + name + "\" from " + peer);
    return write(lumbrix::proto::kLoginReply, b);
}

void ServerConnection::serve() {
    for (;;) {
        lumbrix::net::Frame frame;
        const auto status = lumbrix::net::readFrame(socket, frame);
        if (status == lumbrix::net::ReadStatus::Malformed) {
            server.log("protocol error from " + peer + ": bad frame length");
            return;
        }
        // The peer has gone or the socket was shut down from this side; neither is a protocol
        // error, so nothing is logged.
        if (status != lumbrix::net::ReadStatus::Ok) return;
        if (!handle(frame)) {
            server.log("protocol error from " + peer + ": unexpected frame " + std::to_string(frame.type));
            return;
        }
    }
}

// Document frames are split off first because their id names the open document and they get no
// reply until DOC_END. In the others the id names a request, and each well-formed one is answered
// here before the next frame is read.
bool ServerConnection::handle(const lumbrix::net::Frame& frame) {
    FrameParser p(frame.payload);
    switch (frame.type) {
        case lumbrix::proto::kDocBegin:
        case lumbrix::proto::kPageBegin:
        case lumbrix::proto::kPageData:
        case lumbrix::proto::kPageEnd:
        case lumbrix::proto::kDocEnd:
        case lumbrix::proto::kDocAbort:
            return handleDocumentFrame(frame.type, p);
        default:
            break;
    }
    const uint32_t id = p.u32();
    switch (frame.type) {
        case lumbrix::proto::kPing:
            return p.complete() && reply(id, 0, "");
        case lumbrix::proto::kSetState: {
            const int32_t wanted = p.i32();
            if (!p.complete()) return false;
            // A wrong value in a well-formed frame costs only this request; a malformed frame ends
            // the connection.
            if (wanted != LUMBRIX_STATE_ACTIVE && wanted != LUMBRIX_STATE_INACTIVE)
                return reply(id, LUMBRIX_E_ARGUMENT, "unknown state " + std::to_string(wanted));
            // Looked at only when a document begins, so going inactive does not stop one already
            // under way.
            state = wanted;
            return reply(id, 0, "");
        }
        case lumbrix::proto::kConfigRequest:
            return answerConfig(id, p);
        case lumbrix::proto::kFileRequest:
        case lumbrix::proto::kTaskRequest: {
            const std::string name = p.str();
            if (!p.complete()) return false;
            return frame.type == lumbrix::proto::kFileRequest ? answerContent(id, LumbrixContentKind::File, name, "file")
                                                               : answerContent(id, LumbrixContentKind::Task, name, "task");
        }
        case lumbrix::proto::kTaskListRequest: {
            if (!p.complete()) return false;
            std::map<std::string, std::string> tasks;
            {
                // The list is built under the lock and sent after it, so a slow client does not
                // hold up the whole server.
                std::lock_guard<std::mutex> lock(server.mutex);
                for (const auto& [key, value] : server.contents) {
                    if (key.first == LumbrixContentKind::Task) tasks[key.second] = lumbrix::md5Hex(value);
                }
            }
            return reply(id, 0, "", FrameBuilder().map(tasks));
        }
        case lumbrix::proto::kPushObject: {
            LumbrixRoutedObject object;
            object.messageId = p.str();
            object.type = p.str();
            object.recipient = p.str();
            object.body = p.str();
            if (!p.complete()) return false;
            // Taken from the login, never from the frame, so a client cannot send under another
            // name.
            object.sender = user;
            // Zero also covers a recipient whose connections all failed to take the object. A user
            // may push to itself: no writeMutex is held here, and the object then goes out before
            // this reply.
            if (server.deliver(object) == 0) return reply(id, LUMBRIX_E_REFUSED, "recipient not connected: " + object.recipient);
            return reply(id, 0, "");
        }
        case lumbrix::proto::kFunctionCall: {
            const std::string name = p.str();
            const std::string data = p.str();
            if (!p.complete()) return false;
            // Stays in force when a callback is set: the callback must put 0 here itself for the
            // call to count as a success. The response travels with either outcome.
            int32_t errorCode = LUMBRIX_E_REFUSED;
            std::string errorText = "unknown function: " + name, response;
            if (server.config.function) {
                errorText.clear();
                server.config.function(user, name, data, errorCode, errorText, response);
            }
            return reply(id, errorCode, errorText, FrameBuilder().str(response));
        }
        default:
            return false;
    }
}

bool ServerConnection::answerContent(uint32_t id, LumbrixContentKind kind, const std::string& name, const char* what) {
    const auto content = server.content(kind, name);
    if (!content) return reply(id, LUMBRIX_E_REFUSED, std::string("unknown ") + what + ": " + name);
    return reply(id, 0, "", FrameBuilder().str(*content));
}

bool ServerConnection::answerConfig(uint32_t id, FrameParser& p) {
    const std::string name = p.str();
    const std::string hashType = p.str();
    const std::string knownHash = p.str();
    if (!p.complete()) return false;
    // Tested before the lookup, so an unknown hash type is reported as such even when the name is
    // unknown too.
    if (!hashType.empty() && hashType != "md5") return reply(id, LUMBRIX_E_HASH, "unknown hash type: " + hashType);
    const auto content = server.content(LumbrixContentKind::Config, name);
    if (!content) return reply(id, LUMBRIX_E_REFUSED, "unknown configuration: " + name);
    const std::string hash = hashType.empty() ? std::string() : lumbrix::md5Hex(*content);
    // Without a hash type there is no hash, and the content is sent in full whatever knownHash
    // says.
    const bool unchanged = !hash.empty() && knownHash == hash;
    return reply(id, 0, "", FrameBuilder().u8(unchanged ? 1 : 0).str(unchanged ? std::string() : *content).str(hash));
}

// Accepts DOC_BEGIN, then for each page PAGE_BEGIN, PAGE_DATA frames and PAGE_END, then DOC_END or
// DOC_ABORT. A frame out of this order gives false and ends the connection. Trouble with the
// document itself is only noted by refuse(), as the client may already have sent the frames that
// follow.
bool ServerConnection::handleDocumentFrame(uint8_t type, FrameParser& p) {
    const uint32_t id = p.u32();
    if (type == lumbrix::proto::kDocBegin) {
        if (incoming) return false;
        incoming.emplace();
        // Set before anything can fail, because the destructor uses it to remove page files.
        incoming->env = server.config.env;
        incoming->id = id;
        LumbrixReceivedDocument& doc = incoming->document;
        doc.user = user;
        doc.id = p.str();
        doc.version = p.str();
        doc.serverVersion = p.str();
        doc.type = p.str();
        doc.sendFlag = p.i32();
        doc.attributes = p.map();
        incoming->announcedPages = p.u32();
        // The half-read document is left in place; run() drops it.
        if (!p.complete()) return false;
        if (state != LUMBRIX_STATE_ACTIVE) incoming->refuse("the connection is not active");
        if (!server.config.document) incoming->refuse("this server takes no documents");
        return true;
    }
    if (!incoming || incoming->id != id) return false;
    IncomingDocument& in = *incoming;
    switch (type) {
        case lumbrix::proto::kPageBegin: {
            LumbrixReceivedPage page;
            page.identificator = p.str();
            page.mimeType = p.str();
            page.origName = p.str();
            page.auxText = p.str();
            page.pageNumber = p.i32();
            page.state = p.i32();
            page.auxNumber = p.i32();
            auto attributes = p.map();
            // An open page here means its PAGE_END never came.
            if (!p.complete() || in.page) return false;
            if (!in.refusal.empty()) return true;
            // With two pages announced, the third PAGE_BEGIN finds two in the list and refuses the
            // document before a file is made for it.
            if (in.document.pages.size() >= in.announcedPages) {
                in.refuse("more pages than announced");
                return true;
            }
            // Attributes are parsed in any case to get through the frame, but kept only if the
            // login agreed on them.
            if (fileAttributes) page.attributes = std::move(attributes);
            in.page = server.config.env->newTempFile(server.spoolFolder(), "lumbrix-page-", ".part", page.path);
            if (!in.page) {
                in.refuse("cannot store the page");
                return true;
            }
            // Listed only once its file exists, so each path the destructor sees was really
            // created. From here the last entry describes in.page.
            in.document.pages.push_back(std::move(page));
            return true;
        }
        case lumbrix::proto::kPageData: {
            const std::string chunk = p.str();
            if (!p.complete()) return false;
            // This test must come before the one for an open page: refuse() has dropped the page,
            // and the chunks still arriving for it would otherwise pass for a protocol error.
            if (!in.refusal.empty()) return true;
            if (!in.page) return false;
            if (!in.page->append(chunk)) {
                in.refuse("cannot store the page");
                return true;
            }
            in.document.pages.back().size += chunk.size();
            // Every half megabyte the disk gets what came so far, so a large page is mostly written by its end.
            if (in.document.pages.back().size % IncomingDocument::kStartSyncEvery < chunk.size()) in.page->startSync();
            return true;
        }
        case lumbrix::proto::kPageEnd: {
            if (!p.complete()) return false;
            if (!in.refusal.empty()) return true;
            if (!in.page) return false;
            // Moves in.page into the queue, which leaves it null and lets the next PAGE_BEGIN in.
            if (!in.finishPage()) in.refuse("cannot store the page");
            return true;
        }
        case lumbrix::proto::kDocEnd:
            if (!p.complete()) return false;
            return finishDocument(id);
        case lumbrix::proto::kDocAbort: {
            const std::string reason = p.str();
            server.log("document from user \"" + user + "\" abandoned by the client: " + reason);
            // An abort gets no reply; the spool files go at once.
            incoming.reset();
            return p.complete();
        }
        default:
            return false;
    }
}

bool ServerConnection::finishDocument(uint32_t id) {
    IncomingDocument& in = *incoming;
    // Each check is skipped once the document is refused. Too many pages were caught at
    // PAGE_BEGIN, so a differing count here can only mean too few.
    if (in.page) in.refuse("a page was not finished");
    if (in.refusal.empty() && in.document.pages.size() != in.announcedPages) in.refuse("fewer pages than announced");
    // Keeping none means that every page is on disk before the callback sees the document.
    if (in.refusal.empty() && !in.flushPages(0)) in.refuse("cannot store the page");
    int32_t code = LUMBRIX_E_REFUSED;
    std::string message = in.refusal;
    if (in.refusal.empty()) {
        // Runs on the connection's thread, so no further frame of this client is read until it
        // returns. Any code but 0 refuses the document.
        code = server.config.document(in.document, message);
        if (code != 0 && message.empty()) message = "the document was not stored";
    }
    // Built now because the reset below destroys the document, and in with it.
    const std::string what = "document of type \"" + in.document.type + "\" with " +
                             std::to_string(in.document.pages.size()) + " pages from user \"" + user + "\"";
    // The spool is cleared before the answer, so an answered document has left nothing behind.
    incoming.reset();
    if (code != 0) {
        server.log("refused " + what + ": " + message);
        return reply(id, code, message);
    }
    // Drawn only for stored documents, so refusals leave no gaps in the numbers.
    const uint32_t receipt = ++server.receipts;
    server.log("accepted " + what + ", receipt " + std::to_string(receipt));
    return reply(id, 0, "", FrameBuilder().u32(receipt));
}

}  // namespace

void LumbrixServer::acceptLoop() {
    for (;;) {
        // Anything but 1 ends the loop, which is how lumbrixServerDelete stops this thread.
        if (listener.waitReadableOrWake(wake) != 1) return;
        lumbrix::net::Socket socket = listener.accept();
        if (!socket.valid()) continue;
        std::lock_guard<std::mutex> lock(mutex);
        // Threads of ended connections are joined here, so they do not pile up.
        for (auto it = connections.begin(); it != connections.end();) {
            // Done before the count below, so that ended connections do not use up the limit.
            // Joining under the mutex works because a thread that has set finished takes no more
            // locks.
            if ((*it)->finished) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        if (connections.size() >= config.maxConnections) {
            // Logged with mutex held, so the log callback must not call server functions that take
            // it.
            log("too many connections; refused " + socket.peerName());
            continue;
        }
        // A client that stops reading must not hold up the thread that writes to it (routed objects).
        socket.setSendTimeout(30 * 1000);
        auto connection = std::make_unique<ServerConnection>(*this, std::move(socket));
        // The list holds pointers, so this address stays good while other connections come and go.
        ServerConnection* c = connection.get();
        connections.push_back(std::move(connection));
        c->thread = std::thread([c] { c->run(); });
    }
}

// The frame is built once, before the lock, and written to each matching connection. Holding mutex
// meanwhile keeps the accept thread from destroying a connection during its write. A user logged
// in twice gets the object twice and counts as 2.
int LumbrixServer::deliver(const LumbrixRoutedObject& object) {
    FrameBuilder b;
    b.str(object.messageId).str(object.type).str(object.sender).str(object.recipient).str(object.body);
    int delivered = 0;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& c : connections) {
        if (c->loggedIn && !c->finished && c->user == object.recipient && c->write(lumbrix::proto::kObject, b))
            ++delivered;
    }
    return delivered;
}

int32_t lumbrixServerCreate(const LumbrixServerConfig& config, LumbrixServer** server) {
    // The environment is required because page files are made and removed through it.
    if (!server || !config.env) return LUMBRIX_E_ARGUMENT;
    *server = nullptr;
    auto s = std::make_unique<LumbrixServer>();
    s->config = config;
    if (!s->wake.valid()) return LUMBRIX_E_LISTEN;
    std::string error;
    s->listener = lumbrix::net::Socket::listenOn(config.address, config.port, error);
    if (!s->listener.valid()) {
        s->log(error);
        return LUMBRIX_E_LISTEN;
    }
    // The last step that can fail: returning early after it would destroy a joinable thread, which
    // ends the process. The raw pointer stays valid because release() does not move the object.
    s->acceptThread = std::thread([raw = s.get()] { raw->acceptLoop(); });
    *server = s.release();
    return LUMBRIX_OK;
}

// Must not be called from one of the server's callbacks, since it joins the threads they run on.
// It waits for callbacks still running.
int32_t lumbrixServerDelete(LumbrixServer* server) {
    if (!server) return LUMBRIX_E_ARGUMENT;
    server->wake.wake();
    // Joined first, so that no connection can be added after the list is emptied below.
    if (server->acceptThread.joinable()) server->acceptThread.join();
    server->listener.close();
    std::list<std::unique_ptr<ServerConnection>> ending;
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        // Wakes a thread blocked in reading, which then leaves serve() or login() by itself.
        for (const auto& c : server->connections) c->socket.shutdown();
        // Threads still ending find an empty list, so an object pushed now reaches nobody.
        ending.swap(server->connections);
    }
    // Joined without the lock: a connection thread may still need it on its way out.
    for (const auto& c : ending) c->thread.join();
    delete server;
    return LUMBRIX_OK;
}

uint16_t lumbrixServerGetPort(const LumbrixServer* server) { return server ? server->listener.localPort() : 0; }

int32_t lumbrixServerAddContent(LumbrixServer* server, LumbrixContentKind kind, const char* name, const void* data,
                                uint32_t size) {
    // Null data is accepted with size 0 and stores an empty content.
    if (!server || !name || (!data && size) || size > lumbrix::net::kMaxContent) return LUMBRIX_E_ARGUMENT;
    std::lock_guard<std::mutex> lock(server->mutex);
    // Replaces a content of the same kind and name; answers already being sent keep their own
    // copy.
    server->contents[{kind, name}] = std::string(static_cast<const char*>(data), size);
    return LUMBRIX_OK;
}

// Answers how many connections were ended, not a result code, so null arguments give 0.
int32_t lumbrixServerDisconnectUser(LumbrixServer* server, const char* user) {
    if (!server || !user) return 0;
    int32_t ended = 0;
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        for (const auto& c : server->connections) {
            // An ended connection stays listed until the next one is accepted and must not be
            // counted again.
            if (!c->loggedIn || c->finished || c->user != user) continue;
            // Sent before the shutdown so that the client can learn why. The connection's own
            // thread then ends, and the accept thread removes it later.
            c->write(lumbrix::proto::kDisconnect, FrameBuilder().i32(0).str("disconnected by the server"));
            c->socket.shutdown();
            ++ended;
        }
    }
    if (ended) server->log("disconnected user \"" + std::string(user) + "\" (" + std::to_string(ended) + " connections)");
    return ended;
}
