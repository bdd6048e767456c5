// The web interface over HTTP: login and sessions, the pages with their escaping, the document detail and
// deletion with the form token, the monitoring lines, the resources and file serving.
#include <civetweb.h>
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "Crowd.h"
#include "PageResources.h"
#include "ServerTestSupport.h"
#include "SystemLogCapture.h"
#include "Users.h"
#include "WebPages.h"
#include "WebServer.h"
#include "qmdisk.h"
#include "qmxml.h"

using namespace server_test;
using ZeltrovaServer::Processor;

namespace {

struct Response {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One request on a connection of its own; method, target, cookie, body and extra header lines ("Name: value\r\n",
// "Host: 127.0.0.1" unless they name another).
Response request(int port, const std::string& method, const std::string& target, const std::string& cookie = "",
                 const std::string& body = "", const std::string& headers = "") {
    char error[256] = "";
    mg_connection* conn = mg_connect_client("127.0.0.1", port, 0, error, sizeof error);
    CPPUNIT_ASSERT_MESSAGE(error, conn);
    std::string text = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
    if (!headers.starts_with("Host:") && headers.find("\nHost:") == std::string::npos) text += "Host: 127.0.0.1\r\n";
    if (!cookie.empty()) text += "Cookie: " + cookie + "\r\n";
    text += headers;
    if (!body.empty()) {
        text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    }
    text += "\r\n" + body;
    mg_write(conn, text.data(), text.size());
    Response response;
    CPPUNIT_ASSERT_MESSAGE(error, mg_get_response(conn, error, sizeof error, 10000) >= 0);
    const mg_response_info* info = mg_get_response_info(conn);
    response.status = info->status_code;
    for (int i = 0; i < info->num_headers; ++i) {
        response.headers.emplace(info->http_headers[i].name, info->http_headers[i].value);
    }
    char buffer[4096];
    for (int n; (n = mg_read(conn, buffer, sizeof buffer)) > 0;) response.body.append(buffer, static_cast<size_t>(n));
    mg_close_connection(conn);
    return response;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value of a hidden form field in a page.
std::string hiddenField(const std::string& page, const std::string& name) {
    const std::string marker = "name=\"" + name + "\" value=\"";
    const size_t at = page.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t start = at + marker.size();
    return page.substr(start, page.find('"', start) - start);
}

// A connection that has sent the start of a request and then nothing more.
struct SlowClient {
    explicit SlowClient(int port) {
        char error[256] = "";
        conn = mg_connect_client("127.0.0.1", port, 0, error, sizeof error);
        CPPUNIT_ASSERT_MESSAGE(error, conn);
        const std::string start = "GET /nagios HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        mg_write(conn, start.data(), start.size());
    }
    ~SlowClient() { mg_close_connection(conn); }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;
    mg_connection* conn = nullptr;
};

// Connections that have sent the start of a request with a body, and a thread that sends them more of it, a byte
// every 20 ms (well within the limit of a single read), until the server cuts them off or the test ends.
class TricklingClients {
public:
    TricklingClients(int port, const std::vector<std::string>& starts) : cutOff_(starts.size()) {
        for (const std::string& start : starts) {
            char error[256] = "";
            mg_connection* conn = mg_connect_client("127.0.0.1", port, 0, error, sizeof error);
            CPPUNIT_ASSERT_MESSAGE(error, conn);
            mg_write(conn, start.data(), start.size());
            conns_.push_back(conn);
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                for (size_t i = 0; i < conns_.size(); ++i) {
                    if (!cutOff_[i] && mg_write(conns_[i], "a", 1) != 1) cutOff_[i] = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~TricklingClients() {
        stopTrickling();
        for (mg_connection* conn : conns_) mg_close_connection(conn);
    }
    TricklingClients(const TricklingClients&) = delete;
    TricklingClients& operator=(const TricklingClients&) = delete;

    bool cutOff(size_t i) const { return cutOff_[i]; }
    bool allCutOff() const {
        for (size_t i = 0; i < conns_.size(); ++i) {
            if (!cutOff_[i]) return false;
        }
        return true;
    }
    void stopTrickling() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The status that the server answered client i (after stopTrickling); 0 for none.
    int status(size_t i) {
        char error[256] = "";
        if (mg_get_response(conns_[i], error, sizeof error, 10000) < 0) return 0;
        return mg_get_response_info(conns_[i])->status_code;
    }

private:
    std::vector<mg_connection*> conns_;
    std::vector<std::atomic<bool>> cutOff_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "&amp;" back to "&" (the only reference in the links of these pages).
std::string unescapeAmp(std::string text) {
    for (size_t at; (at = text.find("&amp;")) != std::string::npos;) text.replace(at, 5, "&");
    return text;
}

// The process's files as they are, but its open descriptors cannot be listed, as where /proc is not mounted.
class NoProcEnv : public qmdisk::EnvWrapper {
public:
    NoProcEnv() : EnvWrapper(qmdisk::Env::Default()) {}
    bool getChildren(const std::string& dir, std::vector<std::string>& names) override {
        if (dir.starts_with("/proc/")) {
            errno = ENOENT;
            return false;
        }
        return EnvWrapper::getChildren(dir, names);
    }
};

// True when an answer's head (its text up to the blank line) forbids showing it in a frame of any page.
bool forbidsFraming(const std::string& head) {
    return contains(head, "\r\nX-Frame-Options: DENY\r\n") &&
           contains(head, "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n");
}

const char kOddName[] = "c&d <x>";
// Longer than the longest wait after failed logins, in milliseconds.
constexpr int64_t kPastAnyLoginWait = qmbase::LoginLimits().maxDelayMs;
// crypt(3) of "sample".
const char kSampleHash[] =
    "$6$samplesalt$smC5ET9NJttPfD598y0r0JQhYI6pFcv/KdDFfA/1GbyfbgWDXthvT5.cyHzLFRRCdZ7GyXSlwDJM9beKbX5oZ0";
const char kScript[] = "#!/bin/sh\necho 'Content-Type: text/plain'\necho\necho ran\n";

}  // namespace

class WebServerTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(WebServerTest);
    CPPUNIT_TEST(loginAndLogout);
    CPPUNIT_TEST(failedLoginsAreSlowedDown);
    CPPUNIT_TEST(largeFormsAreReadWhole);
    CPPUNIT_TEST(statusAndDomainPages);
    CPPUNIT_TEST(detailAndDeletion);
    CPPUNIT_TEST(monitoringLines);
    CPPUNIT_TEST(resourcesAndFiles);
    CPPUNIT_TEST(largeIdThroughTheDomainPage);
    CPPUNIT_TEST(staticFileRefusals);
    CPPUNIT_TEST(headAnswersHaveNoBody);
    CPPUNIT_TEST(staticFileRanges);
    CPPUNIT_TEST(busyProcessorIsNotWaitedFor);
    CPPUNIT_TEST(slowClientsDoNotHoldTheServer);
    CPPUNIT_TEST(tricklingBodiesAreCutOff);
    CPPUNIT_TEST(connectionsPerAddressAreCapped);
    CPPUNIT_TEST(shortBodiesAreNeverHandled);
    CPPUNIT_TEST(crossSiteFormsAndAmbiguousLengthsAreRefused);
    CPPUNIT_TEST(everyAnswerForbidsFraming);
    CPPUNIT_TEST(perAddressLimitWithoutProc);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        world_ = std::make_unique<TestWorld>();
        world_->addDomain("alpha");
        world_->addDomain("beta", R"(user="scan" password="other")");
        world_->addDomain(kOddName);
        world_->addDocument("alpha", "7", {{"Customer", "Miller &amp; Sons"}, {"Document.type", "&lt;b&gt;"}}, {});
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), scratch_.file("pages/auth")));
        zeltrova_test::writeFile(scratch_.file("pages/hello.txt"), "hello");
        zeltrova_test::writeFile(scratch_.file("pages/auth/secret.txt"), "secret");
        zeltrova_test::writeFile(scratch_.file("pages/run.cgi"), kScript);

        processor_ = std::make_unique<Processor>(qmdisk::Env::Default(), 10, worldFactory(world_->root()));
        readDomains(*processor_, R"(<Domains><Domain name="alpha" user="scan" password="pw"/>
                                     <Domain name="beta" user="scan" password="pw"/>
                                     <Domain name="c&amp;d &lt;x&gt;" user="scan" password="pw"/></Domains>)",
                    scratch_.path());
        const std::string users = std::string(R"(<Users><User name="admin" password="secret"/><User name="hashed" )") +
                                  R"(passwordHash=")" + kSampleHash + R"("/></Users>)";
        qmxml::XMLDocPtr xml;
        CPPUNIT_ASSERT(xml.loadBuffer(users.data(), users.size()));
        ZeltrovaException ex;
        CPPUNIT_ASSERT(users_.read(xml.getRootElement(), ex));
        processor_->start();
        // alpha connected with its document failed, beta refused, the third connected.
        CPPUNIT_ASSERT(waitFor([&] {
            return processor_->domainState(0) == ZeltrovaServer::kConnected &&
                   processor_->lastDocumentStatus(0) == ZeltrovaServer::kDocumentFailed &&
                   processor_->domainState(1) == ZeltrovaServer::kInactive && !processor_->domainLastError(1).empty() &&
                   processor_->domainState(2) == ZeltrovaServer::kConnected;
        }));

        web_ = std::make_unique<ZeltrovaServer::WebServer>(*processor_, users_, qmdisk::Env::Default());
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        settings.workerThreads = 16;
        CPPUNIT_ASSERT(web_->start(settings));
        port_ = web_->port();
        CPPUNIT_ASSERT(port_ > 0);
    }

