#include "ScanWSConnection.h"

#include <ne_request.h>
#include <ne_session.h>
#include <ne_socket.h>

#include <functional>

#include "ZeltrovaSockets.h"
#include "qmxml.h"

namespace {

constexpr int kConnectTimeout = 30;

struct BodySource {
    DovrastSendCommandDataHTTPRequest* command;
    ScanWSConnection* connection;
};

ssize_t provideBody(void* userdata, char* buffer, size_t length) {
    auto* source = static_cast<BodySource*>(userdata);
    if (length == 0) {
        source->command->rewind();
        return 0;
    }
    if (source->connection->isCancelled()) return -1;
    return source->command->getRawData(buffer, length);
}

ne_request* createPost(ne_session* session, const Zeltrova::u8string& path) {
    // A request line needs a path; an empty one means the server's root.
    ne_request* request = ne_request_create(session, "POST", path.empty() ? "/" : path.c_str());
    if (request) ne_set_request_flag(request, NE_REQFLAG_IDEMPOTENT, 0);
    return request;
}

// "Request: host:port", "Error code: N" and neon's error text, for an answer outside 200-299.
std::string statusText(ne_request* request, bool lineAfterCode) {
    std::string text;
    ne_session* session = ne_get_session(request);
    if (session) text += std::string("Request: ") + ne_get_server_hostport(session) + "\n";
    text += "Error code: " + std::to_string(ne_get_status(request)->code);
    if (lineAfterCode) text += "\n";
    const char* error = session ? ne_get_error(session) : nullptr;
    if (error && *error) {
        if (!lineAfterCode) text += "\n";
        text += error;
        if (lineAfterCode) text += "\n";
    }
    return text;
}

bool isSuccess(ne_request* request) {
    const int code = ne_get_status(request)->code;
    return code >= 200 && code <= 299;
}

// neon's reason for a request that could not be dispatched, as an entry beneath the caller's.
void addHttpError(ne_session* session, ZeltrovaException& ex) {
    const char* error = ne_get_error(session);
    if (error && *error) ZEX_ADD(ex, error);
}

}  // namespace

struct ScanWSConnection::Answer {
    enum class Refusal { None, TooLong, Late };

    ScanWSConnection* connection;
    ne_request* request;
    std::function<bool(const char*, size_t)> keep;  // takes each block of a success; false refuses it
    uint64_t received = 0;
    int status = 0;
    Refusal refusal = Refusal::None;

    bool success() const { return status >= 200 && status <= 299; }
    uint64_t cap() const { return success() ? DovrastSendCommandDataHTTPRequest::kMaxAnswer : kMaxErrorAnswer; }
};

ScanWSConnection::ScanWSConnection(const ScanWSServiceConfig& config_, std::chrono::seconds timeLimit_,
                                   std::chrono::seconds answerDeadline_, ZeltrovaSockets::Table* sockets_,
                                   qmutils::LogFormater* log_)
    : config(config_),
      timeLimit(timeLimit_.count() > 0 ? timeLimit_ : std::chrono::seconds(1)),
      answerDeadline(answerDeadline_.count() > 0 ? answerDeadline_ : 10 * timeLimit),
      sockets(sockets_),
      log(log_ ? log_ : &qmutils::getSystemLogFormater()) {}

ScanWSConnection::~ScanWSConnection() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
    }
    watchWoken.notify_all();
    watch.wait();
    if (session) {
        ne_session_destroy(session);
        ne_sock_exit();
    }
}

bool ScanWSConnection::open(ZeltrovaException& ex) {
    ne_sock_init();
    session = ne_session_create("http", config.getServer().c_str(), static_cast<unsigned>(config.getPort()));
    if (!session) {
        ne_sock_exit();
        ZEX_ADD(ex, "Failed to initialize Neon");
        return false;
    }
    ne_set_connect_timeout(session, kConnectTimeout);
    ne_set_read_timeout(session, static_cast<int>(timeLimit.count()));
    ne_set_notifier(
        session,
        [](void* self, ne_session_status status, const ne_session_status_info* info) {
            notify(self, static_cast<int>(status), info);
        },
        this);
    if (std::string reason; !watch.start([this] { watchDeadlines(); }, reason)) {
        ZEX_ADD(ex, "Cannot start the watch of the answers' deadlines: " + reason);
        return false;
    }
    return true;
}

