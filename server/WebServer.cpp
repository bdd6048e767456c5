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
// The text of the answer to a connection cut off to make room for other clients.
constexpr char kCutOff[] = "Your request did not come in time; the server needed room for other clients.\n";
// Header lines of every answer: no page may show ours in a frame (and overlay it to trick a click).
constexpr char kNoFraming[] = "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'";
// Client addresses that may each hold all the connections allowed to one address while a new client still gets in
// (the system then keeps that many waiting to be accepted, so that the new one waits in line behind them instead
// of having its connection dropped).
constexpr int kAddressesServed = 64;
// civetweb calls init_connection on the worker that takes a new connection, before it reads anything, with the
// peer's address already in the connection's request information; its accessor gives that only once a request has
// been read, and 1.15 has no other call that shows the peer before. In the version built against (1.15) the
// information lies this far into the connection: every request checks so (WebHandlers::beginRequest), and where it
// does not hold connections are counted once their request has come.
constexpr ptrdiff_t kRequestInfoOffset = 16;
constexpr char kKnownLayoutVersion[] = "1.15";
constexpr char kCookieAttributes[] = "; Path=/; HttpOnly; SameSite=Strict";

// An answer written to a connection before its request is read, or instead of reading it; the connection closes.
std::string farewell(std::string_view status, std::string_view text, std::string_view headers = {}) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n" + std::string(headers) + kNoFraming +
           "\r\nConnection: close\r\n\r\n" + std::string(text);
}

const std::string& tooManyConnectionsAnswer() {
    static const std::string answer =
        farewell("503 Service Unavailable", kTooManyConnections, "Retry-After: 5\r\n");
    return answer;
}

const std::string& cutOffAnswer() {
    static const std::string answer = farewell("408 Request Timeout", kCutOff);
    return answer;
}

// A new connection's peer and the port it reached.
struct Peer {
    std::string address;
    uint16_t port = 0;
    uint16_t serverPort = 0;
};

// The peer of a new connection, read where version 1.15 keeps it before the first request; none when what lies
// there does not look like one.
std::optional<Peer> earlyPeer(const mg_connection* conn) {
    const auto* info =
        reinterpret_cast<const mg_request_info*>(reinterpret_cast<const char*>(conn) + kRequestInfoOffset);
    const size_t length = strnlen(info->remote_addr, sizeof info->remote_addr);
    if (length == 0 || length == sizeof info->remote_addr || info->remote_port <= 0 || info->remote_port > 65535 ||
        info->server_port <= 0 || info->server_port > 65535) {
        return std::nullopt;
    }
    return Peer{std::string(info->remote_addr, length), static_cast<uint16_t>(info->remote_port),
                static_cast<uint16_t>(info->server_port)};
}

// Writes a complete response; the body is written as it stands.
void respond(mg_connection* conn, std::string_view status, std::string_view contentType, std::string_view body,
             const std::vector<std::string>& headers = {}) {
    std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const std::string& header : headers) head += header + "\r\n";
    head += std::string(kNoFraming) + "\r\n\r\n";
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

enum class Body { kRead, kLate, kShort, kTooLarge, kChunked };

// The request's body, whole within limitMs (empty when there is none): kLate when the client did not send it in
// time, kShort when it ended it before its length, kTooLarge beyond the largest form, kChunked when its length is
// not given. env lists the process's descriptors, to find what waits on the connection.
Body readBody(mg_connection* conn, std::string& body, int limitMs, qmdisk::Env* env) {
    const long long length = mg_get_request_info(conn)->content_length;
    body.clear();
    if (mg_get_header(conn, "Transfer-Encoding")) return Body::kChunked;
    if (length <= 0) return Body::kRead;
    if (length > kMaxBody) return Body::kTooLarge;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    const mg_request_info* info = mg_get_request_info(conn);
    const std::optional<qmbase::TcpConnection> socket = qmbase::TcpConnection::find(
        env, static_cast<uint16_t>(info->server_port), info->remote_addr, static_cast<uint16_t>(info->remote_port));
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
        // A read gives up when the client closes, or has been silent for the whole read limit.
        if (n <= 0) return std::chrono::steady_clock::now() >= deadline ? Body::kLate : Body::kShort;
        got += static_cast<size_t>(n);
    }
    return Body::kRead;
}

