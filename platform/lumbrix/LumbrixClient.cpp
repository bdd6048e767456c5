// The QDX2 client. One reader thread per connection takes every frame from the server: replies wake the
// thread that waits for them, pushed frames become events. Every frame goes out through the connection's
// ClientSender (send time-out, keep-alive), and a document's frames go out under the send lock so that two
// documents never interleave.
#include "LumbrixClient.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "ClientSender.h"
#include "ConnectionString.h"
#include "Digest.h"
#include "Protocol.h"
#include "Qdx2Messages.h"
#include "RecordsImpl.h"
#include "Workers.h"
#include "net/Frame.h"
#include "Env.h"
#include "qmdisk.h"

using lumbrix::net::FrameBuilder;
using lumbrix::net::FrameParser;
namespace proto = lumbrix::proto;

namespace {

// A server answer: its code and message, and the fields that follow them.
struct Reply {
    int32_t code = 0;
    std::string message;
    std::string rest;
};

const char* text(const char* s) { return s ? s : ""; }

// Why a started document was not sent on: the document started before it failed.
constexpr const char* kWithdrawn = "Not sent: the document before it was not acknowledged";

// Why the fields after a reply's message, as parsed by p, break the protocol for request; empty when they do not.
// missing names what a reply cut short lacks.
std::string misfit(const FrameParser& p, const char* request, const char* missing = "a part") {
    if (!p.ok()) return std::string("the reply to ") + request + " lacks " + missing;
    if (!p.remaining().empty()) return std::string("bytes left over in the reply to ") + request;
    return {};
}

// A file the server sent on request, as the page that LUMBRIX_EVENT_PAGE_RECEIVED hands out.
class ReceivedFilePage : public LumbrixPageI {
public:
    ReceivedFilePage(qmdisk::Env* env, std::string request, const std::string& path)
        : env_(env), request_(std::move(request)), path_(path), file_(path) {}
    const char* getIdentificator() override { return request_.c_str(); }
    const char* getMimeType() override { return "application/octet-stream"; }
    int32_t getAuxNumber() override { return 0; }
    int32_t getState() override { return 0; }
    int32_t getPageNumber() override { return 1; }
    const char* getAuxText() override { return ""; }
    const char* getOrigName() override { return request_.c_str(); }
    bool open(FILE** handle) override {
        if (!handle) return false;
        *handle = file_.open(env_, "rb");
        return *handle != nullptr;
    }
    int32_t read(FILE* handle, void* buffer, uint32_t length) override {
        if (!handle) return -1;
        const size_t n = std::fread(buffer, 1, length, handle);
        return std::ferror(handle) ? -1 : static_cast<int32_t>(n);
    }
    bool close(FILE* handle) override {
        if (handle) std::fclose(handle);
        return true;
    }
    bool queryFile() override { return file_.isFile(env_); }
    bool constantTrue() override { return true; }
    int32_t constantZero1() override { return 0; }
    int32_t constantZero2() override { return 0; }
    int32_t copyAttributes(LumbrixAttributes*) override { return 0; }
    const Zeltrova::u8string& getPath() override { return path_; }

private:
    qmdisk::Env* env_;
    std::string request_;
    Zeltrova::u8string path_;
    qmdisk::File file_;
};

// Where a document send stands; reported at the end as the status and the result event.
struct SendProgress {
    uint32_t id = 0;  // the document's request id once its DOC_BEGIN went out
    uint32_t pages = 0;
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Why a document did not get as far as its acknowledgement.
struct SendFailure {
    int32_t code = LUMBRIX_OK;
    std::string message, detail;
    bool logical = false;
};

// An event of a document held back until the document before it has had its result event.
struct HeldEvent {
    int32_t type = 0;
    LumbrixQueueStatus queue{};  // LUMBRIX_EVENT_QUEUE_STATUS
    int32_t status = 0;          // LUMBRIX_EVENT_LOG
    std::string message;
};

// A document on its way: its frames go out when it is started, its end once the document started before it is
// acknowledged, and its result is taken when it is finished.
struct OutgoingDocument {
    LumbrixDocumentI* doc = nullptr;
    LumbrixDocumentSendStatus* status = nullptr;
    SendProgress progress;
    uint32_t total = 0;
    bool ended = false;                 // its DOC_END went out: the server answers it
    std::optional<SendFailure> failure;  // it stopped before that (any abort has gone out)
    bool holdEvents = false;            // started while another document awaited its answer
    std::vector<HeldEvent> held;
};

}  // namespace

struct LumbrixConnection {
    lumbrix::ConnectionSettings settings;
    LumbrixEventCallback callback = nullptr;
    void* context = nullptr;
    qmdisk::Env* env = nullptr;  // the received contents and files are written and read through it
    lumbrix::net::Socket socket;
    lumbrix::ClientSender sender{socket};
    LumbrixHelloData serverHello;
    bool fileAttributes = false;  // both sides agreed to carry page attributes
    std::atomic<int32_t> state{LUMBRIX_STATE_INACTIVE};
    std::atomic<uint32_t> nextId{1};
    std::atomic<bool> closing{false};

    std::mutex sendMutex;  // one document call at a time; guards started
    // Documents given to lumbrixSendStart and not yet to lumbrixSendFinish, oldest first: at most two.
    std::deque<std::unique_ptr<OutgoingDocument>> started;

