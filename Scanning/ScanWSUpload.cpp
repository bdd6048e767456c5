// The HTTP side of the export item: its neon session and the two kinds of exchange.
#include <ne_request.h>
#include <ne_session.h>
#include <ne_socket.h>

#include "ScanWSItem.h"
#include "ScanWSService.h"
#include "qmxml.h"

namespace {

// Time-outs of the exchange, in seconds: a silent server must not hold the processor for ever.
constexpr int kConnectTimeout = 30;
constexpr int kReadTimeout = 120;

// Collects an XML answer; a peer's answer larger than any real one aborts the response.
int appendAnswer(void* userdata, const char* data, size_t length) {
    auto* text = static_cast<std::string*>(userdata);
    if (text->size() + length > DovrastSendCommandDataHTTPRequest::kMaxAnswer) return -1;
    text->append(data, length);
    return 0;
}

int handAnswerToCommand(void* userdata, const char* data, size_t length) {
    auto* command = static_cast<DovrastSendCommandDataHTTPRequest*>(userdata);
    return length == 0 || command->receiveData(data, length) ? 0 : -1;
}

ssize_t provideBody(void* userdata, char* buffer, size_t length) {
    auto* command = static_cast<DovrastSendCommandDataHTTPRequest*>(userdata);
    if (length == 0) {
        command->rewind();
        return 0;
    }
    return command->getRawData(buffer, length);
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

}  // namespace

ScanWSItem::~ScanWSItem() {
    if (session) {
        ne_session_destroy(session);
        ne_sock_exit();
    }
}

bool ScanWSItem::createSession(ZeltrovaException& ex) {
    ne_sock_init();
    session = ne_session_create("http", config().getServer().c_str(), static_cast<unsigned>(config().getPort()));
    if (!session) {
        ne_sock_exit();
        ZEX_ADD(ex, "Failed to initialize Neon");
        return false;
    }
    ne_set_connect_timeout(session, kConnectTimeout);
    ne_set_read_timeout(session, kReadTimeout);
    return true;
}

bool ScanWSItem::sendXmlCommand(DovrastSendCommand& command, ZeltrovaException& ex) {
    if (!session) {
        ZEX_ADD(ex, "Cannot create session");
        return false;
    }
    ne_request* request = createPost(session, config().getPath());
    if (!request) {
        ZEX_ADD(ex, "Cannot create request");
        return false;
    }
    ne_add_request_header(request, "Content-Type", "text/xml");
    std::string answer;
    ne_add_response_body_reader(request, ne_accept_2xx, appendAnswer, &answer);
    Zeltrova::u8string body;
    command.writeRequest(body);
    ne_set_request_body_buffer(request, body.data(), body.size());
    if (ne_request_dispatch(request) != NE_OK) {
        ne_request_destroy(request);
        ZEX_ADD(ex, "Cannot dispatch request");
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
    if (!doc.loadBuffer(answer.data(), answer.size())) {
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

bool ScanWSItem::sendMultipart(DovrastSendCommandDataHTTPRequest& command, ZeltrovaException& ex) {
    if (!session) {
        ZEX_ADD(ex, "Cannot create session");
        return false;
    }
    const std::string contentType = "multipart/form-data; boundary=" + command.getBoundary();
    ne_request* request = createPost(session, config().getPath());
    if (!request) {
        ZEX_ADD(ex, "Cannot create request");
        return false;
    }
    ne_add_request_header(request, "Content-Type", contentType.c_str());
    ne_add_response_body_reader(request, ne_accept_2xx, handAnswerToCommand, &command);
    ne_set_request_body_provider(request, static_cast<ne_off_t>(command.getRequestSize()), provideBody, &command);
    if (ne_request_dispatch(request) != NE_OK) {
        ne_request_destroy(request);
        ZEX_ADD(ex, "Cannot dispatch request, check network connection or if server is running.");
        return false;
    }
    sendProgress(97, 100);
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