// neon reads with a time limit of its own but sends without one, and offers no handle on its socket. The
// socket is told apart as the one to the peer that appeared while this session connected: a socket is the same
// only with the same identity, not merely the same descriptor number, since a socket closed meanwhile leaves its
// number to the next. When exactly one new socket appeared it is this session's, for certain; when none or several
// did, or the table cannot be read, no socket is touched and the log says so. Its send limit and a cancel's
// shutdown check its identity again; it is forgotten before neon closes it.
void ScanWSConnection::notify(void* self_, int status, const void* info_) {
    auto* self = static_cast<ScanWSConnection*>(self_);
    const auto* info = static_cast<const ne_session_status_info*>(info_);
    switch (static_cast<ne_session_status>(status)) {
        case ne_status_connecting: {
            unsigned char raw[16];
            const size_t size = ne_iaddr_typeof(info->ci.address) == ne_iaddr_ipv4 ? 4 : 16;
            ne_iaddr_raw(info->ci.address, raw);
            self->peer.assign(reinterpret_cast<const char*>(raw), size);
            self->beforeKnown = self->sockets->connectedTo(self->peer, self->config.getPort(), self->before);
            break;
        }
        case ne_status_connected: {
            std::vector<ZeltrovaSockets::SocketId> now, fresh;
            const bool known =
                self->beforeKnown && self->sockets->connectedTo(self->peer, self->config.getPort(), now);
            for (const auto& id : now) {
                bool seen = false;
                for (const auto& old : self->before) seen = seen || old.sameSocket(id);
                if (!seen) fresh.push_back(id);
            }
            std::optional<ZeltrovaSockets::SocketId> own;
            if (known && fresh.size() == 1) {
                own = fresh.front();
                if (!self->sockets->limitSends(*own, self->timeLimit)) self->cannotTell("its send limit was refused");
            } else if (!known) {
                self->cannotTell("this process's sockets cannot be listed");
            } else {
                self->cannotTell(std::to_string(fresh.size()) + " new connections to " + self->config.getServer() +
                                 " appeared while it connected");
            }
            std::lock_guard<std::mutex> lock(self->mutex);
            self->socket = own;
            if (self->socket && self->cancelled) self->sockets->shutdownBoth(*self->socket);
            break;
        }
        case ne_status_sending: {
            // The deadline of the answer runs from the last byte of the request, not from the upload's start.
            if (info->sr.progress < info->sr.total) break;
            std::lock_guard<std::mutex> lock(self->mutex);
            if (!self->answerDue) self->answerDue = Clock::now() + self->answerDeadline;
            self->watchWoken.notify_all();
            break;
        }
        case ne_status_disconnected: {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->socket.reset();
            break;
        }
        default: break;
    }
}

void ScanWSConnection::cannotTell(const std::string& why) {
    log->log(2, "Export to " + config.getServer() + ": cannot tell its socket apart (" + why +
                    "); its sends have no time limit of their own, a cancel waits for the request in flight, and "
                    "an answer past its deadline is ended only when more of its body arrives",
             __FILE__, __LINE__);
}

// neon gives each read a time limit but the answer none: a service that drips its answer, headers or body, a byte
// at a time just inside the read limit would hold the export (and every export queued behind it) for ever. The
// reader ends such an answer as its body arrives; this watch also ends one that drips its headers, by cutting
// the socket once the deadline has passed.
void ScanWSConnection::watchDeadlines() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!closing) {
        if (!answerDue) {
            watchWoken.wait(lock);
        } else if (Clock::now() < *answerDue) {
            watchWoken.wait_until(lock, *answerDue);
        } else {
            answerLate = true;
            answerDue.reset();
            if (socket && !sockets->shutdownBoth(*socket)) {
                log->log(2, "Export to " + config.getServer() +
                                ": its socket is no longer the one it connected; not shut down",
                         __FILE__, __LINE__);
            }
        }
    }
}

bool ScanWSConnection::answerPastDue() {
    std::lock_guard<std::mutex> lock(mutex);
    if (answerDue && Clock::now() >= *answerDue) answerLate = true;
    return answerLate;
}

// Every answer is read, whatever its status, so that every one meets the cap: neon would otherwise throw away
// the body of an answer that no reader accepts, without end.
int ScanWSConnection::readAnswer(void* userdata, const char* data, size_t length) {
    auto* answer = static_cast<Answer*>(userdata);
    if (answer->connection->answerPastDue()) {
        answer->refusal = Answer::Refusal::Late;
        return -1;
    }
    answer->status = ne_get_status(answer->request)->code;
    if (length > answer->cap() - answer->received) {
        answer->refusal = Answer::Refusal::TooLong;
        return -1;
    }
    answer->received += length;
    if (!answer->success() || length == 0) return 0;
    return answer->keep(data, length) ? 0 : -1;
}

