// A connection's thread checks the login, then answers its requests in order. A document's pages are spooled to
// files while they arrive and the document callback runs before the acknowledgement goes out, so an acknowledged
// document is stored.
#include "ServerConnection.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "Digest.h"
#include "LogText.h"
#include "Protocol.h"
#include "ZeltrovaException.h"

namespace lumbrix::server {

using lumbrix::logText;
using lumbrix::net::FrameBuilder;
using lumbrix::net::FrameParser;
namespace proto = lumbrix::proto;

ServerConnection::ServerConnection(LumbrixServer& s, lumbrix::net::Socket sock, std::string peerAddress,
                                   qmbase::ConnectionsPerAddress::Slot slot)
    : server(s), socket(std::move(sock)), address(std::move(peerAddress)), storing(s.storers),
      loggingIn(std::move(slot)) {
    peer = socket.peerName();
}

bool ServerConnection::write(uint8_t type, const FrameBuilder& payload) {
    std::lock_guard<std::mutex> lock(writeMutex);
    const auto status = lumbrix::net::sendFrame(socket, type, payload);
    if (status == lumbrix::net::Socket::IoStatus::Ok) return true;
    if (status == lumbrix::net::Socket::IoStatus::TimedOut)
        server.log("connection from " + peer + " ended: it took no data for " +
                   std::to_string(server.config.sendTimeoutSeconds) + " s");
    socket.shutdown();
    return false;
}

bool ServerConnection::reply(uint32_t id, int32_t code, const std::string& message, const FrameBuilder& extra) {
    FrameBuilder b = proto::encode(proto::ReplyHead{id, code, message});
    b.append(extra);
    return write(lumbrix::proto::kReply, b);
}

void ServerConnection::run() {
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
    const std::string_view payload = frame.payload;
    switch (frame.type) {
        case lumbrix::proto::kDocBegin:
            return handleDocBegin(payload);
        case lumbrix::proto::kPageBegin:
            return handlePageBegin(payload);
        case lumbrix::proto::kPageData:
            return handlePageData(payload);
        case lumbrix::proto::kPageEnd:
            return handlePageEnd(payload);
        case lumbrix::proto::kDocEnd:
            return handleDocEnd(payload);
        case lumbrix::proto::kDocAbort:
            return handleDocAbort(payload);
        default:
            break;
    }
    // Answered requests wait for the document before them: a reply to a later request means the earlier ones are done.
    awaitStored();
    switch (frame.type) {
        case lumbrix::proto::kPing:
            return handlePing(payload);
        case lumbrix::proto::kSetState:
            return handleSetState(payload);
        case lumbrix::proto::kConfigRequest:
            return handleConfigRequest(payload);
        case lumbrix::proto::kFileRequest:
            return handleContentRequest(payload, LumbrixContentKind::File, "file");
        case lumbrix::proto::kTaskRequest:
            return handleContentRequest(payload, LumbrixContentKind::Task, "task");
        case lumbrix::proto::kTaskListRequest:
            return handleTaskListRequest(payload);
        case lumbrix::proto::kPushObject:
            return handlePushObject(payload);
        case lumbrix::proto::kFunctionCall:
            return handleFunctionCall(payload);
        default:
            return false;
    }
}

bool ServerConnection::handlePing(std::string_view payload) {
    proto::IdOnly ping;
    return proto::decode(payload, ping) && reply(ping.id, 0, "");
}

bool ServerConnection::handleSetState(std::string_view payload) {
    proto::SetState request;
    if (!proto::decode(payload, request)) return false;
    const int32_t wanted = request.state;
    if (wanted != LUMBRIX_STATE_ACTIVE && wanted != LUMBRIX_STATE_INACTIVE)
        return reply(request.id, LUMBRIX_E_ARGUMENT, "unknown state " + std::to_string(wanted));
    state = wanted;
    return reply(request.id, 0, "");
}

bool ServerConnection::handleConfigRequest(std::string_view payload) {
    proto::ConfigRequest request;
    if (!proto::decode(payload, request)) return false;
    const uint32_t id = request.id;
    const std::string& hashType = request.hashType;
    if (!hashType.empty() && hashType != "md5") return reply(id, LUMBRIX_E_HASH, "unknown hash type: " + hashType);
    const auto content = server.content(LumbrixContentKind::Config, request.name);
    if (!content) return reply(id, LUMBRIX_E_REFUSED, "unknown configuration: " + request.name);
    const std::string hash = hashType.empty() ? std::string() : lumbrix::md5Hex(*content);
    const bool unchanged = !hash.empty() && request.knownHash == hash;
    return reply(id, 0, "", proto::encode(proto::ConfigAnswer{unchanged, unchanged ? std::string() : *content, hash}));
}

bool ServerConnection::handleContentRequest(std::string_view payload, LumbrixContentKind kind, const char* what) {
    proto::NameRequest request;
    if (!proto::decode(payload, request)) return false;
    const auto content = server.content(kind, request.name);
    if (!content) return reply(request.id, LUMBRIX_E_REFUSED, std::string("unknown ") + what + ": " + request.name);
    return reply(request.id, 0, "", proto::encode(proto::ContentAnswer{*content}));
}

bool ServerConnection::handleTaskListRequest(std::string_view payload) {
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

bool ServerConnection::handlePushObject(std::string_view payload) {
    proto::PushObject request;
    if (!proto::decode(payload, request)) return false;
    LumbrixRoutedObject& object = request.object;
    object.sender = user;
    if (server.deliver(object) == 0)
        return reply(request.id, LUMBRIX_E_REFUSED, "recipient not connected: " + object.recipient);
    return reply(request.id, 0, "");
}

bool ServerConnection::handleFunctionCall(std::string_view payload) {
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

bool ServerConnection::handleDocBegin(std::string_view payload) {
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
                                     server.config.maxDocumentAttributeBytes);
    if (fits && incoming->refusal.empty()) {
        proto::DocBegin whole;
        proto::decode(payload, whole);  // sound, as it was read once already
        doc.attributes = std::move(whole.attributes);
        doc.pages.reserve(incoming->announcedPages);
    }
    return true;
}

IncomingDocument* ServerConnection::documentOf(std::string_view payload) {
    // Every frame of a document after its DOC_BEGIN leads with the id of that DOC_BEGIN.
    const uint32_t id = FrameParser(payload).u32();
    return incoming && incoming->id == id ? incoming.get() : nullptr;
}

bool ServerConnection::handlePageBegin(std::string_view payload) {
    IncomingDocument* in = documentOf(payload);
    if (!in) return false;
    // Page attributes are built only where they are kept, and once what they would hold is known to fit.
    proto::PageBeginOf<proto::MapCost> begin;
    if (!proto::decode(payload, begin) || in->page) return false;
    LumbrixReceivedPage page;
    page.identificator = std::move(begin.identificator);
    page.mimeType = std::move(begin.mimeType);
    page.origName = std::move(begin.origName);
    page.auxText = std::move(begin.auxText);
    page.pageNumber = begin.pageNumber;
    page.state = begin.state;
    page.auxNumber = begin.auxNumber;
    if (!in->refusal.empty()) return true;
    if (in->document.pages.size() >= in->announcedPages) {
        in->refuse("more pages than announced");
        return true;
    }
    const uint64_t attributes = fileAttributes ? begin.attributes.bytes : 0;
    // Its spool file's path: the folder, a name of 25 bytes and the allocator's header.
    const uint64_t path = server.spoolFolder().size() + 48;
    if (!in->hold(page.identificator.size() + page.mimeType.size() + page.origName.size() + page.auxText.size() +
                      attributes + path,
                  server.config.maxDocumentAttributeBytes))
        return true;
    if (attributes > 0) {
        proto::PageBegin whole;
        proto::decode(payload, whole);  // sound, as it was read once already
        page.attributes = std::move(whole.attributes);
    }
    std::string reason;
    in->page = server.newSpoolFile(page.path, reason);
    if (!in->page) {
        in->refuse("cannot store the page: " + reason);
        return true;
    }
    in->document.pages.push_back(std::move(page));
    return true;
}

bool ServerConnection::handlePageData(std::string_view payload) {
    IncomingDocument* in = documentOf(payload);
    if (!in) return false;
    proto::PageData data;
    if (!proto::decode(payload, data) || data.chunk.size() > lumbrix::net::kPageChunk) return false;
    const std::string_view chunk = data.chunk;
    if (!in->refusal.empty()) return true;
    if (!in->page) return false;
    if (!in->page->append(chunk)) {
        in->refuse(qmbase::failedStep("cannot store the page"));
        return true;
    }
    in->document.pages.back().size += chunk.size();
    // Every half megabyte the disk gets what came so far, so a large page is mostly written by its end.
    if (in->document.pages.back().size % IncomingDocument::kStartSyncEvery < chunk.size()) in->page->startSync();
    return true;
}

bool ServerConnection::handlePageEnd(std::string_view payload) {
    IncomingDocument* in = documentOf(payload);
    if (!in) return false;
    proto::IdOnly end;
    if (!proto::decode(payload, end)) return false;
    if (!in->refusal.empty()) return true;
    if (!in->page) return false;
    server.flusher.add(std::move(in->page), in->flushed);
    return true;
}

bool ServerConnection::handleDocEnd(std::string_view payload) {
    if (!documentOf(payload)) return false;
    proto::IdOnly end;
    if (!proto::decode(payload, end)) return false;
    awaitStored();
    ending = std::move(incoming);
    storing.add([this] { finishDocument(std::move(ending)); });
    return true;
}

bool ServerConnection::handleDocAbort(std::string_view payload) {
    if (!documentOf(payload)) return false;
    // Dropped even when the frame breaks the protocol, with what could be read of its reason.
    proto::DocAbort abort;
    const bool wellFormed = proto::decode(payload, abort);
    server.log("document from user \"" + logText(user) + "\" abandoned by the client: " + logText(abort.reason));
    letGo(incoming);
    return wellFormed;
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

}  // namespace lumbrix::server