    std::mutex stateMutex;  // guards what follows
    std::condition_variable changed;
    bool alive = true;
    bool losing = false;  // the connection is being given up; alive goes false once its event is out
    int32_t lostCode = LUMBRIX_E_CONNECTION;  // what a call answers once the connection is lost
    std::map<uint32_t, std::optional<Reply>> pending;  // replies awaited by a calling thread
    std::set<uint32_t> abandoned;                      // replies whose caller stopped waiting: dropped
    std::set<uint32_t> functionCalls;                  // replies that become function response events
    std::set<uint32_t> keepAlivePings;                 // replies that become ping events
    std::map<std::string, std::pair<std::string, std::string>> configCache;  // name -> (md5, content)

    // Last, so that it goes first: runs readLoop from the login to lumbrixClose.
    qmbase::Workers reader{1};

    void fire(int32_t type, void* data) {
        if (callback) callback(this, type, data, context);
    }

    void fireStatus(int32_t type, int32_t status, const std::string& message) {
        LumbrixStatusEvent event{status, message.c_str()};
        fire(type, &event);
    }

    uint32_t newId() { return nextId++; }

    bool isAlive() {
        std::lock_guard<std::mutex> lock(stateMutex);
        return alive;
    }

    // A frame cut short leaves the stream unusable, so a failed write ends the connection. tail ends the
    // payload without being copied into it.
    bool write(uint8_t type, const FrameBuilder& payload, std::string_view tail = {}) {
        const auto status = sender.send(type, payload, tail);
        if (status != lumbrix::net::Socket::IoStatus::Ok) lostWriting(status);
        return status == lumbrix::net::Socket::IoStatus::Ok;
    }

    void lostWriting(lumbrix::net::Socket::IoStatus status) {
        markLost(status == lumbrix::net::Socket::IoStatus::TimedOut
                     ? "the server took no data for " + std::to_string(sender.timeoutSeconds()) +
                           " s; the connection was given up"
                     : "connection lost while sending");
    }

    // Writes a request whose payload starts with id and waits for its reply. 0 with the reply, or the reason
    // no reply came.
    int32_t call(uint8_t type, uint32_t id, const FrameBuilder& payload, Reply& reply) {
        if (const int32_t code = issue(type, id, payload); code != LUMBRIX_OK) return code;
        return await(id, reply);
    }

    // Writes a request whose payload starts with id; its reply is kept for await. 0, or why it did not go out.
    int32_t issue(uint8_t type, uint32_t id, const FrameBuilder& payload) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (!alive) return LUMBRIX_E_CONNECTION;
            pending[id];
        }
        if (write(type, payload)) return LUMBRIX_OK;
        std::lock_guard<std::mutex> lock(stateMutex);
        pending.erase(id);
        return LUMBRIX_E_CONNECTION;
    }

    // Waits up to the time-out for the reply to a request that issue wrote (it may have come already). 0 with the
    // reply, or the reason no reply came.
    int32_t await(uint32_t id, Reply& reply) {
        std::unique_lock<std::mutex> lock(stateMutex);
        const bool answered = changed.wait_for(lock, std::chrono::seconds(settings.timeoutSeconds),
                                               [&] { return pending[id].has_value() || !alive; });
        std::optional<Reply> got = std::move(pending[id]);
        pending.erase(id);
        if (got) {
            reply = std::move(*got);
            return LUMBRIX_OK;
        }
        if (answered) return lostCode;
        abandoned.insert(id);
        return LUMBRIX_E_TIMEOUT;
    }

    // A server that breaks the protocol cannot be trusted with what it sends next, so the connection ends, as the
    // server ends one whose client breaks it. Answers LUMBRIX_E_PROTOCOL.
    int32_t protocolError(const std::string& what) {
        markLost("protocol error from the server: " + what, LUMBRIX_E_PROTOCOL);
        return LUMBRIX_E_PROTOCOL;
    }

    // The error event comes before anyone learns of the loss: a caller woken by it (a sender whose call or write
    // fails, a waiter for a reply) returns only after the event has been raised. A second thread that finds the
    // connection being lost waits for that too.
    void markLost(const std::string& reason, int32_t code = LUMBRIX_E_CONNECTION) {
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            if (losing) {
                changed.wait(lock, [this] { return !alive; });
                return;
            }
            losing = true;
            lostCode = code;
        }
        if (!closing) fireStatus(LUMBRIX_EVENT_ERROR, code, reason);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            alive = false;
        }
        // Wakes a writer blocked on a server that takes no data.
        socket.shutdown();
        changed.notify_all();
    }

    // Every request is answered once: a reply to a request that awaits none breaks the protocol.
    void handleReply(const std::string& payload) {
        FrameParser p(payload);
        proto::ReplyHead head;
        proto::read(p, head);
        const uint32_t id = head.id;
        Reply reply;
        reply.code = head.code;
        reply.message = std::move(head.message);
        reply.rest = std::string(p.remaining());
        if (!p.ok()) {
            protocolError("a reply cut short");
            return;
        }
        std::unique_lock<std::mutex> lock(stateMutex);
        if (keepAlivePings.erase(id)) {
            lock.unlock();
            if (!reply.rest.empty()) {
                protocolError("bytes left over in the reply to PING");
                return;
            }
            fire(LUMBRIX_EVENT_PING, nullptr);
        } else if (functionCalls.erase(id)) {
            lock.unlock();
            FrameParser rest(reply.rest);
            proto::FunctionAnswer answer;
            proto::read(rest, answer);
            if (const std::string what = misfit(rest, "FUNCTION_CALL", "its response"); !what.empty()) {
                protocolError(what);
                return;
            }
            LumbrixFunctionResponse response{id, reply.code, reply.message.c_str(), answer.data.data(),
                                             static_cast<uint32_t>(answer.data.size())};
            fire(LUMBRIX_EVENT_FUNCTION_RESPONSE, &response);
        } else if (auto it = pending.find(id); it != pending.end() && !it->second) {
            it->second = std::move(reply);
            lock.unlock();
            changed.notify_all();
        } else if (abandoned.erase(id) == 0) {
            lock.unlock();
            protocolError(id >= nextId ? "a reply to request " + std::to_string(id) + ", which was never made"
                                       : "a second reply to request " + std::to_string(id));
        }
        // An abandoned request's caller stopped waiting: its reply is dropped.
    }

    void handleObject(const std::string& payload) {
        proto::Object routed;
        if (!proto::decode(payload, routed)) {
            protocolError("an object cut short or with bytes left over");
            return;
        }
        fire(LUMBRIX_EVENT_OBJECT_RECEIVED, &routed.object);
    }

    // The server is done with this connection: whatever waits learns it now, with the reason.
    void handleDisconnect(const std::string& payload) {
        proto::Disconnect disconnect;
        if (!proto::decode(payload, disconnect)) {
            protocolError("a DISCONNECT cut short or with bytes left over");
            return;
        }
        markLost("disconnected by the server: " + disconnect.message);
    }

    // Hands a frame to its handler; false when the connection is over (the frame ended it, or a handler gave it up).
    bool dispatch(const lumbrix::net::Frame& frame) {
        switch (frame.type) {
            case lumbrix::proto::kReply:
                handleReply(frame.payload);
                break;
            case lumbrix::proto::kObject:
                handleObject(frame.payload);
                break;
            case lumbrix::proto::kDisconnect:
                handleDisconnect(frame.payload);
                return false;
            default:
                protocolError("unknown frame type " + std::to_string(frame.type));
                return false;
        }
        return isAlive();
    }

    // What waiting for the server's next frame came to.
    enum class Awaited { kFrame, kClosed, kLost };

    // Waits for the server's next frame, with a keep-alive ping after each pingMs of silence (none when pingMs <= 0):
    // kFrame once one is ready to read; kClosed when the socket fails; kLost when the connection was given up
    // (two pings in a row unanswered, or one that could not go out). unanswered counts the pings since the last
    // frame.
    Awaited awaitFrame(int pingMs, int& unanswered) {
        if (pingMs <= 0) return Awaited::kFrame;
        for (;;) {
            const int ready = socket.waitReadable(pingMs);
            if (ready < 0) return Awaited::kClosed;
            if (ready > 0) return Awaited::kFrame;
            // Two intervals without a single frame: the server or the path to it is gone.
            if (unanswered >= 2) {
                markLost("the server does not answer keep-alive pings");
                return Awaited::kLost;
            }
            const uint32_t id = newId();
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                keepAlivePings.insert(id);
            }
            ++unanswered;
            if (const auto sent = sender.ping(id); sent != lumbrix::net::Socket::IoStatus::Ok) {
                lostWriting(sent);
                return Awaited::kLost;
            }
        }
    }

    void readLoop() {
        const int pingMs = settings.pingIntervalSeconds * 1000;
        int unanswered = 0;
        for (;;) {
            const Awaited awaited = awaitFrame(pingMs, unanswered);
            if (awaited == Awaited::kLost) return;
            if (awaited == Awaited::kClosed) break;
            lumbrix::net::Frame frame;
            const auto status = lumbrix::net::readFrame(socket, frame);
            if (status == lumbrix::net::ReadStatus::Malformed) {
                protocolError("bad frame length");
                return;
            }
            if (status != lumbrix::net::ReadStatus::Ok) break;
            unanswered = 0;
            if (!dispatch(frame)) return;
        }
        markLost("connection closed by the server");
    }
};

