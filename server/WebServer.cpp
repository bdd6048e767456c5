#include "WebServer.h"

#include <civetweb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "Logs.h"
#include "PageResources.h"
#include "Processor.h"
#include "ServerRequests.h"
#include "TcpConnections.h"
#include "Users.h"
#include "WebPages.h"
#include "Workers.h"
#include "qmdisk.h"
#include "qmparse.h"

namespace ZeltrovaServer {

namespace {

// Largest request body read (a login or a delete form is far smaller).
constexpr long long kMaxBody = 64 * 1024;
// The text of the answer to a connection over the limit of its address.
constexpr char kTooManyConnections[] = "Too many connections from your address; try again later.\n";
// civetweb calls init_connection on the worker that takes a new connection, before it reads anything, with the
// peer's address already in the connection's request information; its accessor gives that only once a request has
// been read. In the version built against (1.15) the information lies this far into the connection: every request
// handled checks so (WebHandlers::withBody), and where it does not hold connections are not counted per address.
constexpr ptrdiff_t kRequestInfoOffset = 16;
constexpr char kKnownLayoutVersion[] = "1.15";
constexpr char kCookieAttributes[] = "; Path=/; HttpOnly; SameSite=Strict";

// The answer to a connection over the limit of its address, written before its request is read.
const std::string& tooManyConnectionsAnswer() {
    static const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
        std::to_string(sizeof kTooManyConnections - 1) + "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" +
        kTooManyConnections;
    return answer;
}

// Writes a complete response; the body is written as it stands.
void respond(mg_connection* conn, std::string_view status, std::string_view contentType, std::string_view body,
             const std::vector<std::string>& headers = {}) {
    std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const std::string& header : headers) head += header + "\r\n";
    head += "\r\n";
    mg_write(conn, head.data(), head.size());
    // A HEAD answer is the GET answer's head alone.
    if (!body.empty() && std::string_view(mg_get_request_info(conn)->request_method) != "HEAD") {
        mg_write(conn, body.data(), body.size());
    }
}

void respondHtml(mg_connection* conn, std::string_view body) {
    respond(conn, "200 OK", "text/html; charset=utf-8", body, {"Cache-Control: no-store"});
}

// A redirect that no cache keeps, with optional cookies and body.
void redirect(mg_connection* conn, std::string_view location, const std::vector<std::string>& cookies = {},
              std::string_view body = {}, std::string_view contentType = {}) {
    std::vector<std::string> headers = {"Location: " + std::string(location), "Cache-Control: no-store"};
    for (const std::string& cookie : cookies) headers.push_back("Set-Cookie: " + cookie + kCookieAttributes);
    respond(conn, "302 Found", contentType, body, headers);
}

const char* method(mg_connection* conn) { return mg_get_request_info(conn)->request_method; }

std::string sessionIdOf(mg_connection* conn) {
    const char* cookie = mg_get_header(conn, "Cookie");
    qmparse::SemicolonSeparatedOptions options;
    Zeltrova::u8string id;
    if (!cookie || !options.parse(cookie) || !options.get("sessionId", id)) return std::string();
    return id;
}

enum class Body { kRead, kLate, kTooLarge, kChunked };

// The request's body, whole within limitMs (empty when there is none): kLate when the client did not send it in
// time, kTooLarge beyond the largest form, kChunked when its length is not given.
Body readBody(mg_connection* conn, std::string& body, int limitMs) {
    const long long length = mg_get_request_info(conn)->content_length;
    body.clear();
    if (mg_get_header(conn, "Transfer-Encoding")) return Body::kChunked;
    if (length <= 0) return Body::kRead;
    if (length > kMaxBody) return Body::kTooLarge;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    const mg_request_info* info = mg_get_request_info(conn);
    const std::optional<qmbase::TcpConnection> socket = qmbase::TcpConnection::find(
        static_cast<uint16_t>(info->server_port), info->remote_addr, static_cast<uint16_t>(info->remote_port));
    body.resize(static_cast<size_t>(length));
    size_t got = 0;
    while (got < body.size()) {
        if (std::chrono::steady_clock::now() >= deadline) return Body::kLate;
        // Never more than has come: a read returns only once it has every byte asked for (or the client has been
        // silent for the whole read limit), so a larger read would let a client that trickles its body keep this
        // thread far beyond the deadline. What waits on the socket can be taken at once; what the embedded server
        // holds already, which it does not tell, a byte at a time (a copy each, no system call).
        const size_t waiting = socket ? socket->bytesWaiting() : 0;
        const size_t want = std::clamp<size_t>(waiting, 1, body.size() - got);
        const int n = mg_read(conn, body.data() + got, want);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    body.resize(got);
    return Body::kRead;
}

// True when a path segment of the URI begins with "." (hidden files, "." and "..").
bool hasDotSegment(std::string_view uri) {
    for (size_t at = 0; (at = uri.find('/', at)) != std::string_view::npos; ++at) {
        if (at + 1 < uri.size() && uri[at + 1] == '.') return true;
    }
    return !uri.empty() && uri.front() == '.';
}

// Waits for a request on the Processor's thread; writes the busy answer and gives false when it did not begin
// within the limit.
bool runOnProcessor(mg_connection* conn, Processor& processor, Processor::WorkRequest& request, unsigned limitMs) {
    if (processor.executeSyncWithin(request, limitMs) != Processor::SyncResult::kTimedOut) return true;
    respond(conn, "503 Service Unavailable", "text/html; charset=utf-8", kProcessorBusy,
            {"Cache-Control: no-store", "Retry-After: 5"});
    return false;
}

int logMessage(const mg_connection*, const char* message) {
    // Its messages may quote what a client sent.
    ZSYSLOG(1, "Web server: " + qmutils::logText(message, 1024));
    return 1;
}

}  // namespace

// The route handlers; cbdata is the WebServer.
struct WebHandlers {
    static WebServer& server(void* data) { return *static_cast<WebServer*>(data); }