    void tearDown() override {
        web_.reset();
        processor_.reset();
        world_.reset();
    }

    void loginAndLogout() {
        Response r = request(port_, "GET", "/auth/status");
        CPPUNIT_ASSERT_EQUAL(302, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string("/login"), r.header("Location"));
        CPPUNIT_ASSERT_EQUAL(std::string("uri=%2fauth%2fstatus; Path=/; HttpOnly; SameSite=Strict"),
                             r.header("Set-Cookie"));
        CPPUNIT_ASSERT_EQUAL(std::string("no-store"), r.header("Cache-Control"));

        const std::string loginPage(ZeltrovaServer::loginPageResource().bytes());
        // Credentials in the URL are not taken.
        r = request(port_, "GET", "/login?name=admin&pass=secret");
        CPPUNIT_ASSERT_EQUAL(200, r.status);
        CPPUNIT_ASSERT_EQUAL(loginPage, r.body);
        CPPUNIT_ASSERT(r.header("Set-Cookie").empty());
        for (const char* form : {"name=admin&pass=Secret", "name=Admin&pass=secret", "name=admin&pass=", "name=admin",
                                 "name=hashed&pass=sample%00anything", "name=admin&pass=secret%00",
                                 "name=admin%00x&pass=secret"}) {
            now_ += kPastAnyLoginWait;
            r = request(port_, "POST", "/login", "", form);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(form, 200, r.status);
            CPPUNIT_ASSERT_MESSAGE(form, r.header("Set-Cookie").empty());
        }
        now_ += kPastAnyLoginWait;
        CPPUNIT_ASSERT_EQUAL(302, request(port_, "POST", "/login", "", "name=hashed&pass=sample").status);

        const std::string session = login("/login");
        CPPUNIT_ASSERT(!session.empty());
        CPPUNIT_ASSERT(!login("/").empty());
        r = request(port_, "GET", "/", "sessionId=" + session);
        CPPUNIT_ASSERT_EQUAL(302, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string("/auth/status"), r.header("Location"));
        r = request(port_, "GET", "/auth/status", "other=1; sessionId=" + session);
        CPPUNIT_ASSERT_EQUAL(200, r.status);

        r = request(port_, "GET", "/logout", "sessionId=" + session);
        CPPUNIT_ASSERT_EQUAL(302, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string("/login"), r.header("Location"));
        CPPUNIT_ASSERT_EQUAL(std::string("sessionId=invalid; Max-Age=0; Path=/; HttpOnly; SameSite=Strict"),
                             r.header("Set-Cookie"));
        CPPUNIT_ASSERT_EQUAL(302, request(port_, "GET", "/auth/status", "sessionId=" + session).status);
    }

    void failedLoginsAreSlowedDown() {
        const std::string right = "name=admin&pass=secret";
        now_ += kPastAnyLoginWait;
        CPPUNIT_ASSERT_EQUAL(200, request(port_, "POST", "/login", "", "name=admin&pass=guess").status);
        // Another user from the same address is not held up...
        CPPUNIT_ASSERT_EQUAL(302, request(port_, "POST", "/login", "", "name=hashed&pass=sample").status);
        // ...but right after a failure even the right password is not checked for that name: the client must
        // wait, and the page says for how long.
        Response r = request(port_, "POST", "/login", "", right);
        CPPUNIT_ASSERT_EQUAL(429, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string("1"), r.header("Retry-After"));
        CPPUNIT_ASSERT(r.header("Set-Cookie").empty());
        CPPUNIT_ASSERT_EQUAL(ZeltrovaServer::loginPausedPage(1), r.body);
        // Failures of other names do not keep admin out once its own wait has passed...
        now_ += 1000;
        for (const char* name : {"root", "guest", "test"}) {
            CPPUNIT_ASSERT_EQUAL(200,
                                 request(port_, "POST", "/login", "", std::string("name=") + name + "&pass=x").status);
        }
        CPPUNIT_ASSERT_EQUAL(302, request(port_, "POST", "/login", "", right).status);
        // ...though they lengthen its wait after its next failure: 8 s, with three other names failed here.
        CPPUNIT_ASSERT_EQUAL(200, request(port_, "POST", "/login", "", "name=admin&pass=guess").status);
        r = request(port_, "POST", "/login", "", right);
        CPPUNIT_ASSERT_EQUAL(429, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string("8"), r.header("Retry-After"));
        CPPUNIT_ASSERT_EQUAL(ZeltrovaServer::loginPausedPage(8), r.body);
    }

    // A form of nearly the largest body taken is read whole, beyond what came with the headers; an over-long
    // password in it is answered as any failed login.
    void largeFormsAreReadWhole() {
        const std::string junk = "junk=" + std::string(60000, 'j') + "&";
        now_ += kPastAnyLoginWait;
        Response r = request(port_, "POST", "/login", "", junk + "name=admin&pass=secret");
        CPPUNIT_ASSERT_EQUAL(302, r.status);
        CPPUNIT_ASSERT(r.header("Set-Cookie").starts_with("sessionId="));
        now_ += kPastAnyLoginWait;
        r = request(port_, "POST", "/login", "", junk + "name=admin&pass=" + std::string(2000, 'p'));
        CPPUNIT_ASSERT_EQUAL(200, r.status);
        CPPUNIT_ASSERT(r.header("Set-Cookie").empty());
        CPPUNIT_ASSERT_EQUAL(std::string(ZeltrovaServer::loginPageResource().bytes()), r.body);
    }