namespace {

int32_t writeContent(qmdisk::Env* env, const std::string& content, const char* path) {
    return qmdisk::writeStringToFile(env, content, path) ? LUMBRIX_OK : LUMBRIX_E_FILE;
}

// Sends a login frame and reads the answer; fills the connection's server hello.
int32_t login(LumbrixConnection& c, const LumbrixHelloData* hello) {
    proto::Login request{proto::kMagic,
                         proto::kVersion,
                         c.settings.user,
                         c.settings.password,
                         c.settings.method.has_value(),
                         c.settings.method.value_or(""),
                         hello ? std::optional<LumbrixHelloData>(*hello) : std::nullopt};
    FrameBuilder b = proto::encode(request);
    lumbrix::wipe(request.password);
    const auto sent = c.sender.send(lumbrix::proto::kLogin, b);
    b.wipe();
    if (sent != lumbrix::net::Socket::IoStatus::Ok) return LUMBRIX_E_CONNECTION;

    // One deadline for the whole answer, however its bytes trickle in.
    lumbrix::net::Frame frame;
    const auto status = lumbrix::net::readFrame(
        c.socket, frame, std::chrono::steady_clock::now() + std::chrono::seconds(c.settings.timeoutSeconds));
    if (status == lumbrix::net::ReadStatus::Closed) return LUMBRIX_E_CONNECTION;
    if (status == lumbrix::net::ReadStatus::TimedOut) return LUMBRIX_E_TIMEOUT;
    if (status != lumbrix::net::ReadStatus::Ok || frame.type != lumbrix::proto::kLoginReply)
        return LUMBRIX_E_PROTOCOL;
    proto::LoginReply reply;
    if (!proto::decode(frame.payload, reply)) return LUMBRIX_E_PROTOCOL;
    c.serverHello = std::move(reply.hello).value_or(LumbrixHelloData());
    LumbrixAuthorizationResponse answer{reply.response, reply.hasMessage ? reply.message.c_str() : nullptr};
    c.fire(LUMBRIX_EVENT_AUTHORIZATION_RESPONSE, &answer);
    if (reply.response != 0) return LUMBRIX_E_AUTH;
    const char* offered = lumbrixHelloDataFindOption(hello, lumbrix::proto::kOptionFileAttributes);
    const char* agreed = lumbrixHelloDataFindOption(&c.serverHello, lumbrix::proto::kOptionFileAttributes);
    c.fileAttributes = offered && agreed && std::strcmp(offered, "1") == 0 && std::strcmp(agreed, "1") == 0;
    c.fire(LUMBRIX_EVENT_SERVER_HELLO, &c.serverHello);
    return LUMBRIX_OK;
}

// Stops a document that has not ended: records why, and tells the server to drop what it has of it.
int32_t stopDocument(LumbrixConnection& c, OutgoingDocument& out, int32_t code, const std::string& message,
                     const std::string& detail, bool logical) {
    if (out.progress.id != 0 && !out.ended && c.isAlive()) {
        c.write(lumbrix::proto::kDocAbort, proto::encode(proto::DocAbort{out.progress.id, message}));
    }
    out.failure = SendFailure{code, message, detail, logical};
    return code;
}

// Sets the document's status and fires its result event; answers code.
int32_t reportSend(LumbrixConnection& c, const OutgoingDocument& out, int32_t code, const std::string& message,
                   const std::string& detail, bool logical, uint32_t receipt) {
    if (out.status) {
        if (code == LUMBRIX_OK)
            lumbrixDocumentSendStatusSet(out.status, LUMBRIX_DOCUMENT_ACKNOWLEDGED, nullptr, nullptr, 0);
        else
            lumbrixDocumentSendStatusSet(out.status, LUMBRIX_DOCUMENT_FAILED, message.c_str(),
                                         detail.empty() ? nullptr : detail.c_str(), logical ? 1 : 0);
    }
    auto* result = new LumbrixDocumentSetResult{code, code == LUMBRIX_OK ? nullptr : strdup(message.c_str()),
                                                out.progress.pages, out.progress.bytes, receipt};
    if (c.callback)
        c.fire(code == LUMBRIX_OK ? LUMBRIX_EVENT_DOCUMENT_SET_SENT : LUMBRIX_EVENT_DOCUMENT_SET_FAILED, result);
    else
        lumbrixDocumentSetResultDelete(result);
    return code;
}

// Fires event now, or keeps it for later when the document's events are held back.
void emit(LumbrixConnection& c, OutgoingDocument& out, HeldEvent event) {
    if (out.holdEvents) {
        out.held.push_back(std::move(event));
    } else if (event.type == LUMBRIX_EVENT_QUEUE_STATUS) {
        c.fire(LUMBRIX_EVENT_QUEUE_STATUS, &event.queue);
    } else {
        c.fireStatus(event.type, event.status, event.message);
    }
}

// Fires the events held back so far; later ones go out at once.
void releaseEvents(LumbrixConnection& c, OutgoingDocument& out) {
    out.holdEvents = false;
    std::vector<HeldEvent> held = std::move(out.held);
    out.held.clear();
    for (HeldEvent& event : held) emit(c, out, std::move(event));
}

void emitQueueStatus(LumbrixConnection& c, OutgoingDocument& out) {
    const SendProgress& progress = out.progress;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.start).count();
    HeldEvent event;
    event.type = LUMBRIX_EVENT_QUEUE_STATUS;
    event.queue = LumbrixQueueStatus{progress.bytes, progress.pages, out.total,
                                     seconds > 0 ? static_cast<double>(progress.bytes) / seconds : 0.0, 0.0};
    emit(c, out, std::move(event));
}