// True when the request's Content-Length headers, if any, are plain decimal numbers that agree: otherwise where its
// body ends is in doubt.
bool lengthsAgree(const mg_request_info* info) {
    std::optional<std::string_view> first;
    for (int i = 0; i < info->num_headers; ++i) {
        if (mg_strcasecmp(info->http_headers[i].name, "Content-Length") != 0) continue;
        std::string_view value = info->http_headers[i].value ? info->http_headers[i].value : "";
        value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
        value.remove_suffix(value.size() - std::min(value.size(), value.find_last_not_of(" \t") + 1));
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (first && *first != value) return false;
        first = value;
    }
    return true;
}

// The authority ("host[:port]") of an absolute URL such as an Origin or a Referer; empty for anything else
// (an opaque origin, "null").
std::string_view authorityOf(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    url.remove_prefix(scheme + 3);
    return url.substr(0, url.find_first_of("/?#"));
}

// True when the request comes from a page of this server: its Origin, or without one its Referer, names the host
// that the request itself was sent to, by whatever name or address the client reached it. A request with neither
// (not sent by a browser's page) passes.
bool fromThisSite(const mg_connection* conn) {
    const char* source = mg_get_header(conn, "Origin");
    if (!source) source = mg_get_header(conn, "Referer");
    if (!source) return true;
    const char* host = mg_get_header(conn, "Host");
    const std::string authority(authorityOf(source));
    return host && !authority.empty() && mg_strcasecmp(authority.c_str(), host) == 0;
}

// True for the methods that only read.
bool onlyReads(std::string_view method) { return method == "GET" || method == "HEAD"; }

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

// The listening ports of the settings: listen as it stands when it names a port, else listen (when given) with port.
std::string listeningPorts(const WebServer::Settings& settings) {
    std::string ports = settings.listen;
    if (ports.find(':') == std::string::npos) {
        ports = (ports.empty() ? "" : ports + ":") + std::to_string(settings.port);
    }
    return ports;
}

// An IPv4 address that we listen on, to reach ourselves when stopping.
std::string wakeHostOf(const std::string& ports) {
    const std::string host = ports.substr(0, ports.rfind(':') == std::string::npos ? 0 : ports.rfind(':'));
    return host.empty() || host == "0.0.0.0" || host.find_first_not_of("0123456789.") != std::string::npos
               ? "127.0.0.1"
               : host;
}

// Whether a connection can be placed before its request; when not, the system log says why and what is lost.
// Placing a connection before its request needs its peer, which only the known version shows then, and its socket,
// to end it at once.
bool canPlaceEarly(qmdisk::Env* env) {
    std::string why;
    if (std::string_view(mg_version()) != kKnownLayoutVersion) {
        why = std::string("version ") + mg_version() + " of the embedded server does not show a connection's peer "
              "before its request";
    } else if (!qmbase::TcpConnection::canFind(env)) {
        why = "this process's connections cannot be looked up (/proc/self/fd cannot be listed)";
    }
    if (why.empty()) return true;
    ZSYSLOG(2, "Web server: " + why + ": connections are counted per client address only once their request "
               "has come (one over the limit is answered 503 then), and no room is made for new clients by "
               "cutting off connections that have not sent a whole request");
    return false;
}

}  // namespace

// The route handlers; cbdata is the WebServer.
struct WebHandlers {
    using Phase = WebServer::Connection::Phase;

    static WebServer& server(void* data) { return *static_cast<WebServer*>(data); }

    // The body that withBody took for the request being handled.
    static const std::string& bodyOf(mg_connection* conn) {
        static const std::string none;
        const WebServer::Connection* connection = recordOf(conn);
        return connection && connection->body ? *connection->body : none;
    }