    void statusAndDomainPages() {
        const std::string cookie = "sessionId=" + login("/login");
        Response r = request(port_, "GET", "/auth/status", cookie);
        CPPUNIT_ASSERT_EQUAL(200, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string("text/html; charset=utf-8"), r.header("Content-Type"));
        CPPUNIT_ASSERT(contains(r.body,
                                "<p>Zeltrova Status: Running</p><h2>Domains</h2><ul>"
                                "<li><a href=\"domain?name=alpha\">alpha</a> - Connected</li>"
                                "<li><a href=\"domain?name=beta\">beta</a> - Inactive</li>"
                                "<li><a href=\"domain?name=c%26d%20%3cx%3e\">c&amp;d &lt;x&gt;</a> - Connected"
                                "</li></ul></div></body></html>"));
        CPPUNIT_ASSERT_EQUAL(std::string("Error: Accepting only GET requests."),
                             request(port_, "POST", "/auth/status", cookie, "x=1").body);

        // The encoded name finds its domain again.
        r = request(port_, "GET", "/auth/domain?name=c%26d%20%3Cx%3E", cookie);
        CPPUNIT_ASSERT(contains(r.body, "<title>ZeltrovaServer [c&amp;d &lt;x&gt;]</title>"));
        CPPUNIT_ASSERT(contains(r.body, "<p>State : Connected</p>"));

        r = request(port_, "GET", "/auth/domain?name=beta", cookie);
        CPPUNIT_ASSERT(
            contains(r.body, "<p>State : Inactive</p><h2>Last exception</h2><div class=\"exception\"><pre>"));
        CPPUNIT_ASSERT(contains(r.body, "Wrong user name or password</pre></div>"));

        r = request(port_, "GET", "/auth/domain?name=alpha", cookie);
        CPPUNIT_ASSERT(contains(r.body, "<h2>Last exception</h2>"));
        CPPUNIT_ASSERT(contains(r.body,
                                "<h2>Last document</h2><p><a href=\"detail?name=alpha&amp;docid=7\">"
                                "Detail (more information)</a></p><ul><li>Status : Failed</li>"));
        CPPUNIT_ASSERT(contains(r.body,
                                "<li>Page count : 0</li></ul>\n<h3>Documents</h3>\n<ul>"
                                "<li>Pending documents : 1</li><li>Processed documents : 0</li>"));

        const struct {
            const char* target;
            const char* answer;
        } wrong[] = {{"/auth/domain", "<html><body>Wrong request.</body></html>"},
                     {"/auth/domain?nome=alpha", "<html><body>Wrong syntax.</body></html>"},
                     {"/auth/domain?name=", "<html><body>Missing domain name.</body></html>"},
                     {"/auth/domain?name=gamma", "<html><body>Wrong domain name.</body></html>"}};
        for (const auto& w : wrong) {
            r = request(port_, "GET", w.target, cookie);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(w.target, 200, r.status);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(w.target, std::string(w.answer), r.body);
        }
    }

    void detailAndDeletion() {
        const std::string session = login("/login");
        const std::string cookie = "sessionId=" + session;
        Response r = request(port_, "GET", "/auth/detail?name=alpha&docid=7", cookie);
        CPPUNIT_ASSERT_EQUAL(200, r.status);
        CPPUNIT_ASSERT(contains(r.body,
                                "<p>Document ID : 7</p><h2>Attributes</h2>\n<ul>\n"
                                "  <li>Customer = Miller &amp; Sons</li>\n"
                                "  <li>Document.type = &lt;b&gt;</li>\n</ul>"));
        const std::string token = hiddenField(r.body, "token");
        CPPUNIT_ASSERT_EQUAL(users_.sessionToken(session), token);
        CPPUNIT_ASSERT_EQUAL(std::string("alpha"), hiddenField(r.body, "name"));
        CPPUNIT_ASSERT_EQUAL(std::string("7"), hiddenField(r.body, "docid"));

        const struct {
            const char* target;
            const char* answer;
        } wrong[] = {
            {"/auth/detail", "<html><body>Wrong request.</body></html>"},
            {"/auth/detail?name=alpha", "<html><body>Wrong syntax.</body></html>"},
            {"/auth/detail?name=gamma&docid=7", "<html><body>Wrong domain.</body></html>"},
            // 12abc asks for document 12, which is not there.
            {"/auth/detail?name=alpha&docid=12abc", "<html><body><p>Failed to get document info.</p></body></html>"}};
        for (const auto& w : wrong) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(w.target, std::string(w.answer), request(port_, "GET", w.target, cookie).body);
        }

        CPPUNIT_ASSERT_EQUAL(std::string("Error: Accepting only POST requests."),
                             request(port_, "GET", "/auth/delete-document?name=alpha&docid=7", cookie).body);
        CPPUNIT_ASSERT_EQUAL(std::string("<html><body>Wrong request.</body></html>"),
                             request(port_, "POST", "/auth/delete-document", cookie).body);
        // Without the token of this session the form is refused.
        for (const std::string& form : {std::string("name=alpha&docid=7"), "name=alpha&docid=7&token=" + token + "x"}) {
            r = request(port_, "POST", "/auth/delete-document", cookie, form);
            CPPUNIT_ASSERT_EQUAL(403, r.status);
        }
        const std::string other = login("/login");
        r = request(port_, "POST", "/auth/delete-document", "sessionId=" + other, "name=alpha&docid=7&token=" + token);
        CPPUNIT_ASSERT_EQUAL(403, r.status);
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/inbox/7/document.xml")));

        r = request(port_, "POST", "/auth/delete-document", cookie, "name=gamma&docid=7&token=" + token);
        CPPUNIT_ASSERT_EQUAL(std::string("<html><body>Wrong domain.</body></html>"), r.body);
        r = request(port_, "POST", "/auth/delete-document", cookie, "name=alpha&docid=7&token=" + token);
        CPPUNIT_ASSERT_EQUAL(200, r.status);
        CPPUNIT_ASSERT(contains(r.body, "<p>Document was deleted.</p></div></body></html>"));
        CPPUNIT_ASSERT(
                qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/removed/7/document.xml")));
        r = request(port_, "POST", "/auth/delete-document", cookie, "name=alpha&docid=7&token=" + token);
        CPPUNIT_ASSERT_EQUAL(std::string("<html><body><p>Failed to delete document.</p></body></html>"), r.body);
    }

    void monitoringLines() {
        CPPUNIT_ASSERT_EQUAL(std::string("1 1"), request(port_, "GET", "/nagios").body);
        const struct {
            const char* target;
            const char* answer;
        } lines[] = {
            {"/nagios/domain?name=alpha", "1 1 2 1"},           {"/nagios/domain?name=beta", "1 0 0 0"},
            {"/nagios/domain?name=c%26d%20%3Cx%3E", "1 1 0 0"}, {"/nagios/domain", "Wrong request."},
            {"/nagios/domain?nom=alpha", "Wrong syntax."},      {"/nagios/domain?name=", "Missing domain name."},
            {"/nagios/domain?name=gamma", "Wrong domain name."}};
        for (const auto& l : lines) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(l.target, std::string(l.answer), request(port_, "GET", l.target).body);
        }
        // A failed send shows as code 2 whatever the last document did.
        world_->writeFaults(kOddName, "SendEvent error 1 a | b");
        world_->addDocument(kOddName, "1", {}, {{"p.pdf", "application/pdf"}});
        CPPUNIT_ASSERT(waitFor([&] {
            return processor_->sendStatus(2) == ZeltrovaServer::kSendError && processor_->pendingDocuments(2) == 0;
        }));
        CPPUNIT_ASSERT_EQUAL(std::string("1 1 2 0"), request(port_, "GET", "/nagios/domain?name=c%26d%20%3Cx%3E").body);
        // The domain page shows it so too, with the way to the document's details.
        const std::string page =
            request(port_, "GET", "/auth/domain?name=c%26d%20%3Cx%3E", "sessionId=" + login("/login")).body;
        CPPUNIT_ASSERT_MESSAGE(page,
                               contains(page, "Detail (more information)</a></p><ul><li>Status : Commit failed</li>"));
    }