// Streams one page's content; 0, or the failure with its message.
int32_t sendPageContent(LumbrixConnection& c, LumbrixPageI& page, LumbrixDocumentSendStatus* status,
                        SendProgress& progress, std::string& message) {
    FILE* handle = nullptr;
    if (!page.queryFile() || !page.open(&handle)) {
        message = "Cannot open page file";
        return LUMBRIX_E_DOCUMENT;
    }
    std::string chunk(lumbrix::net::kPageChunk, '\0');
    int32_t code = LUMBRIX_OK;
    for (;;) {
        if (lumbrixDocumentSendStatusIsCancelled(status)) {
            message = "Sending was cancelled";
            code = LUMBRIX_E_CANCELLED;
            break;
        }
        const int32_t n = page.read(handle, chunk.data(), lumbrix::net::kPageChunk);
        if (n < 0) {
            message = "Cannot read page file";
            code = LUMBRIX_E_DOCUMENT;
            break;
        }
        if (n == 0) break;
        // The chunk goes out as the payload's last field, its length before it.
        if (!c.write(lumbrix::proto::kPageData, proto::encodePageDataHead(progress.id, static_cast<uint32_t>(n)),
                     std::string_view(chunk.data(), static_cast<size_t>(n)))) {
            message = "Connection lost while sending";
            code = LUMBRIX_E_CONNECTION;
            break;
        }
        progress.bytes += static_cast<uint64_t>(n);
    }
    page.close(handle);
    return code;
}

// Every frame of a document but its page data, built before any goes out: one the server would refuse stops the
// send before it starts.
struct DocumentFrames {
    uint32_t id = 0;  // the request id that every frame carries
    FrameBuilder begin;
    std::vector<std::pair<LumbrixPageI*, FrameBuilder>> pages;
};