    static WebServer::Connection* recordOf(const mg_connection* conn) {
        return static_cast<WebServer::Connection*>(mg_get_user_connection_data(conn));
    }

    // The connection's request is in, or is being answered without its body: it is not cut off any more. False when
    // it has been cut off already; then nothing more of it is done.
    static bool settle(WebServer& web, const mg_connection* conn) {
        WebServer::Connection* connection = recordOf(conn);
        if (!connection) return true;
        std::lock_guard<std::mutex> lock(web.connectionsMutex_);
        if (connection->phase == Phase::kEnded) return false;
        connection->phase = Phase::kWhole;
        return true;
    }

    // An answer written instead of reading the request's body; the connection then closes without reading it.
    static int answerEarly(WebServer& web, mg_connection* conn, int status, std::string_view statusLine,
                           std::string_view contentType, std::string_view body) {
        if (!settle(web, conn)) return status;
        mg_disable_connection_keep_alive(conn);
        respond(conn, statusLine, contentType, body, {"Cache-Control: no-store"});
        return status;
    }

    // A new connection, on the worker that will serve it. Where its peer shows, it is counted for its address; over
    // the address's limit it is answered and ended at once, so that its worker is free again as soon as the embedded
    // server sees the end. Otherwise it is counted once its request has come (beginRequest).
    static int initConnection(const mg_connection* conn, void** data) {
        WebServer& web = *static_cast<WebServer*>(mg_get_user_context_data(conn));
        WebServer::Connection& connection = web.connectionOf(conn);
        *data = &connection;
        const std::optional<Peer> peer = web.placedEarly_ ? earlyPeer(conn) : std::nullopt;
        {
            std::lock_guard<std::mutex> lock(web.connectionsMutex_);
            connection.slot.release();
            connection.body = nullptr;
            connection.phase = Phase::kOpen;
            connection.address.clear();
            connection.order = ++web.admitted_;
            if (!peer) return 0;
            connection.address = peer->address;
            connection.peerPort = peer->port;
            connection.serverPort = peer->serverPort;
            connection.slot = web.perAddress_->admit(connection.address);
            if (connection.slot.held()) {
                web.makeRoom();
                return 0;
            }
            connection.phase = Phase::kEnded;
        }
        // Refused. Its own worker is the one to close it, so it is found outside the lock; should it not be found,
        // its request is answered so once it has come.
        web.end(connection, tooManyConnectionsAnswer());
        return 0;
    }

    static void connectionClose(const mg_connection* conn) {
        if (WebServer::Connection* connection = recordOf(conn)) {
            WebServer& web = *static_cast<WebServer*>(mg_get_user_context_data(conn));
            std::lock_guard<std::mutex> lock(web.connectionsMutex_);
            connection->phase = Phase::kEnded;
            connection->slot.release();
        }
    }