    void resourcesAndFiles() {
        Response r = request(port_, "GET", "/favicon.ico");
        CPPUNIT_ASSERT_EQUAL(200, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string("image/vnd.microsoft.icon"), r.header("Content-Type"));
        CPPUNIT_ASSERT(std::string(ZeltrovaServer::faviconResource().bytes()) == r.body);
        CPPUNIT_ASSERT_EQUAL(std::string("\0\0\1\0\4\0", 6), r.body.substr(0, 6));  // an icon file of four images
        r = request(port_, "GET", "/commons.css");
        CPPUNIT_ASSERT_EQUAL(std::string("text/css"), r.header("Content-Type"));
        CPPUNIT_ASSERT(contains(r.body, ".exception"));

        CPPUNIT_ASSERT_EQUAL(std::string("hello"), request(port_, "GET", "/hello.txt").body);
        // A script in the pages folder is a file like any other.
        CPPUNIT_ASSERT_EQUAL(std::string(kScript), request(port_, "GET", "/run.cgi").body);
        CPPUNIT_ASSERT_EQUAL(302, request(port_, "GET", "/auth/secret.txt").status);
        CPPUNIT_ASSERT_EQUAL(std::string("secret"),
                             request(port_, "GET", "/auth/secret.txt", "sessionId=" + login("/login")).body);
    }