// Builds the document's DOC_BEGIN and each page's PAGE_BEGIN under a new request id; sets the document's total.
// 0, or the failure (a missing page) recorded.
int32_t buildFrames(LumbrixConnection& c, OutgoingDocument& out, DocumentFrames& frames) {
    LumbrixDocumentI& doc = *out.doc;
    std::map<std::string, std::string> attributes;
    doc.getAttributes(attributes);
    out.total = doc.getPageCount();
    const uint32_t total = out.total;
    const uint32_t id = c.newId();
    frames.id = id;
    frames.begin = proto::encode(proto::DocBegin{id, text(doc.getId()), text(doc.getVersion()),
                                                 text(doc.getServerVersion()), text(doc.getType()),
                                                 doc.getSendFlag(), std::move(attributes), total});
    for (uint32_t i = 0; i < total; ++i) {
        LumbrixPageI* page = doc.getPage(i);
        if (!page) return stopDocument(c, out, LUMBRIX_E_DOCUMENT, "Missing page", std::to_string(i), false);
        std::map<std::string, std::string> pageAttributes;
        if (c.fileAttributes) {
            LumbrixAttributes list;
            page->copyAttributes(&list);
            pageAttributes = std::move(list.entries);
        }
        frames.pages.emplace_back(page, proto::encode(proto::PageBegin{
                                            id, text(page->getIdentificator()), text(page->getMimeType()),
                                            text(page->getOrigName()), text(page->getAuxText()),
                                            page->getPageNumber(), page->getState(), page->getAuxNumber(),
                                            std::move(pageAttributes)}));
    }
    return LUMBRIX_OK;
}

// Refuses a document with a frame longer than the server takes, what names the fields that fill it: logs why (held
// back with the document's other events) and records the failure; answers it.
int32_t refuseTooLarge(LumbrixConnection& c, OutgoingDocument& out, const FrameBuilder& frame,
                       const std::string& what) {
    const std::string message = what + " take " + std::to_string(frame.payload().size() + 1) +
                                " bytes in one frame; the server takes at most " +
                                std::to_string(lumbrix::net::kMaxFrameLength) + " (1 MiB + 4 KiB)";
    emit(c, out, HeldEvent{LUMBRIX_EVENT_LOG, {}, LUMBRIX_E_DOCUMENT, "Document not sent: " + message});
    return stopDocument(c, out, LUMBRIX_E_DOCUMENT, "The document exceeds the frame limit", message, true);
}

// 0 when every frame fits the server's frame limit; else the failure, recorded.
int32_t checkFrameLengths(LumbrixConnection& c, OutgoingDocument& out, const DocumentFrames& frames) {
    if (frames.begin.payload().size() + 1 > lumbrix::net::kMaxFrameLength)
        return refuseTooLarge(c, out, frames.begin, "the document's identifiers, type and attributes");
    for (size_t i = 0; i < frames.pages.size(); ++i) {
        if (frames.pages[i].second.payload().size() + 1 > lumbrix::net::kMaxFrameLength)
            return refuseTooLarge(c, out, frames.pages[i].second,
                                  "the names, texts and attributes of page " + std::to_string(i + 1));
    }
    return LUMBRIX_OK;
}

// Writes the DOC_BEGIN, then per page its PAGE_BEGIN, content and PAGE_END, with a queue status after each page.
// 0, or the failure (recorded, any abort written).
int32_t writeFrames(LumbrixConnection& c, OutgoingDocument& out, const DocumentFrames& frames) {
    SendProgress& progress = out.progress;
    progress.id = frames.id;
    if (!c.write(lumbrix::proto::kDocBegin, frames.begin))
        return stopDocument(c, out, LUMBRIX_E_CONNECTION, "Connection lost while sending", "", false);

    for (const auto& [page, begin] : frames.pages) {
        if (!c.write(lumbrix::proto::kPageBegin, begin))
            return stopDocument(c, out, LUMBRIX_E_CONNECTION, "Connection lost while sending", "", false);
        std::string message;
        if (const int32_t code = sendPageContent(c, *page, out.status, progress, message); code != LUMBRIX_OK)
            return stopDocument(c, out, code, message, page->getPath(), false);
        if (!c.write(lumbrix::proto::kPageEnd, proto::encode(proto::IdOnly{progress.id})))
            return stopDocument(c, out, LUMBRIX_E_CONNECTION, "Connection lost while sending", "", false);
        ++progress.pages;
        emitQueueStatus(c, out);
    }
    return LUMBRIX_OK;
}

// Writes every frame of the document but its end; 0, or the failure (recorded, any abort written).
int32_t writeDocument(LumbrixConnection& c, OutgoingDocument& out) {
    if (lumbrixDocumentSendStatusIsCancelled(out.status))
        return stopDocument(c, out, LUMBRIX_E_CANCELLED, "Sending was cancelled", "", false);
    if (!c.isAlive()) return stopDocument(c, out, LUMBRIX_E_CONNECTION, "Not connected", "", false);
    if (c.state != LUMBRIX_STATE_ACTIVE)
        return stopDocument(c, out, LUMBRIX_E_STATE, "The connection is not active", "", false);
    if (out.status) out.status->state = LUMBRIX_DOCUMENT_SENDING;

    DocumentFrames frames;
    if (const int32_t code = buildFrames(c, out, frames); code != LUMBRIX_OK) return code;
    if (const int32_t code = checkFrameLengths(c, out, frames); code != LUMBRIX_OK) return code;
    return writeFrames(c, out, frames);
}

// Writes the end of a document whose other frames went out; the server answers it once it has stored the document.
void writeEnd(LumbrixConnection& c, OutgoingDocument& out) {
    const int32_t code =
        c.issue(lumbrix::proto::kDocEnd, out.progress.id, proto::encode(proto::IdOnly{out.progress.id}));
    out.ended = true;  // the server saw the whole document, or nothing more will reach it: nothing to abort
    if (code != LUMBRIX_OK) out.failure = SendFailure{code, "No acknowledgement from the server", "", false};
}