    // The body that withBody took for the request being handled.
    static const std::string& bodyOf(mg_connection* conn) {
        static const std::string none;
        const auto* connection = static_cast<const WebServer::Connection*>(mg_get_user_connection_data(conn));
        return connection && connection->body ? *connection->body : none;
    }

    // A new connection, on the worker that will serve it: counted for its address; over the address's limit it is
    // answered and ended at once, so that its worker is free again as soon as the embedded server sees the end.
    static int initConnection(const mg_connection* conn, void** data) {
        WebServer& web = *static_cast<WebServer*>(mg_get_user_context_data(conn));
        WebServer::Connection& connection = web.connectionOf(conn);
        connection.slot.release();
        connection.body = nullptr;
        *data = &connection;
        if (!web.peerKnownEarly_) return 0;
        const auto* peer =
            reinterpret_cast<const mg_request_info*>(reinterpret_cast<const char*>(conn) + kRequestInfoOffset);
        const std::string_view address(peer->remote_addr, strnlen(peer->remote_addr, sizeof peer->remote_addr));
        connection.slot = web.perAddress_->admit(address);
        if (!connection.slot.held()) {
            if (const auto socket = qmbase::TcpConnection::find(static_cast<uint16_t>(peer->server_port), address,
                                                                static_cast<uint16_t>(peer->remote_port))) {
                socket->end(tooManyConnectionsAnswer());
            }
        }
        return 0;
    }

    static void connectionClose(const mg_connection* conn) {
        if (auto* connection = static_cast<WebServer::Connection*>(mg_get_user_connection_data(conn))) {
            connection->slot.release();
        }
    }

    // Every route's handler runs through here. The body is taken first, whole within its deadline; a client that
    // misses it, or sends one too large or of no given length, is answered with the embedded server's own error,
    // which also closes the connection. After any other answer the embedded server would read the rest of an
    // unread body, for as long as a client trickles it.
    template <int (*Handler)(mg_connection*, void*)>
    static int withBody(mg_connection* conn, void* data) {
        WebServer& web = server(data);
        if (web.peerKnownEarly_ && reinterpret_cast<const char*>(mg_get_request_info(conn)) !=
                                       reinterpret_cast<const char*>(conn) + kRequestInfoOffset) {
            if (web.peerKnownEarly_.exchange(false)) {
                ZSYSLOG(1, "Web server: the embedded server's connections are not laid out as expected; connections "
                           "are no longer limited per client address");
            }
        }
        std::string body;
        switch (readBody(conn, body, web.bodyLimitMs_)) {
            case Body::kLate: mg_send_http_error(conn, 408, "%s", "Request body not received in time"); return 408;
            case Body::kTooLarge: mg_send_http_error(conn, 413, "%s", "Request body too large"); return 413;
            case Body::kChunked: mg_send_http_error(conn, 411, "%s", "Content-Length required"); return 411;
            case Body::kRead: break;
        }
        auto* connection = static_cast<WebServer::Connection*>(mg_get_user_connection_data(conn));
        if (connection) connection->body = &body;
        const int status = Handler(conn, data);
        if (connection) connection->body = nullptr;
        return status;
    }