    void largeIdThroughTheDomainPage() {
        // The capture application numbers documents with unsigned 32-bit ids.
        world_->addDocument(kOddName, "3000000000", {{"Customer", "Big"}}, {});
        CPPUNIT_ASSERT(waitFor([&] {
            return static_cast<uint32_t>(processor_->documentId(2)) == 3000000000u &&
                   processor_->lastDocumentStatus(2) == ZeltrovaServer::kDocumentFailed;
        }));
        const std::string cookie = "sessionId=" + login("/login");
        Response r = request(port_, "GET", "/auth/domain?name=c%26d%20%3Cx%3E", cookie);
        const std::string marker = "<p><a href=\"";
        const size_t at = r.body.find(marker);
        CPPUNIT_ASSERT(at != std::string::npos);
        const size_t start = at + marker.size();
        const std::string link = unescapeAmp(r.body.substr(start, r.body.find('"', start) - start));
        CPPUNIT_ASSERT_EQUAL(std::string("detail?name=c%26d%20%3cx%3e&docid=3000000000"), link);

        r = request(port_, "GET", "/auth/" + link, cookie);
        CPPUNIT_ASSERT_EQUAL(200, r.status);
        CPPUNIT_ASSERT(contains(r.body, "<p>Document ID : 3000000000</p>"));
        CPPUNIT_ASSERT(contains(r.body, "<li>Customer = Big</li>"));
        CPPUNIT_ASSERT_EQUAL(std::string("3000000000"), hiddenField(r.body, "docid"));

        const std::string form = "name=c%26d%20%3Cx%3E&docid=" + hiddenField(r.body, "docid") +
                                 "&token=" + hiddenField(r.body, "token");
        r = request(port_, "POST", "/auth/delete-document", cookie, form);
        CPPUNIT_ASSERT(contains(r.body, "<p>Document was deleted.</p>"));
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path(std::string("domains/") + kOddName +
                                                       "/removed/3000000000/document.xml")));
    }

    void staticFileRefusals() {
        namespace fs = std::filesystem;
        const std::string pages = scratch_.file("pages");
        zeltrova_test::writeFile(scratch_.file("outside.xml"), "domain passwords");
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), scratch_.file("outside")));
        zeltrova_test::writeFile(scratch_.file("outside/page.txt"), "outside page");
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), pages + "/sub"));
        zeltrova_test::writeFile(pages + "/sub/.hidden", "hidden");
        zeltrova_test::writeFile(pages + "/.hidden.txt", "hidden");
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), pages + "/.git"));
        zeltrova_test::writeFile(pages + "/.git/config", "hidden");
        // The embedded server's own password files must switch nothing on.
        zeltrova_test::writeFile(pages + "/.htpasswd", "admin:realm:0123456789abcdef0123456789abcdef\n");
        zeltrova_test::writeFile(pages + "/sub/.htpasswd", "admin:realm:0123456789abcdef0123456789abcdef\n");
        zeltrova_test::writeFile(pages + "/sub/page.txt", "sub page");
        fs::create_symlink(scratch_.file("outside.xml"), pages + "/config.xml");
        fs::create_symlink(scratch_.file("outside"), pages + "/out");
        fs::create_symlink("../../outside.xml", pages + "/sub/up.xml");
        fs::create_symlink("hello.txt", pages + "/inside.txt");

        const struct {
            const char* method;
            const char* target;
            int status;
            const char* body;  // checked when not null
        } cases[] = {
            {"GET", "/hello.txt", 200, "hello"},
            {"GET", "/sub/page.txt", 200, "sub page"},
            {"GET", "/inside.txt", 200, "hello"},  // a link that stays inside
            {"GET", "/config.xml", 404, nullptr},
            {"GET", "/out/page.txt", 404, nullptr},
            {"GET", "/sub/up.xml", 404, nullptr},
            {"GET", "/sub/../../outside.xml", 404, nullptr},
            {"GET", "/%2e%2e/outside.xml", 404, nullptr},
            {"GET", "/.hidden.txt", 404, nullptr},
            {"GET", "/sub/.hidden", 404, nullptr},
            {"GET", "/.git/config", 404, nullptr},
            {"GET", "/.htpasswd", 404, nullptr},
            {"GET", "/sub/.htpasswd", 404, nullptr},
            {"GET", "/sub", 404, nullptr},
            {"GET", "/sub/", 404, nullptr},
            {"GET", "/missing.txt", 404, nullptr},
            {"PROPFIND", "/hello.txt", 405, nullptr},
            {"PROPFIND", "/", 200, nullptr},  // the login page answers every method
            {"OPTIONS", "/hello.txt", 405, nullptr},
            {"PUT", "/new.txt", 405, nullptr},
            {"DELETE", "/hello.txt", 405, nullptr},
            {"POST", "/hello.txt", 405, nullptr},
            {"MKCOL", "/newdir", 405, nullptr},
        };
        for (const auto& c : cases) {
            const std::string what = std::string(c.method) + " " + c.target;
            const Response r = request(port_, c.method, c.target, "", c.method == std::string("POST") ? "x=1" : "");
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.status, r.status);
            if (c.body) CPPUNIT_ASSERT_EQUAL_MESSAGE(what, std::string(c.body), r.body);
            CPPUNIT_ASSERT_MESSAGE(what, !contains(r.body, "domain passwords") && !contains(r.body, "hidden"));
            if (c.status == 405) CPPUNIT_ASSERT_EQUAL_MESSAGE(what, std::string("GET, HEAD"), r.header("Allow"));
        }
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), pages + "/new.txt") &&
                       qmdisk::fileExists(qmdisk::Env::Default(), pages + "/hello.txt"));
    }

    void headAnswersHaveNoBody() {
        const std::string cookie = "sessionId=" + login("/login");
        for (const char* target : {"/", "/login", "/nagios", "/nagios/domain?name=alpha", "/favicon.ico",
                                   "/commons.css", "/hello.txt", "/auth/status", "/auth/domain?name=alpha",
                                   "/auth/detail?name=alpha&docid=7", "/auth/secret.txt"}) {
            // The login pages without a session, so that they show the page rather than redirect.
            const std::string withCookie = std::string(target).starts_with("/login") || target == std::string("/")
                                               ? std::string()
                                               : cookie;
            const Response get = request(port_, "GET", target, withCookie);
            const Response head = request(port_, "HEAD", target, withCookie);
            CPPUNIT_ASSERT_MESSAGE(target, !get.body.empty());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(target, get.status, head.status);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(target, std::string(), head.body);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(target, get.header("Content-Type"), head.header("Content-Type"));
        }
    }

    // A Range on a static file is ignored: the whole file comes with 200 and its true length, never a part with a
    // length that the range past the end made negative, nor one that promises more bytes than follow.
    void staticFileRanges() {
        for (const char* range : {"bytes=100-200", "bytes=5-", "bytes=5-9", "bytes=3-1", "bytes=3-100", "bytes=1-3",
                                  "bytes=-2", "bytes=0-0,2-3", "bytes=-0", "bytes=x", "items=1-2"}) {
            const std::string header = std::string("Range: ") + range + "\r\n";
            const Response get = request(port_, "GET", "/hello.txt", "", "", header);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(range, 200, get.status);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(range, std::string("hello"), get.body);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(range, std::string("5"), get.header("Content-Length"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(range, std::string(), get.header("Content-Range"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(range, std::string("text/plain"), get.header("Content-Type"));
            const Response head = request(port_, "HEAD", "/hello.txt", "", "", header);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(range, 200, head.status);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(range, std::string("5"), head.header("Content-Length"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(range, std::string(), head.body);
        }
    }

    void busyProcessorIsNotWaitedFor() {
        // A Processor held in a domain check (as by a long backup) while the pages ask it for work.
        TestWorld world;
        world.addDomain("slow");
        world.addDocument("slow", "5", {{"Customer", "Slow"}}, {});
        GateEnv gate(world.root());
        const std::string root = world.root();
        Processor processor(qmdisk::Env::Default(), 10, [&](ReferencedPtr<zcomIApplication>& application) {
            return zcomCreateCaptureSimulation(root, &gate, application.getAssigmentAddress());
        });
        readDomains(processor, R"(<Domains><Domain name="slow" user="scan" password="pw"/></Domains>)",
                    scratch_.path());
        processor.start();
        // Opens the gate before the Processor stops, whatever the test's outcome.
        const std::unique_ptr<GateEnv, void (*)(GateEnv*)> opener(&gate, [](GateEnv* g) { g->open(); });
        CPPUNIT_ASSERT(waitFor([&] {
            return processor.domainState(0) == ZeltrovaServer::kConnected &&
                   processor.lastDocumentStatus(0) == ZeltrovaServer::kDocumentFailed;
        }));
        ZeltrovaServer::WebServer web(processor, users_, qmdisk::Env::Default());
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        settings.processorWaitMs = 200;
        CPPUNIT_ASSERT(web.start(settings));
        const int port = web.port();
        port_ = port;
        const std::string cookie = "sessionId=" + login("/login");
        Response r = request(port, "GET", "/auth/detail?name=slow&docid=5", cookie);
        CPPUNIT_ASSERT(contains(r.body, "<li>Customer = Slow</li>"));
        const std::string form = "name=slow&docid=5&token=" + hiddenField(r.body, "token");

        gate.close();
        // A new arrival gives the next check work, and the gate holds it there.
        world.addDocument("slow", "6", {{"Customer", "Next"}}, {});
        CPPUNIT_ASSERT(gate.waitHeld());
        r = request(port, "GET", "/auth/detail?name=slow&docid=5", cookie);
        CPPUNIT_ASSERT_EQUAL(503, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string(ZeltrovaServer::kProcessorBusy), r.body);
        r = request(port, "POST", "/auth/delete-document", cookie, form);
        CPPUNIT_ASSERT_EQUAL(503, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string(ZeltrovaServer::kProcessorBusy), r.body);
        // The monitoring lines never wait for the Processor.
        CPPUNIT_ASSERT_EQUAL(std::string("1 1 2 1"), request(port, "GET", "/nagios/domain?name=slow").body);
        gate.open();

        // A request given up never runs later: the document is still there once the queue is through.
        CPPUNIT_ASSERT(waitFor([&] { return processor.queuedRequests() == 0; }));
        r = request(port, "GET", "/auth/detail?name=slow&docid=5", cookie);
        CPPUNIT_ASSERT_EQUAL(200, r.status);
        CPPUNIT_ASSERT(contains(r.body, "<li>Customer = Slow</li>"));
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world.path("domains/slow/inbox/5/document.xml")));
        web.stop();
        processor.stop();
    }

    void slowClientsDoNotHoldTheServer() {
        // With the default number of threads, 60 clients that never finish their request leave threads for the
        // others. (Here they all come from one address: without the limit per address, as 60 addresses would meet.)
        {
            ZeltrovaServer::WebServer web(*processor_, users_, qmdisk::Env::Default());
            ZeltrovaServer::WebServer::Settings settings = onAFreePort();
            settings.connectionsPerAddress = 0;
            CPPUNIT_ASSERT(web.start(settings));
            std::vector<std::unique_ptr<SlowClient>> slow;
            for (int i = 0; i < 60; ++i) slow.push_back(std::make_unique<SlowClient>(web.port()));
            CPPUNIT_ASSERT_EQUAL(std::string("1 1"), request(web.port(), "GET", "/nagios").body);
            CPPUNIT_ASSERT_EQUAL(std::string("1 1 2 1"), request(web.port(), "GET", "/nagios/domain?name=alpha").body);
        }
        // With a few threads only, the limit for receiving a request's headers frees them.
        ZeltrovaServer::WebServer web(*processor_, users_, qmdisk::Env::Default());
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        settings.workerThreads = 2;
        settings.headerLimitMs = 200;
        CPPUNIT_ASSERT(web.start(settings));
        std::vector<std::unique_ptr<SlowClient>> slow;
        for (int i = 0; i < 10; ++i) slow.push_back(std::make_unique<SlowClient>(web.port()));
        CPPUNIT_ASSERT_EQUAL(std::string("1 1"), request(web.port(), "GET", "/nagios").body);
    }

    void tricklingBodiesAreCutOff() {
        // Logged in first, on the server of every test, whose limits no busy machine misses.
        const std::string cookie = "Cookie: sessionId=" + login("/login") + "\r\n";
        ZeltrovaServer::WebServer web(*processor_, users_, qmdisk::Env::Default());
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        // They all come from one address: with no limit per address and enough threads that none of them is cut
        // off to make room for the others, each gets an answer of its own.
        settings.connectionsPerAddress = 0;
        settings.workerThreads = 40;
        settings.bodyLimitMs = 300;
        CPPUNIT_ASSERT(web.start(settings));
        port_ = web.port();
        const std::string form = "Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
        // Requests whose bodies come a byte at a time, to every kind of route, with what each must answer: cut off
        // at the deadline, or at once when the body is larger than any form or of no given length.
        const struct {
            std::string start;
            int status;
        } cases[] = {
            {"POST /login HTTP/1.1\r\n" + form + "Content-Length: 60000\r\n\r\nn", 408},
            {"POST /auth/delete-document HTTP/1.1\r\n" + cookie + form + "Content-Length: 60000\r\n\r\nn", 408},
            {"POST /auth/status HTTP/1.1\r\n" + cookie + form + "Content-Length: 60000\r\n\r\nn", 408},
            {"POST /nagios HTTP/1.1\r\n" + form + "Content-Length: 60000\r\n\r\nn", 408},
            {"PUT /hello.txt HTTP/1.1\r\n" + form + "Content-Length: 60000\r\n\r\nn", 408},
            {"POST /login HTTP/1.1\r\n" + form + "Content-Length: 100000\r\n\r\nn", 413},
            {"POST /login HTTP/1.1\r\n" + form + "Transfer-Encoding: chunked\r\n\r\nffff\r\n", 411},
            // Without a session the redirect to the login comes before any body; without a length there is none.
            {"POST /auth/status HTTP/1.1\r\n" + form + "Content-Length: 60000\r\n\r\nn", 302},
            // Refused from their headers alone.
            {"POST /login HTTP/1.1\r\n" + form + "Origin: http://evil.example\r\nContent-Length: 60000\r\n\r\nn", 403},
            {"POST /login HTTP/1.1\r\n" + form + "Content-Length: 60000\r\nContent-Length: 6000\r\n\r\nn", 400},
            {"POST /login HTTP/1.1\r\n" + form + "\r\nn", 200},
        };
        std::vector<std::string> starts;
        for (int round = 0; round < 2; ++round) {
            for (const auto& c : cases) starts.push_back(c.start);
        }
        TricklingClients clients(port_, starts);
        // The monitoring line answers while they trickle.
        CPPUNIT_ASSERT_EQUAL(std::string("1 1"), request(port_, "GET", "/nagios").body);
        const bool all = waitFor([&] { return clients.allCutOff(); });
        clients.stopTrickling();
        for (size_t i = 0; i < starts.size(); ++i) {
            const auto& c = cases[i % std::size(cases)];
            CPPUNIT_ASSERT_MESSAGE(c.start, clients.cutOff(i));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.start, c.status, clients.status(i));
        }
        CPPUNIT_ASSERT(all);
    }

    void connectionsPerAddressAreCapped() {
        ZeltrovaServer::WebServer web(*processor_, users_, qmdisk::Env::Default());
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        settings.connectionsPerAddress = 2;
        settings.headerLimitMs = 120000;
        CPPUNIT_ASSERT(web.start(settings));
        const auto port = static_cast<uint16_t>(web.port());
        const std::string nagios = "GET /nagios HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        auto crowd = std::make_unique<zeltrova_test::Crowd>("127.0.0.2", port, "GET /nagios HTTP/1.1\r\n");
        CPPUNIT_ASSERT_EQUAL(size_t(2), crowd->hold(2));
        CPPUNIT_ASSERT(waitFor([&] { return web.connectionsFrom("127.0.0.2") == 2; }));
        // A third connection from that address is answered at once that it has too many, before it sends anything.
        const zeltrova_test::Exchange refused = zeltrova_test::exchange("127.0.0.2", port, "", 30000);
        CPPUNIT_ASSERT_MESSAGE(refused.received, refused.ended && refused.received.starts_with("HTTP/1.1 503 "));
        CPPUNIT_ASSERT(
            contains(refused.received, "\r\n\r\nToo many connections from your address; try again later.\n"));
        // Another address is served, and so is the address again once its connections have ended.
        CPPUNIT_ASSERT(zeltrova_test::exchange("127.0.0.1", port, nagios, 30000).received.ends_with("1 1"));
        crowd.reset();
        CPPUNIT_ASSERT(waitFor([&] { return web.connectionsFrom("127.0.0.2") == 0; }));
        CPPUNIT_ASSERT(zeltrova_test::exchange("127.0.0.2", port, nagios, 30000).received.ends_with("1 1"));
        // Without a limit an address holds any number.
        settings.connectionsPerAddress = 0;
        ZeltrovaServer::WebServer unlimited(*processor_, users_, qmdisk::Env::Default());
        CPPUNIT_ASSERT(unlimited.start(settings));
        zeltrova_test::Crowd many("127.0.0.2", static_cast<uint16_t>(unlimited.port()), "GET /nagios HTTP/1.1\r\n");
        CPPUNIT_ASSERT_EQUAL(size_t(8), many.hold(8));
        CPPUNIT_ASSERT(waitFor([&] { return unlimited.connectionsFrom("127.0.0.2") == 8; }));
        CPPUNIT_ASSERT_EQUAL(size_t(0), many.closedByServer());
    }

    // A body that stops short of its length is never handed to a handler: a client that sends no more (silent, or
    // with its side shut down) is answered 408 or 400 and cut off; the cut-off login opens no session, the cut-off
    // delete deletes nothing.
    void shortBodiesAreNeverHandled() {
        const std::string cookie = "sessionId=" + login("/login");
        const std::string token = detailFormToken(cookie);
        ZeltrovaServer::WebServer web(*processor_, users_, qmdisk::Env::Default());
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        settings.headerLimitMs = 1000;
        settings.bodyLimitMs = 300;
        CPPUNIT_ASSERT(web.start(settings));
        port_ = web.port();
        const struct {
            std::string path, cookie, form;
        } forms[] = {{"/login", "", "name=admin&pass=secret"},
                     {"/auth/delete-document", cookie, "name=alpha&docid=7&token=" + token}};
        for (const auto& form : forms) {
            for (const bool endSending : {false, true}) {
                const std::string what = form.path + (endSending ? ", then its side shut down" : ", then silent");
                const std::string text =
                    "POST " + form.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + form.cookie +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(form.form.size() + 2) + "\r\n\r\n" + form.form;
                now_ += kPastAnyLoginWait;
                const zeltrova_test::Exchange e =
                    zeltrova_test::exchange("127.0.0.1", static_cast<uint16_t>(port_), text, 60000, endSending);
                CPPUNIT_ASSERT_MESSAGE(what, e.ended);
                CPPUNIT_ASSERT_MESSAGE(what + ": " + e.received, e.received.starts_with("HTTP/1.1 408 ") ||
                                                                     e.received.starts_with("HTTP/1.1 400 "));
                CPPUNIT_ASSERT_MESSAGE(what, !contains(e.received, "sessionId="));
            }
        }
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/inbox/7/document.xml")));
    }

    // A request that changes something (every method but GET and HEAD) whose Origin, or without one its Referer,
    // names another site than the request's own Host is refused; so is one with lengths that disagree.
    void crossSiteFormsAndAmbiguousLengthsAreRefused() {
        const std::string own = "127.0.0.1:" + std::to_string(port_);
        const std::string cookie = "sessionId=" + login("/login");
        const std::string token = detailFormToken(cookie);
        const std::string ownHost = "Host: " + own + "\r\n";
        const std::string form = "name=admin&pass=secret";
        const struct {
            const char* what;
            std::string target, cookie, body, headers;
            int status;
        } cases[] = {
            {"own origin", "/login", "", form, ownHost + "Origin: http://" + own + "\r\n", 302},
            {"own referer", "/login", "", form, ownHost + "Referer: http://" + own + "/login?x=1\r\n", 302},
            {"neither", "/login", "", form, ownHost, 302},
            {"reached by a name", "/login", "", form, "Host: Zeltrova.lan\r\nOrigin: http://zeltrova.LAN\r\n", 302},
            {"another site", "/login", "", form, ownHost + "Origin: http://evil.example\r\n", 403},
            {"opaque origin", "/login", "", form, ownHost + "Origin: null\r\n", 403},
            {"another site's page", "/login", "", form, ownHost + "Referer: http://evil.example/login\r\n", 403},
            {"origin before referer", "/login", "", form,
             ownHost + "Origin: http://evil.example\r\nReferer: http://" + own + "/login\r\n", 403},
            {"another port", "/login", "", form, ownHost + "Origin: http://127.0.0.1:1\r\n", 403},
            {"this name as a prefix", "/login", "", form, ownHost + "Origin: http://" + own + ".evil.example\r\n",
             403},
            {"this server by its address, asked by a name", "/login", "", form,
             "Host: zeltrova.lan\r\nOrigin: http://" + own + "\r\n", 403},
            {"no host", "/login", "", form, "Host:\r\nOrigin: http://" + own + "\r\n", 403},
            {"delete from another site", "/auth/delete-document", cookie, "name=alpha&docid=7&token=" + token,
             ownHost + "Origin: http://evil.example\r\n", 403},
            {"status from another site", "/auth/status", cookie, "x=1", ownHost + "Origin: http://evil.example\r\n",
             403},
            // Reading is never refused.
            {"get from another site", "/nagios", "", "", ownHost + "Origin: http://evil.example\r\n", 200},
        };
        for (const auto& c : cases) {
            now_ += kPastAnyLoginWait;
            const Response r = request(port_, c.body.empty() ? "GET" : "POST", c.target, c.cookie, c.body, c.headers);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.status, r.status);
            if (c.status == 403) {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string(ZeltrovaServer::kOtherSite), r.body);
                CPPUNIT_ASSERT_MESSAGE(c.what, r.header("Set-Cookie").empty());
            }
        }
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/inbox/7/document.xml")));

        const struct {
            const char* lengths;
            const char* answer;
        } lengths[] = {
            {"Content-Length: 22\r\nContent-Length: 5\r\n", "HTTP/1.1 400 "},
            {"Content-Length: 5\r\nContent-Length: 22\r\n", "HTTP/1.1 400 "},
            {"Content-Length: 22, 5\r\n", "HTTP/1.1 400 "},
            {"Content-Length: 22\r\ncontent-length: 22\r\n", "HTTP/1.1 302 "},
        };
        for (const auto& l : lengths) {
            now_ += kPastAnyLoginWait;
            const zeltrova_test::Exchange e = zeltrova_test::exchange(
                "127.0.0.1", static_cast<uint16_t>(port_),
                "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(l.lengths) + "\r\n" + form, 60000);
            CPPUNIT_ASSERT_MESSAGE(l.lengths + e.received, e.ended && e.received.starts_with(l.answer));
        }
    }

    // Every answer forbids being shown in a frame of another page (so that no page can be overlaid to trick a click).
    void everyAnswerForbidsFraming() {
        const std::string cookie = "sessionId=" + login("/login");
        const std::string token = detailFormToken(cookie);
        now_ += kPastAnyLoginWait;
        CPPUNIT_ASSERT_EQUAL(200, request(port_, "POST", "/login", "", "name=admin&pass=wrong").status);
        const struct {
            const char* method;
            std::string target, cookie, body, headers;
            int status;
        } cases[] = {
            {"GET", "/", "", "", "", 200},
            {"GET", "/login", "", "", "", 200},
            {"GET", "/login", cookie, "", "", 302},
            {"POST", "/login", "", "name=admin&pass=secret", "", 429},
            {"GET", "/auth/status", "", "", "", 302},
            {"GET", "/auth/status", cookie, "", "", 200},
            {"GET", "/auth/domain?name=alpha", cookie, "", "", 200},
            {"GET", "/auth/detail?name=alpha&docid=7", cookie, "", "", 200},
            {"POST", "/auth/delete-document", cookie, "name=alpha&docid=99&token=" + token, "", 200},
            {"POST", "/auth/delete-document", cookie, "name=alpha&docid=99&token=x", "", 403},
            {"GET", "/nagios", "", "", "", 200},
            {"GET", "/nagios/domain?name=alpha", "", "", "", 200},
            {"GET", "/favicon.ico", "", "", "", 200},
            {"GET", "/commons.css", "", "", "", 200},
            {"GET", "/hello.txt", "", "", "", 200},
            {"HEAD", "/hello.txt", "", "", "", 200},
            {"GET", "/hello.txt", "", "", "Range: bytes=1-2\r\n", 200},
            {"GET", "/missing.txt", "", "", "", 404},
            {"PUT", "/hello.txt", "", "x=1", "", 405},
            {"POST", "/login", "", "", "Content-Length: 100000\r\n", 413},
            {"POST", "/login", "", "", "Transfer-Encoding: chunked\r\n", 411},
            {"POST", "/login", "", "x=1", "Origin: http://evil.example\r\n", 403},
            {"GET", "/logout", cookie, "", "", 302},
        };
        for (const auto& c : cases) {
            const std::string what = std::string(c.method) + " " + c.target + " " + std::to_string(c.status);
            const Response r = request(port_, c.method, c.target, c.cookie, c.body, c.headers);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.status, r.status);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, std::string("DENY"), r.header("X-Frame-Options"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, std::string("frame-ancestors 'none'"),
                                         r.header("Content-Security-Policy"));
        }
        // So do the answers written before a request is read: an address with too many connections...
        ZeltrovaServer::WebServer web(*processor_, users_, qmdisk::Env::Default());
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        settings.connectionsPerAddress = 1;
        settings.headerLimitMs = 120000;
        CPPUNIT_ASSERT(web.start(settings));
        const auto port = static_cast<uint16_t>(web.port());
        {
            zeltrova_test::Crowd crowd("127.0.0.2", port, "GET /nagios HTTP/1.1\r\n");
            CPPUNIT_ASSERT_EQUAL(size_t(1), crowd.hold(1));
            CPPUNIT_ASSERT(waitFor([&] { return web.connectionsFrom("127.0.0.2") == 1; }));
            const zeltrova_test::Exchange refused =
                zeltrova_test::exchange("127.0.0.2", port, "GET /nagios HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 30000);
            CPPUNIT_ASSERT_MESSAGE(refused.received, refused.received.starts_with("HTTP/1.1 503 "));
            CPPUNIT_ASSERT_MESSAGE(refused.received, forbidsFraming(refused.received));
        }
        // ...and one whose body stopped short.
        const zeltrova_test::Exchange cut = zeltrova_test::exchange(
            "127.0.0.3", port, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nname", 60000, true);
        CPPUNIT_ASSERT_MESSAGE(cut.received, cut.received.starts_with("HTTP/1.1 400 ") ||
                                                 cut.received.starts_with("HTTP/1.1 408 "));
        CPPUNIT_ASSERT_MESSAGE(cut.received, forbidsFraming(cut.received));
    }

    // Where the process cannot look up its connections (no /proc), the server says so once at start, and a
    // connection over the limit of its address is still refused, once its request has come: 503, never handled. The
    // refusals that the log reports are those that happened.
    void perAddressLimitWithoutProc() {
        zeltrova_test::SystemLogCapture log(scratch_.file("log"));
        NoProcEnv env;
        ZeltrovaServer::WebServer web(*processor_, users_, &env);
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        settings.connectionsPerAddress = 2;
        settings.headerLimitMs = 120000;
        settings.bodyLimitMs = 120000;
        CPPUNIT_ASSERT(web.start(settings));
        CPPUNIT_ASSERT_EQUAL(1, log.linesWith("Web server: ", "counted per client address only once their request"));
        const auto port = static_cast<uint16_t>(web.port());
        const std::string nagios = "GET /nagios HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        {
            // Two requests from one address whose bodies have not come hold its places.
            zeltrova_test::Crowd crowd("127.0.0.2", port,
                                       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\nname=");
            CPPUNIT_ASSERT_EQUAL(size_t(2), crowd.hold(2));
            CPPUNIT_ASSERT(waitFor([&] { return web.connectionsFrom("127.0.0.2") == 2; }));
            for (int i = 0; i < 3; ++i) {
                const zeltrova_test::Exchange refused = zeltrova_test::exchange("127.0.0.2", port, nagios, 30000);
                CPPUNIT_ASSERT_MESSAGE(refused.received, refused.ended && refused.received.starts_with("HTTP/1.1 503 "));
                CPPUNIT_ASSERT(contains(refused.received, "Too many connections from your address"));
            }
            CPPUNIT_ASSERT(zeltrova_test::exchange("127.0.0.1", port, nagios, 30000).received.ends_with("1 1"));
        }
        CPPUNIT_ASSERT(waitFor([&] { return web.connectionsFrom("127.0.0.2") == 0; }));
        CPPUNIT_ASSERT(zeltrova_test::exchange("127.0.0.2", port, nagios, 30000).received.ends_with("1 1"));
        CPPUNIT_ASSERT_EQUAL(1, log.linesWith("too many web connections from 127.0.0.2", "refused"));
        CPPUNIT_ASSERT_EQUAL(1, log.linesWith("3 web connections from 127.0.0.2 were refused", ""));
        CPPUNIT_ASSERT_EQUAL(1, log.linesWith("Web server: ", "counted per client address only once their request"));
    }

protected:
    // Settings for a web server of this test on a free loopback port, serving the pages folder.
    ZeltrovaServer::WebServer::Settings onAFreePort() const {
        ZeltrovaServer::WebServer::Settings settings;
        settings.listen = "127.0.0.1:0";
        settings.pagesFolder = scratch_.file("pages");
        return settings;
    }

    // Logs in through path (past any wait that failed logins left); the new session id.
    std::string login(const std::string& path) {
        now_ += kPastAnyLoginWait;
        const Response r = request(port_, "POST", path, "", "name=admin&pass=secret");
        CPPUNIT_ASSERT_EQUAL(302, r.status);
        CPPUNIT_ASSERT_EQUAL(std::string("/auth/status"), r.header("Location"));
        const std::string cookie = r.header("Set-Cookie");
        const std::string prefix = "sessionId=", suffix = "; Path=/; HttpOnly; SameSite=Strict";
        CPPUNIT_ASSERT(cookie.starts_with(prefix) && cookie.ends_with(suffix));
        const std::string id = cookie.substr(prefix.size(), cookie.size() - prefix.size() - suffix.size());
        CPPUNIT_ASSERT(users_.isValidSession(id));
        return id;
    }

    // The form token that the detail page of alpha's document 7 shows to the session of cookie.
    std::string detailFormToken(const std::string& cookie) {
        return hiddenField(request(port_, "GET", "/auth/detail?name=alpha&docid=7", cookie).body, "token");
    }

    std::unique_ptr<TestWorld> world_;
    zeltrova_test::TempDir scratch_;
    std::unique_ptr<Processor> processor_;
    std::atomic<int64_t> now_{0};  // the users' clock, in milliseconds
    ZeltrovaServer::Users users_{qmdisk::Env::Default(), ZeltrovaServer::SessionLimits(),
                                 [this] { return now_.load(); }};
    std::unique_ptr<ZeltrovaServer::WebServer> web_;
    int port_ = 0;
};

CPPUNIT_TEST_SUITE_REGISTRATION(WebServerTest);

// The server under crowds of connections, on the same world (a suite of its own for its time).
class WebServerCrowdTest : public WebServerTest {
    CPPUNIT_TEST_SUITE(WebServerCrowdTest);
    CPPUNIT_TEST(oneAddressDoesNotShutOutOthers);
    CPPUNIT_TEST(freshAddressBesideACrowdOfAddresses);
    CPPUNIT_TEST_SUITE_END();

public:
    // Thousands of connections from one address that send the start of a request and then nothing, opened again as
    // they are closed: another address is still answered.
    void oneAddressDoesNotShutOutOthers() {
        ZeltrovaServer::WebServer web(*processor_, users_, qmdisk::Env::Default());
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        // So long that no connection of the crowd is let go for its silence before the probe has its answer, which
        // may take a minute on a busy machine while the server works through the crowd's connections.
        settings.headerLimitMs = 120000;
        const int probeLimitMs = 100000;
        CPPUNIT_ASSERT(web.start(settings));
        const auto port = static_cast<uint16_t>(web.port());
        zeltrova_test::Crowd crowd("127.0.0.2", port, "GET /nagios HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        const auto many = static_cast<size_t>(2 * settings.workerThreads);
        CPPUNIT_ASSERT(crowd.hold(3000) > many);
        // More of them have connected than the server has threads.
        CPPUNIT_ASSERT(waitFor([&] { return crowd.connectedSoFar() > many; }));
        const zeltrova_test::Exchange probe = zeltrova_test::exchange(
            "127.0.0.1", port, "GET /nagios HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", probeLimitMs);
        CPPUNIT_ASSERT_MESSAGE(probe.received, probe.ended && probe.received.ends_with("\r\n\r\n1 1"));
        // The crowd's address keeps its share of connections open; the rest of the crowd was sent away.
        CPPUNIT_ASSERT_EQUAL(settings.connectionsPerAddress, web.connectionsFrom("127.0.0.2"));
        CPPUNIT_ASSERT(waitFor([&] { return crowd.closedByServer() > 0; }));
    }

    // 64 addresses each hold as many connections as one address may, none of which has sent a whole request: half
    // stop inside their headers, half inside their bodies, and each is opened again as soon as it is closed. A fresh
    // address is still answered, long before any of them has waited out its limit.
    void freshAddressBesideACrowdOfAddresses() {
        ZeltrovaServer::WebServer web(*processor_, users_, qmdisk::Env::Default());
        ZeltrovaServer::WebServer::Settings settings = onAFreePort();
        settings.headerLimitMs = 250000;
        settings.bodyLimitMs = 250000;
        CPPUNIT_ASSERT(web.start(settings));
        const auto port = static_cast<uint16_t>(web.port());
        const size_t share = settings.connectionsPerAddress;
        std::vector<std::unique_ptr<zeltrova_test::Crowd>> crowds;
        for (int i = 0; i < 64; ++i) {
            const std::string prefix =
                i % 2 == 0 ? std::string("GET /nagios HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                           : std::string("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                         "application/x-www-form-urlencoded\r\nContent-Length: 40\r\n\r\nname=adm");
            crowds.push_back(std::make_unique<zeltrova_test::Crowd>("127.0.0." + std::to_string(10 + i), port, prefix));
            CPPUNIT_ASSERT_EQUAL(share, crowds.back()->hold(share));
        }
        // Every address has had its whole share connected.
        CPPUNIT_ASSERT(waitFor(
            [&] {
                for (const auto& crowd : crowds) {
                    if (crowd->connectedSoFar() < share) return false;
                }
                return true;
            },
            120000));
        const zeltrova_test::Exchange probe = zeltrova_test::exchange(
            "127.0.0.1", port, "GET /nagios HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200000);
        CPPUNIT_ASSERT_MESSAGE(probe.received, probe.ended && probe.received.ends_with("\r\n\r\n1 1"));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(WebServerCrowdTest);