// Waits for the answer to the document's end and reports the result, as the status and the result event.
int32_t finishDocument(LumbrixConnection& c, OutgoingDocument& out) {
    if (out.failure) {
        const SendFailure& f = *out.failure;
        return reportSend(c, out, f.code, f.message, f.detail, f.logical, 0);
    }
    Reply reply;
    if (const int32_t code = c.await(out.progress.id, reply); code != LUMBRIX_OK)
        return reportSend(c, out, code, "No acknowledgement from the server", "", false, 0);
    // Only a whole acknowledgement counts: one without its receipt, or with more, is no proof of storage.
    FrameParser rest(reply.rest);
    proto::DocEndAnswer answer;
    if (reply.code == 0) proto::read(rest, answer);
    const uint32_t receipt = answer.receipt;
    if (const std::string what = misfit(rest, "DOC_END", "its receipt"); !what.empty()) {
        c.protocolError(what);
        return reportSend(c, out, LUMBRIX_E_PROTOCOL, "Unusable acknowledgement from the server", what, false, 0);
    }
    if (reply.code != 0)
        return reportSend(c, out, LUMBRIX_E_REFUSED, "The server refused the document", reply.message, true, 0);
    out.doc->noteValue(static_cast<int32_t>(receipt));
    return reportSend(c, out, LUMBRIX_OK, "", "", false, receipt);
}

// A request answered with content: writes it to path. The request's id goes to id; the code and message of a
// failure to reply.
int32_t requestContent(LumbrixConnection& c, uint8_t type, const char* request, const char* name, const char* path,
                       Reply& reply, uint32_t& id) {
    id = c.newId();
    if (const int32_t code = c.call(type, id, proto::encode(proto::NameRequest{id, name}), reply);
        code != LUMBRIX_OK) {
        reply.code = code;
        reply.message = "No answer from the server";
        return code;
    }
    FrameParser p(reply.rest);
    proto::ContentAnswer answer;
    if (reply.code == 0) proto::read(p, answer);
    const std::string& content = answer.content;
    if (const std::string what = misfit(p, request); !what.empty()) {
        reply.code = c.protocolError(what);
        reply.message = "protocol error from the server: " + what;
        return LUMBRIX_E_PROTOCOL;
    }
    if (reply.code != 0) return LUMBRIX_E_REFUSED;
    if (writeContent(c.env, content, path) != LUMBRIX_OK) {
        reply.code = LUMBRIX_E_FILE;
        reply.message = std::string("Cannot write file: ") + path;
        return LUMBRIX_E_FILE;
    }
    return LUMBRIX_OK;
}

// Asks for configuration name. With a hash type the server adds its hash, and a content this connection holds
// under the same hash is not sent again but taken from the cache.
int32_t fetchConfig(LumbrixConnection& c, const char* name, const char* hashType, std::string& content,
                    std::string& serverHash) {
    std::string knownHash;
    if (*hashType) {
        std::lock_guard<std::mutex> lock(c.stateMutex);
        if (auto it = c.configCache.find(name); it != c.configCache.end()) knownHash = it->second.first;
    }
    const uint32_t id = c.newId();
    Reply reply;
    if (const int32_t code = c.call(lumbrix::proto::kConfigRequest, id,
                                    proto::encode(proto::ConfigRequest{id, name, hashType, knownHash}), reply);
        code != LUMBRIX_OK)
        return code;
    FrameParser p(reply.rest);
    proto::ConfigAnswer answer;
    if (reply.code == 0) proto::read(p, answer);
    const bool unchanged = answer.unchanged;
    content = std::move(answer.content);
    serverHash = std::move(answer.hash);
    if (const std::string what = misfit(p, "CONFIG_REQUEST"); !what.empty()) return c.protocolError(what);
    if (reply.code != 0) return reply.code == LUMBRIX_E_HASH ? LUMBRIX_E_HASH : LUMBRIX_E_REFUSED;
    if (unchanged) {
        std::lock_guard<std::mutex> lock(c.stateMutex);
        auto it = c.configCache.find(name);
        if (it == c.configCache.end() || it->second.first != serverHash) return LUMBRIX_E_PROTOCOL;
        content = it->second.second;
    }
    return LUMBRIX_OK;
}

}  // namespace

int32_t lumbrixInit(const char* connection, const LumbrixHelloData* hello, LumbrixEventCallback callback,
                    void* context, LumbrixHandle* handle) {
    std::string reason;
    return lumbrixInitWithReason(connection, hello, callback, context, handle, reason);
}

int32_t lumbrixInitWithReason(const char* connection, const LumbrixHelloData* hello, LumbrixEventCallback callback,
                              void* context, LumbrixHandle* handle, std::string& reason) {
    reason.clear();
    if (!handle) return LUMBRIX_E_ARGUMENT;
    *handle = nullptr;
    auto c = std::make_unique<LumbrixConnection>();
    if (!lumbrix::parseConnectionString(connection, c->settings)) return LUMBRIX_E_ARGUMENT;
    c->callback = callback;
    c->context = context;
    // The C interface has no place for an Env: a client writes through the process's own.
    c->env = qmdisk::Env::Default();
    std::string error;
    // Before the server hears of the connection: a client that could not read its answers does not log in.
    if (!c->reader.reserve(1, error)) {
        reason = "cannot start the connection's reader thread: " + error;
        return LUMBRIX_E_CONNECT;
    }
    c->socket = lumbrix::net::Socket::connectTo(c->settings.server, c->settings.port,
                                                std::min(c->settings.timeoutSeconds, 10) * 1000, error);
    if (!c->socket.valid()) {
        reason = std::move(error);
        return LUMBRIX_E_CONNECT;
    }
    c->sender.setTimeout(c->settings.timeoutSeconds);
    if (const int32_t code = login(*c, hello); code != LUMBRIX_OK) return code;
    if (!c->reader.start([conn = c.get()] { conn->readLoop(); }, error)) {
        reason = "cannot start the connection's reader thread: " + error;
        return LUMBRIX_E_CONNECT;
    }
    *handle = c.release();
    return LUMBRIX_OK;
}