    // A request's headers are in. A connection refused or cut off gets its answer and nothing else; one not counted
    // yet is counted now. A request with lengths that disagree, and one that would change something from a page of
    // another site, are answered without their body being read.
    static int beginRequest(mg_connection* conn) {
        WebServer& web = *static_cast<WebServer*>(mg_get_user_context_data(conn));
        WebServer::Connection* connection = recordOf(conn);
        const mg_request_info* info = mg_get_request_info(conn);
        if (!connection || !info) return 0;
        bool laidOutAsKnown = true;
        Phase phase = Phase::kOpen;
        bool refused = false;
        {
            std::lock_guard<std::mutex> lock(web.connectionsMutex_);
            if (!connection->address.empty() && connection->serverPort != 0) {
                laidOutAsKnown = reinterpret_cast<const char*>(info) ==
                                     reinterpret_cast<const char*>(conn) + kRequestInfoOffset &&
                                 connection->address == info->remote_addr &&
                                 connection->peerPort == info->remote_port;
            } else if (connection->phase == Phase::kOpen) {
                connection->address = info->remote_addr;
                connection->peerPort = static_cast<uint16_t>(info->remote_port);
                connection->serverPort = 0;  // placed late
                connection->slot = web.perAddress_->admit(connection->address);
                if (!connection->slot.held()) connection->phase = Phase::kEnded;
            }
            phase = connection->phase;
            refused = !connection->slot.held();
        }
        if (!laidOutAsKnown && web.placedEarly_.exchange(false)) {
            ZSYSLOG(1, "Web server: the embedded server's connections are not laid out as expected; connections are "
                       "now counted per client address only once their request has come");
        }
        if (phase == Phase::kEnded) {
            // Refused over its address's limit, or cut off (its socket ended already, if it was found).
            const std::string& answer = refused ? tooManyConnectionsAnswer() : cutOffAnswer();
            mg_write(conn, answer.data(), answer.size());
            return refused ? 503 : 408;
        }
        if (!lengthsAgree(info)) {
            return answerEarly(web, conn, 400, "400 Bad Request", "text/plain", "Content-Length headers disagree\n");
        }
        if (!onlyReads(info->request_method) && !fromThisSite(conn)) {
            return answerEarly(web, conn, 403, "403 Forbidden", "text/html; charset=utf-8", kOtherSite);
        }
        if (info->content_length <= 0 && !mg_get_header(conn, "Transfer-Encoding") && !settle(web, conn)) {
            mg_write(conn, cutOffAnswer().data(), cutOffAnswer().size());
            return 408;
        }
        return 0;
    }

    // Every route's handler runs through here. The body is taken first, whole within its deadline; a client that
    // misses it, ends it short, or sends one too large or of no given length, is answered with the embedded
    // server's own error, which also closes the connection. After any other answer the embedded server would read
    // the rest of an unread body, for as long as a client trickles it.
    template <int (*Handler)(mg_connection*, void*)>
    static int withBody(mg_connection* conn, void* data) {
        WebServer& web = server(data);
        std::string body;
        const Body read = readBody(conn, body, web.bodyLimitMs_, web.env_);
        // Cut off while its body came: its socket is ended already.
        if (!settle(web, conn)) return 408;
        switch (read) {
            case Body::kLate: mg_send_http_error(conn, 408, "%s", "Request body not received in time"); return 408;
            case Body::kShort: mg_send_http_error(conn, 400, "%s", "Request body cut short"); return 400;
            case Body::kTooLarge: mg_send_http_error(conn, 413, "%s", "Request body too large"); return 413;
            case Body::kChunked: mg_send_http_error(conn, 411, "%s", "Content-Length required"); return 411;
            case Body::kRead: break;
        }
        WebServer::Connection* connection = recordOf(conn);
        if (connection) connection->body = &body;
        const int status = Handler(conn, data);
        if (connection) connection->body = nullptr;
        return status;
    }

    static int authorize(mg_connection* conn, void* data) {
        if (server(data).users_.isValidSession(sessionIdOf(conn))) return 1;
        // Answered without its body.
        if (!settle(server(data), conn)) return 0;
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
                                     "\r\nContent-Length: " + std::to_string(size) +
                                     "\r\nAccept-Ranges: none\r\n" + kNoFraming + "\r\n\r\n";
            mg_write(conn, head.data(), head.size());
            if (verb != "HEAD") mg_send_file_body(conn, resolved.c_str());
            return 200;
        }
        mg_send_file(conn, resolved.c_str());
        return 200;
    }
};