    static int authorize(mg_connection* conn, void* data) {
        if (server(data).users_.isValidSession(sessionIdOf(conn))) return 1;
        // A cookie value holds no ";" or ",", which the URL encoding leaves.
        std::string uri;
        for (const char c : percentEncode(mg_get_request_info(conn)->local_uri)) {
            uri += c == ';' ? std::string("%3b") : c == ',' ? std::string("%2c") : std::string(1, c);
        }
        redirect(conn, "/login", {"uri=" + uri});
        return 0;
    }

    static int login(mg_connection* conn, void* data) {
        Users& users = server(data).users_;
        const std::string_view page = loginPageResource().bytes();
        if (users.isValidSession(sessionIdOf(conn))) {
            redirect(conn, "/auth/status");
            return 302;
        }
        // Credentials are taken from a posted form only, never from the URL.
        const std::string& body = bodyOf(conn);
        std::string name, password, sessionId;
        if (std::string_view(method(conn)) == "POST" && formValue(body, "name", name) &&
            formValue(body, "pass", password) && !name.empty() && !password.empty()) {
            int64_t retryAfter = 0;
            switch (users.checkLoginFrom(mg_get_request_info(conn)->remote_addr, name, password, retryAfter)) {
                case LoginResult::kOk:
                    if (!users.createSession(name, sessionId)) break;
                    redirect(conn, "/auth/status", {"sessionId=" + sessionId}, page, "text/html; charset=utf-8");
                    return 302;
                case LoginResult::kTooSoon:
                    respond(conn, "429 Too Many Requests", "text/html; charset=utf-8", loginPausedPage(retryAfter),
                            {"Cache-Control: no-store", "Retry-After: " + std::to_string(retryAfter)});
                    return 429;
                case LoginResult::kWrong: break;
            }
        }
        respondHtml(conn, page);
        return 200;
    }

    static int logout(mg_connection* conn, void* data) {
        server(data).users_.endSession(sessionIdOf(conn));
        redirect(conn, "/login", {"sessionId=invalid; Max-Age=0"});
        return 302;
    }

    static int status(mg_connection* conn, void* data) {
        if (std::string_view(method(conn)) != "GET") {
            respondHtml(conn, kOnlyGet);
        } else {
            respondHtml(conn, statusPage(server(data).processor_));
        }
        return 200;
    }

    static int domain(mg_connection* conn, void* data) {
        if (std::string_view(method(conn)) != "GET") {
            respondHtml(conn, kOnlyGet);
            return 200;
        }
        const Processor& processor = server(data).processor_;
        const DomainQuery q = readDomainQuery(processor, mg_get_request_info(conn)->query_string);
        switch (q.error) {
            case DomainQuery::kNoQuery: respondHtml(conn, kWrongRequest); break;
            case DomainQuery::kSyntax: respondHtml(conn, kWrongSyntax); break;
            case DomainQuery::kMissingName: respondHtml(conn, kMissingDomainName); break;
            case DomainQuery::kUnknownName: respondHtml(conn, kWrongDomainName); break;
            case DomainQuery::kNone: respondHtml(conn, domainPage(processor, q.index)); break;
        }
        return 200;
    }

    static int detail(mg_connection* conn, void* data) {
        WebServer& web = server(data);
        if (std::string_view(method(conn)) != "GET") {
            respondHtml(conn, kOnlyGet);
            return 200;
        }
        const char* query = mg_get_request_info(conn)->query_string;
        Zeltrova::u8string name;
        uint32_t id = 0;
        if (!query) {
            respondHtml(conn, kWrongRequest);
        } else if (!parseNameAndId(query, name, id)) {
            respondHtml(conn, kWrongSyntax);
        } else if (Domain* target = web.processor_.domain(web.processor_.domainIndex(name)); !target) {
            respondHtml(conn, kWrongDomain);
        } else {
            ZeltrovaServerModule_GetDocumentInfo request(target, id);
            if (!runOnProcessor(conn, web.processor_, request, web.processorWaitMs_)) return 503;
            if (request.failed) {
                respondHtml(conn, kInfoFailed);
            } else {
                respondHtml(conn, detailPage(name, id, request.info, web.users_.sessionToken(sessionIdOf(conn))));
            }
        }
        return 200;
    }