int32_t lumbrixClose(LumbrixHandle handle) {
    if (!handle) return LUMBRIX_E_ARGUMENT;
    handle->closing = true;
    handle->socket.shutdown();
    handle->reader.wait();
    delete handle;
    return LUMBRIX_OK;
}

const char* lumbrixGetName() { return "ZELTROVA_QDX2"; }

const LumbrixHelloData* lumbrixGetServerHello(LumbrixHandle handle) { return handle ? &handle->serverHello : nullptr; }

int32_t lumbrixSetState(LumbrixHandle handle, int32_t state) {
    if (!handle || (state != LUMBRIX_STATE_ACTIVE && state != LUMBRIX_STATE_INACTIVE)) return LUMBRIX_E_ARGUMENT;
    const uint32_t id = handle->newId();
    Reply reply;
    if (const int32_t code =
            handle->call(lumbrix::proto::kSetState, id, proto::encode(proto::SetState{id, state}), reply);
        code != LUMBRIX_OK)
        return code;
    if (!reply.rest.empty()) return handle->protocolError("bytes left over in the reply to SET_STATE");
    if (reply.code != 0) return LUMBRIX_E_REFUSED;
    handle->state = state;
    handle->fire(LUMBRIX_EVENT_STATE_CHANGED, &state);
    return LUMBRIX_OK;
}

int32_t lumbrixSend(LumbrixHandle handle, LumbrixDocumentI* document, LumbrixDocumentSendStatus* status) {
    if (!handle || !document) return LUMBRIX_E_ARGUMENT;
    std::lock_guard<std::mutex> sendLock(handle->sendMutex);
    OutgoingDocument out;
    out.doc = document;
    out.status = status;
    if (!handle->started.empty()) {
        stopDocument(*handle, out, LUMBRIX_E_STATE, "Documents started on this connection are not finished", "",
                     false);
    } else if (writeDocument(*handle, out) == LUMBRIX_OK) {
        writeEnd(*handle, out);
    }
    return finishDocument(*handle, out);
}

int32_t lumbrixSendStart(LumbrixHandle handle, LumbrixDocumentI* document, LumbrixDocumentSendStatus* status) {
    if (!handle || !document) return LUMBRIX_E_ARGUMENT;
    std::lock_guard<std::mutex> sendLock(handle->sendMutex);
    auto& started = handle->started;
    if (started.size() >= 2) return LUMBRIX_E_STATE;
    auto out = std::make_unique<OutgoingDocument>();
    out->doc = document;
    out->status = status;
    // Its events wait for the result event of the document before it, so that each document's events stay together.
    out->holdEvents = !started.empty();
    if (!started.empty() && started.back()->failure) {
        // The document before it will not be acknowledged, so this one must not reach the server's store.
        stopDocument(*handle, *out, LUMBRIX_E_CANCELLED, kWithdrawn, "", false);
    } else if (writeDocument(*handle, *out) == LUMBRIX_OK && started.empty()) {
        writeEnd(*handle, *out);
    }
    const int32_t code = out->failure ? out->failure->code : LUMBRIX_OK;
    started.push_back(std::move(out));
    return code;
}

int32_t lumbrixSendFinish(LumbrixHandle handle, LumbrixDocumentI* document) {
    if (!handle || !document) return LUMBRIX_E_ARGUMENT;
    std::lock_guard<std::mutex> sendLock(handle->sendMutex);
    auto& started = handle->started;
    if (started.empty() || started.front()->doc != document) return LUMBRIX_E_ARGUMENT;
    std::unique_ptr<OutgoingDocument> out = std::move(started.front());
    started.pop_front();
    const int32_t code = finishDocument(*handle, *out);
    if (started.empty()) return code;
    OutgoingDocument& next = *started.front();
    if (code != LUMBRIX_OK) {
        // Its end has not gone out: the server drops what it has of it. Its events are dropped with it.
        if (!next.failure) stopDocument(*handle, next, LUMBRIX_E_CANCELLED, kWithdrawn, "", false);
        next.held.clear();
        next.holdEvents = false;
        return code;
    }
    releaseEvents(*handle, next);
    if (!next.failure) writeEnd(*handle, next);
    return code;
}

int32_t lumbrixPing(LumbrixHandle handle) {
    if (!handle) return LUMBRIX_E_ARGUMENT;
    const uint32_t id = handle->newId();
    Reply reply;
    if (const int32_t code = handle->call(lumbrix::proto::kPing, id, proto::encode(proto::IdOnly{id}), reply);
        code != LUMBRIX_OK)
        return code;
    if (!reply.rest.empty()) return handle->protocolError("bytes left over in the reply to PING");
    return reply.code == 0 ? LUMBRIX_OK : LUMBRIX_E_REFUSED;
}

int32_t lumbrixRequestConfig(LumbrixHandle handle, const char* name, const char* path) {
    if (!handle || !name || !path) return LUMBRIX_E_ARGUMENT;
    std::string content, serverHash;
    if (const int32_t code = fetchConfig(*handle, name, "", content, serverHash); code != LUMBRIX_OK) return code;
    if (const int32_t code = writeContent(handle->env, content, path); code != LUMBRIX_OK) return code;
    handle->fire(LUMBRIX_EVENT_CONFIG_RECEIVED, const_cast<char*>(name));
    return LUMBRIX_OK;
}