namespace {

// Starts the embedded server on ports with the settings' threads and limits; null when it cannot start.
mg_context* startEmbedded(const WebServer::Settings& settings, const std::string& ports, WebServer* server) {
    // Enough threads that a few dozen slow clients cannot take them all, and a short limit for a request's
    // headers (and, in withBody, for its body), so that a client that sends nothing more gives its thread back.
    const std::string threads = std::to_string(settings.workerThreads);
    const std::string headerLimit = std::to_string(settings.headerLimitMs);
    const std::string backlog = std::to_string(std::clamp<size_t>(
        kAddressesServed * settings.connectionsPerAddress + static_cast<size_t>(settings.workerThreads), 200, 4096));
    const char* options[] = {
        "listening_ports",
        ports.c_str(),
        "num_threads",
        threads.c_str(),
        "request_timeout_ms",
        headerLimit.c_str(),
        "listen_backlog",
        backlog.c_str(),
        "enable_directory_listing",
        "no",
        // On the embedded server's own answers (errors, files); ours carry them too.
        "additional_header",
        kNoFraming,
        nullptr,
    };
    mg_callbacks callbacks{};
    callbacks.log_message = logMessage;
    callbacks.init_connection = WebHandlers::initConnection;
    callbacks.connection_close = WebHandlers::connectionClose;
    callbacks.begin_request = WebHandlers::beginRequest;
    return mg_start(&callbacks, server, options);
}

// The authorization handler of /auth/ and a handler per path, each reached with server as its data.
void addRoutes(mg_context* context, WebServer* server) {
    mg_set_auth_handler(context, "/auth/", WebHandlers::authorize, server);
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
    for (const auto& route : routes) mg_set_request_handler(context, route.pattern, route.handler, server);
}

}  // namespace

bool WebServer::start(const Settings& settings) {
    if (context_) return true;
    static std::once_flag initialised;
    std::call_once(initialised, [] { mg_init_library(0); });

    const std::string ports = listeningPorts(settings);
    wakeHost_ = wakeHostOf(ports);
    keepSettings(settings);
    placedEarly_ = canPlaceEarly(env_);
    context_ = startEmbedded(settings, ports, this);
    if (!context_) return false;
    addRoutes(context_, this);
    return true;
}

void WebServer::keepSettings(const Settings& settings) {
    // The pages folder is served by our own handler; the embedded server gets no document root, so it lists no
    // folder, runs no script and reads none of its own access files.
    pagesRoot_.clear();
    if (!settings.pagesFolder.empty() && !qmdisk::realPath(env_, settings.pagesFolder, pagesRoot_)) pagesRoot_.clear();
    if (pagesRoot_ == "/") pagesRoot_.clear();
    processorWaitMs_ = settings.processorWaitMs;
    bodyLimitMs_ = settings.bodyLimitMs;
    openLimit_ = static_cast<size_t>(std::max(1, settings.workerThreads - settings.workerThreads / 4));
    perAddress_ = std::make_unique<qmbase::ConnectionsPerAddress>(
        settings.connectionsPerAddress, "web connections",
        [](const std::string& line) { ZSYSLOG(2, "Web server: " + line); });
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

void WebServer::makeRoom() {
    struct Holder {
        size_t open = 0;
        Connection* oldest = nullptr;
    };
    std::map<std::string_view, Holder> holders;
    size_t open = 0;
    for (const auto& [conn, connection] : connections_) {
        if (connection->phase != Connection::Phase::kOpen || !connection->slot.held()) continue;
        ++open;
        Holder& holder = holders[connection->address];
        ++holder.open;
        if (!holder.oldest || connection->order < holder.oldest->order) holder.oldest = connection.get();
    }
    // Each new connection calls this once it is counted, so one cut keeps the count within the limit.
    if (open <= openLimit_) return;
    const Holder* most = nullptr;
    for (const auto& [address, holder] : holders) {
        if (!most || holder.open > most->open ||
            (holder.open == most->open && holder.oldest->order < most->oldest->order)) {
            most = &holder;
        }
    }
    Connection& victim = *most->oldest;
    victim.phase = Connection::Phase::kEnded;
    perAddress_->noteCutOff(victim.slot);
    end(victim, cutOffAnswer());
}

void WebServer::end(const Connection& connection, std::string_view farewell) const {
    // Found while its descriptor is still the connection's own: under connectionsMutex_ before its worker has closed
    // it (connectionClose comes first), or by that worker itself.
    const std::optional<qmbase::TcpConnection> socket =
        qmbase::TcpConnection::find(env_, connection.serverPort, connection.address, connection.peerPort);
    if (socket) socket->end(farewell);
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