    static int deleteDocument(mg_connection* conn, void* data) {
        WebServer& web = server(data);
        if (std::string_view(method(conn)) != "POST") {
            respondHtml(conn, kOnlyPost);
            return 200;
        }
        const std::string& body = bodyOf(conn);
        std::string token;
        Zeltrova::u8string name;
        uint32_t id = 0;
        if (body.empty()) {
            respondHtml(conn, kWrongRequest);
            return 200;
        }
        // The form must come from a detail page of this session.
        const std::string expected = web.users_.sessionToken(sessionIdOf(conn));
        if (!formValue(body, "token", token) || expected.empty() || !equalInConstantTime(token, expected)) {
            respond(conn, "403 Forbidden", "text/html; charset=utf-8", kBadToken, {"Cache-Control: no-store"});
            return 403;
        }
        if (!parseNameAndId(body, name, id)) {
            respondHtml(conn, kWrongSyntax);
        } else if (Domain* target = web.processor_.domain(web.processor_.domainIndex(name)); !target) {
            respondHtml(conn, kWrongDomain);
        } else {
            ZeltrovaServerModule_DeleteDocument request(target, id);
            if (!runOnProcessor(conn, web.processor_, request, web.processorWaitMs_)) return 503;
            respondHtml(conn, request.failed ? std::string(kDeleteFailed) : deletedPage(name));
        }
        return 200;
    }

    static int nagios(mg_connection* conn, void* data) {
        respondHtml(conn, nagiosLine(server(data).processor_));
        return 200;
    }

    static int nagiosDomain(mg_connection* conn, void* data) {
        respondHtml(conn, nagiosDomainLine(server(data).processor_, mg_get_request_info(conn)->query_string));
        return 200;
    }

    static int favicon(mg_connection* conn, void*) {
        respond(conn, "200 OK", "image/vnd.microsoft.icon", faviconResource().bytes());
        return 200;
    }

    static int styleSheet(mg_connection* conn, void*) {
        respond(conn, "200 OK", "text/css", styleSheetResource().bytes());
        return 200;
    }