int32_t lumbrixRequestConfig2(LumbrixHandle handle, const char* name, const char* path, const char* hashType,
                              char* hash, size_t hashSize) {
    if (!handle || !name || !path || !hashType || !hash || hashSize < LUMBRIX_HASH_TEXT_SIZE)
        return LUMBRIX_E_ARGUMENT;
    if (std::strcmp(hashType, "md5") != 0) return LUMBRIX_E_HASH;
    std::string content, serverHash;
    if (const int32_t code = fetchConfig(*handle, name, hashType, content, serverHash); code != LUMBRIX_OK)
        return code;
    if (lumbrix::md5Hex(content) != serverHash) return LUMBRIX_E_HASH;
    if (const int32_t code = writeContent(handle->env, content, path); code != LUMBRIX_OK) return code;
    {
        std::lock_guard<std::mutex> lock(handle->stateMutex);
        handle->configCache[name] = {serverHash, std::move(content)};
    }
    std::memcpy(hash, serverHash.c_str(), serverHash.size() + 1);
    handle->fire(LUMBRIX_EVENT_CONFIG_RECEIVED, const_cast<char*>(name));
    return LUMBRIX_OK;
}

int32_t lumbrixCleanCache(LumbrixHandle handle) {
    if (!handle) return LUMBRIX_E_ARGUMENT;
    std::lock_guard<std::mutex> lock(handle->stateMutex);
    handle->configCache.clear();
    return LUMBRIX_OK;
}

int32_t lumbrixRequestFile(LumbrixHandle handle, const char* request, const char* path) {
    if (!handle || !request || !path) return LUMBRIX_E_ARGUMENT;
    Reply reply;
    uint32_t id = 0;
    const int32_t code =
        requestContent(*handle, lumbrix::proto::kFileRequest, "FILE_REQUEST", request, path, reply, id);
    if (code != LUMBRIX_OK) {
        LumbrixFileRequestFailure failure{request, id, reply.code, reply.message.c_str()};
        handle->fire(LUMBRIX_EVENT_FILE_REQUEST_FAILED, &failure);
        return code;
    }
    ReceivedFilePage page(handle->env, request, path);
    handle->fire(LUMBRIX_EVENT_PAGE_RECEIVED, static_cast<LumbrixPageI*>(&page));
    return LUMBRIX_OK;
}

int32_t lumbrixRequestTaskList(LumbrixHandle handle, LumbrixAttributes* tasks) {
    if (!handle || !tasks) return LUMBRIX_E_ARGUMENT;
    const uint32_t id = handle->newId();
    Reply reply;
    if (const int32_t code =
            handle->call(lumbrix::proto::kTaskListRequest, id, proto::encode(proto::IdOnly{id}), reply);
        code != LUMBRIX_OK)
        return code;
    FrameParser p(reply.rest);
    proto::TaskListAnswer answer;
    if (reply.code == 0) proto::read(p, answer);
    if (const std::string what = misfit(p, "TASK_LIST_REQUEST"); !what.empty()) return handle->protocolError(what);
    if (reply.code != 0) return LUMBRIX_E_REFUSED;
    tasks->entries = std::move(answer.tasks);
    return LUMBRIX_OK;
}

int32_t lumbrixRequestTask(LumbrixHandle handle, const char* name, const char* path) {
    if (!handle || !name || !path) return LUMBRIX_E_ARGUMENT;
    Reply reply;
    uint32_t id = 0;
    const int32_t code = requestContent(*handle, lumbrix::proto::kTaskRequest, "TASK_REQUEST", name, path, reply, id);
    if (code == LUMBRIX_OK) handle->fire(LUMBRIX_EVENT_TASK_RECEIVED, const_cast<char*>(name));
    return code;
}

int32_t lumbrixPushObject(LumbrixHandle handle, const LumbrixRoutedObject* object) {
    if (!handle || !object || object->body.size() > lumbrix::net::kMaxContent) return LUMBRIX_E_ARGUMENT;
    const uint32_t id = handle->newId();
    Reply reply;
    if (const int32_t code =
            handle->call(lumbrix::proto::kPushObject, id, proto::encode(proto::PushObject{id, *object}), reply);
        code != LUMBRIX_OK)
        return code;
    if (!reply.rest.empty()) return handle->protocolError("bytes left over in the reply to PUSH_OBJECT");
    return reply.code == 0 ? LUMBRIX_OK : LUMBRIX_E_REFUSED;
}

int32_t lumbrixCallFunction(LumbrixHandle handle, const char* name, const void* data, uint32_t size,
                            uint32_t* callId) {
    if (!handle || !name || (!data && size) || size > lumbrix::net::kMaxContent) return LUMBRIX_E_ARGUMENT;
    const uint32_t id = handle->newId();
    {
        std::lock_guard<std::mutex> lock(handle->stateMutex);
        if (!handle->alive) return LUMBRIX_E_CONNECTION;
        handle->functionCalls.insert(id);
    }
    if (callId) *callId = id;
    const std::string_view bytes(static_cast<const char*>(data), size);
    if (!handle->write(lumbrix::proto::kFunctionCall,
                       proto::encode(proto::FunctionCall{id, name, size ? bytes : std::string_view("")}))) {
        std::lock_guard<std::mutex> lock(handle->stateMutex);
        handle->functionCalls.erase(id);
        return LUMBRIX_E_CONNECTION;
    }
    return LUMBRIX_OK;
}