bool ScanWSConnection::dispatch(ne_request* request, Answer& answer, const char* failure, ZeltrovaException& ex) {
    ne_add_response_body_reader(request, ne_accept_always, readAnswer, &answer);
    {
        std::lock_guard<std::mutex> lock(mutex);
        answerDue.reset();
        answerLate = false;
    }
    const int result = ne_request_dispatch(request);
    bool late;
    {
        std::lock_guard<std::mutex> lock(mutex);
        answerDue.reset();
        late = answerLate || answer.refusal == Answer::Refusal::Late;
        answerLate = false;
    }
    // The deadline may have shut the socket down as the answer ended: no later request may find it kept.
    if (late || answer.refusal != Answer::Refusal::None) ne_close_connection(session);
    if (result == NE_OK) return true;
    const std::string service =
        "The scan web service \"" + config.getCaption() + "\" at " + ne_get_server_hostport(session);
    if (answer.refusal == Answer::Refusal::TooLong) {
        ZEX_ADD(ex, service + " answered with status " + std::to_string(answer.status) + " and more than " +
                        std::to_string(answer.cap()) + " bytes");
    } else if (late) {
        ZEX_ADD(ex, service + " did not answer within " + std::to_string(answerDeadline.count()) +
                        " s of the request");
    } else {
        addHttpError(session, ex);
    }
    ZEX_ADD(ex, failure);
    return false;
}

void ScanWSConnection::cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    if (socket && !sockets->shutdownBoth(*socket)) {
        log->log(2, "Export to " + config.getServer() + ": its socket is no longer the one it connected; not shut down",
                 __FILE__, __LINE__);
    }
    woken.notify_all();
}

bool ScanWSConnection::isCancelled() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled;
}

bool ScanWSConnection::pause(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex);
    return !woken.wait_for(lock, pause, [this] { return cancelled; });
}

bool ScanWSConnection::refuseWhenCancelled(ZeltrovaException& ex) {
    if (!isCancelled()) return false;
    ZEX_ADD(ex, "The export was cancelled");
    return true;
}

bool ScanWSConnection::sendXmlCommand(DovrastSendCommand& command, ZeltrovaException& ex) {
    if (!session) {
        ZEX_ADD(ex, "Cannot create session");
        return false;
    }
    if (refuseWhenCancelled(ex)) return false;
    ne_request* request = createPost(session, config.getPath());
    if (!request) {
        ZEX_ADD(ex, "Cannot create request");
        return false;
    }
    ne_add_request_header(request, "Content-Type", "text/xml");
    std::string answer;
    Answer reader{this, request, [&answer](const char* data, size_t length) {
                      answer.append(data, length);
                      return true;
                  }};
    Zeltrova::u8string body;
    command.writeRequest(body);
    ne_set_request_body_buffer(request, body.data(), body.size());
    if (!dispatch(request, reader, "Cannot dispatch request", ex)) {
        ne_request_destroy(request);
        return false;
    }
    if (!isSuccess(request)) {
        const std::string text = statusText(request, true);
        ne_request_destroy(request);
        ZEX_ADD(ex, text);
        return false;
    }
    ne_request_destroy(request);
    qmxml::XMLDocPtr doc;
    if (!doc.loadBuffer(answer.data(), answer.size(), "the scan web service's answer", ex)) {
        ZEX_ADD(ex, "Cannot parse received data :\n" + answer);
        return false;
    }
    qmxml::Node root = doc.getRootElement();
    if (!root) {
        ZEX_ADD(ex, "Cannot get root element");
        return false;
    }
    return command.processResponse(root.get(), ex);
}

bool ScanWSConnection::sendMultipart(DovrastSendCommandDataHTTPRequest& command, DovrastSendProgressI* progress,
                                     ZeltrovaException& ex) {
    if (!session) {
        ZEX_ADD(ex, "Cannot create session");
        return false;
    }
    if (refuseWhenCancelled(ex)) return false;
    const std::string contentType = "multipart/form-data; boundary=" + command.getBoundary();
    ne_request* request = createPost(session, config.getPath());
    if (!request) {
        ZEX_ADD(ex, "Cannot create request");
        return false;
    }
    ne_add_request_header(request, "Content-Type", contentType.c_str());
    Answer reader{this, request,
                  [&command](const char* data, size_t length) { return command.receiveData(data, length); }};
    BodySource source{&command, this};
    ne_set_request_body_provider(request, static_cast<ne_off_t>(command.getRequestSize()), provideBody, &source);
    if (!dispatch(request, reader, "Cannot dispatch request, check network connection or if server is running.", ex)) {
        ne_request_destroy(request);
        return false;
    }
    if (progress) progress->sendProgress(97, 100);
    if (!isSuccess(request)) {
        const std::string text = statusText(request, false);
        ne_request_destroy(request);
        ZEX_ADD(ex, text);
        return false;
    }
    ne_request_destroy(request);
    if (!command.processResponse(ex)) {
        ZEX_ADD(ex, "Failed to process results");
        return false;
    }
    return true;
}