    // Every other path: a regular file inside the pages folder, read only. No name beginning with "." is served
    // (nor are the embedded server's own password files read), and no link leads out of the folder.
    static int files(mg_connection* conn, void* data) {
        const std::string_view verb = method(conn);
        if (verb != "GET" && verb != "HEAD") {
            respond(conn, "405 Method Not Allowed", "text/plain", "Method not allowed", {"Allow: GET, HEAD"});
            return 405;
        }
        const WebServer& web = server(data);
        const std::string_view uri = mg_get_request_info(conn)->local_uri;
        std::string resolved;
        if (web.pagesRoot_.empty() || uri.empty() || uri.front() != '/' || hasDotSegment(uri) ||
            !qmdisk::realPath(web.env_, web.pagesRoot_ + std::string(uri), resolved) ||
            !resolved.starts_with(web.pagesRoot_ + "/") ||
            hasDotSegment(std::string_view(resolved).substr(web.pagesRoot_.size())) ||
            !web.env_->isFile(resolved)) {
            respond(conn, "404 Not Found", "text/plain", "Not found");
            return 404;
        }
        // The embedded server's own answer to a Range gets lengths wrong (negative for a range past the end, more
        // bytes promised than sent for one that runs over it), so a request with a Range gets the whole file:
        // HTTP lets a server ignore Range.
        if (mg_get_header(conn, "Range")) {
            uint64_t size = 0;
            if (!web.env_->getFileSize(resolved, size)) {
                respond(conn, "404 Not Found", "text/plain", "Not found");
                return 404;
            }
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " +
                                     std::string(mg_get_builtin_mime_type(resolved.c_str())) +
                                     "\r\nContent-Length: " + std::to_string(size) + "\r\nAccept-Ranges: none\r\n\r\n";
            mg_write(conn, head.data(), head.size());
            if (verb != "HEAD") mg_send_file_body(conn, resolved.c_str());
            return 200;
        }
        mg_send_file(conn, resolved.c_str());
        return 200;
    }
};

bool WebServer::start(const Settings& settings) {
    if (context_) return true;
    static std::once_flag initialised;
    std::call_once(initialised, [] { mg_init_library(0); });

    std::string ports = settings.listen;
    if (ports.find(':') == std::string::npos) {
        ports = (ports.empty() ? "" : ports + ":") + std::to_string(settings.port);
    }
    // An IPv4 address that we listen on, to reach ourselves when stopping.
    const std::string host = ports.substr(0, ports.rfind(':') == std::string::npos ? 0 : ports.rfind(':'));
    wakeHost_ = host.empty() || host == "0.0.0.0" || host.find_first_not_of("0123456789.") != std::string::npos
                    ? "127.0.0.1"
                    : host;
    // The pages folder is served by our own handler; the embedded server gets no document root, so it lists no
    // folder, runs no script and reads none of its own access files.
    pagesRoot_.clear();
    if (!settings.pagesFolder.empty() && !qmdisk::realPath(env_, settings.pagesFolder, pagesRoot_)) pagesRoot_.clear();
    if (pagesRoot_ == "/") pagesRoot_.clear();
    processorWaitMs_ = settings.processorWaitMs;
    bodyLimitMs_ = settings.bodyLimitMs;
    // Enough threads that a few dozen slow clients cannot take them all, and a short limit for a request's
    // headers (and, in withBody, for its body), so that a client that sends nothing more gives its thread back.
    const std::string threads = std::to_string(settings.workerThreads);
    const std::string headerLimit = std::to_string(settings.headerLimitMs);
    const char* options[] = {
        "listening_ports",
        ports.c_str(),
        "num_threads",
        threads.c_str(),
        "request_timeout_ms",
        headerLimit.c_str(),
        "enable_directory_listing",
        "no",
        nullptr,
    };
    perAddress_ = std::make_unique<qmbase::ConnectionsPerAddress>(
        settings.connectionsPerAddress, "web connections",
        [](const std::string& line) { ZSYSLOG(2, "Web server: " + line); });
    peerKnownEarly_ = std::string_view(mg_version()) == kKnownLayoutVersion;
    if (!peerKnownEarly_ && settings.connectionsPerAddress > 0) {
        ZSYSLOG(2, std::string("Web server: connections are not limited per client address with version ") +
                       mg_version() + " of the embedded server");
    }
    mg_callbacks callbacks{};
    callbacks.log_message = logMessage;
    callbacks.init_connection = WebHandlers::initConnection;
    callbacks.connection_close = WebHandlers::connectionClose;
    context_ = mg_start(&callbacks, this, options);
    if (!context_) return false;

    mg_set_auth_handler(context_, "/auth/", WebHandlers::authorize, this);
    const struct {
        const char* pattern;
        mg_request_handler handler;
    } routes[] = {
        {"/$", WebHandlers::withBody<WebHandlers::login>},
        {"/login$", WebHandlers::withBody<WebHandlers::login>},
        {"/logout$", WebHandlers::withBody<WebHandlers::logout>},
        {"/auth/status$", WebHandlers::withBody<WebHandlers::status>},
        {"/auth/domain$", WebHandlers::withBody<WebHandlers::domain>},
        {"/auth/detail$", WebHandlers::withBody<WebHandlers::detail>},
        {"/auth/delete-document$", WebHandlers::withBody<WebHandlers::deleteDocument>},
        {"/nagios$", WebHandlers::withBody<WebHandlers::nagios>},
        {"/nagios/domain$", WebHandlers::withBody<WebHandlers::nagiosDomain>},
        {"/favicon.ico$", WebHandlers::withBody<WebHandlers::favicon>},
        {"/commons.css$", WebHandlers::withBody<WebHandlers::styleSheet>},
        // Last: every path without a handler of its own.
        {"/**", WebHandlers::withBody<WebHandlers::files>},
    };
    for (const auto& route : routes) mg_set_request_handler(context_, route.pattern, route.handler, this);
    return true;
}

void WebServer::stop() {
    if (!context_) return;
    // The server's listening thread looks at the stop request only between connections (or every two seconds),
    // so knock until the stop is through.
    const int port = this->port();
    std::atomic<bool> stopped{false};
    qmbase::Workers knocker(1);
    // Without a thread for it the stop still comes through, at the listening thread's next look.
    std::string reason;
    knocker.start([&] {
        while (!stopped && port > 0) {
            char error[128];
            if (mg_connection* conn = mg_connect_client(wakeHost_.c_str(), port, 0, error, sizeof error)) {
                mg_close_connection(conn);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }, reason);
    mg_stop(context_);
    stopped = true;
    knocker.wait();
    context_ = nullptr;
}

WebServer::Connection& WebServer::connectionOf(const mg_connection* conn) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    std::unique_ptr<Connection>& connection = connections_[conn];
    if (!connection) connection = std::make_unique<Connection>();
    return *connection;
}

size_t WebServer::connectionsFrom(std::string_view address) const {
    return perAddress_ ? perAddress_->held(address) : 0;
}

int WebServer::port() const {
    if (!context_) return 0;
    mg_server_port ports[4];
    const int count = mg_get_server_ports(context_, 4, ports);
    return count > 0 ? ports[0].port : 0;
}

}  // namespace ZeltrovaServer
