// bench_server: how fast ZeltrovaServer works off a backlog of received documents, against copying and moving the
// same folders, and how fast its pages answer while it works, measured in the same run.
//
// Worlds of 1,000 and 10,000 pending documents of one small page each are generated for the simulated capture
// application: plain pages, and package pages (which the server backs up before it opens them). The release
// ZeltrovaServer (from the folder that ZELTROVA_BIN names, domain checks every 50 ms) is timed from its start until
// every document has left the inbox; the outbox must then hold them all. The baseline copies each document folder
// with an fsync of every file (as a backup does) and moves the folder into the outbox, as a script doing the
// server's steps would. Each is run twice and counts with its best round. The growth is the time per document
// for 10,000 documents over that for 1,000 (1 is linear).
//
// Then, with the 10,000 package documents pending again, clients ask in turn for the domain page, the domain's
// monitoring line and a static page (the style sheet, the baseline), each request on a new connection, for as
// long as the server works: 1 client while it works off the first half of the backlog, 16 clients while it works
// off the rest. The median and the 99th percentile of each page are printed.
#include <ne_request.h>
#include <ne_session.h>
#include <ne_socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "Env.h"
#include "Process.h"
#include "qmdisk.h"

namespace {

using bench::Clock;
using bench::die;
using bench::secondsSince;
using bench::settleDisk;

constexpr int kSmall = 1000;
constexpr int kLarge = 10000;
constexpr size_t kPageBytes = 2048;
constexpr const char* kCheckMs = "50";
constexpr const char* kPassword = "bench-secret-7";
constexpr int kRounds = 2;
// A run that takes longer than this has failed.
constexpr int kRunLimitSeconds = 900;

qmdisk::Env* env() { return qmdisk::Env::Default(); }

struct Kind {
    const char* name;
    const char* file;
    const char* type;
};
constexpr Kind kPlain{"plain", "scan.pdf", "application/pdf"};
constexpr Kind kPackage{"package", "form.zpk", "Zeltrova.Package"};

std::string inboxOf(const std::string& world) { return world + "/domains/alpha/inbox"; }
std::string outboxOf(const std::string& world) { return world + "/domains/alpha/outbox"; }

size_t entries(const std::string& folder) {
    std::vector<std::string> names;
    return env()->getChildren(folder, names) ? names.size() : 0;
}

void makeWorld(const std::string& world, int count, const Kind& kind) {
    if (!qmdisk::createDirectories(env(), inboxOf(world))) die("cannot create " + inboxOf(world));
    if (!qmdisk::writeStringToFile(env(), "<Domain user=\"scan\" password=\"" + std::string(kPassword) + "\"/>\n",
                                   world + "/domains/alpha/domain.xml")) {
        die("cannot write domain.xml");
    }
    std::string page(kPageBytes, 'x');
    for (int id = 1; id <= count; ++id) {
        const std::string folder = inboxOf(world) + "/" + std::to_string(id);
        if (!env()->createDir(folder)) die("cannot create " + folder);
        std::snprintf(page.data(), page.size(), "page of document %d", id);
        const std::string xml = "<?xml version=\"1.0\"?>\n<Document><Attributes>"
                                "<Attribute name=\"Document.type\" value=\"invoice\"/>"
                                "<Attribute name=\"Number\" value=\"" + std::to_string(id) + "\"/></Attributes><Files>"
                                "<File name=\"" + kind.file + "\" mimeType=\"" + kind.type + "\" pageNumber=\"1\"/>"
                                "</Files></Document>\n";
        if (!qmdisk::writeStringToFile(env(), page, folder + "/" + kind.file) ||
            !qmdisk::writeStringToFile(env(), xml, folder + "/document.xml")) {
            die("cannot write document " + std::to_string(id));
        }
    }
}

// Moves every document of the outbox back into the inbox and drops the backups: the same world again.
void restoreWorld(const std::string& world, const std::string& backup) {
    std::vector<std::string> names;
    if (env()->getChildren(outboxOf(world), names)) {
        for (const std::string& name : names) {
            if (!env()->renameFile(outboxOf(world) + "/" + name, inboxOf(world) + "/" + name)) {
                die("cannot move " + name + " back");
            }
        }
    }
    qmdisk::deleteDirectory(env(), backup);
}

// The baseline: each document folder copied with an fsync of every file, then moved into the outbox.
double copyBaseline(const std::string& world, const std::string& backup, int count) {
    std::vector<std::string> names;
    if (!env()->getChildren(inboxOf(world), names) || names.size() != static_cast<size_t>(count)) {
        die("the world does not hold " + std::to_string(count) + " documents");
    }
    if (!qmdisk::createDirectories(env(), backup) || !qmdisk::createDirectories(env(), outboxOf(world))) {
        die("cannot prepare the copy");
    }
    const Clock::time_point start = Clock::now();
    std::vector<std::string> files;
    for (const std::string& name : names) {
        const std::string from = inboxOf(world) + "/" + name, to = backup + "/" + name;
        if (!env()->createDir(to) || !env()->getChildren(from, files)) die("cannot copy " + from);
        for (const std::string& file : files) {
            if (!qmdisk::copyFile(env(), from + "/" + file, to + "/" + file)) die("cannot copy " + file);
        }
        if (!env()->renameFile(from, outboxOf(world) + "/" + name)) die("cannot move " + from);
    }
    const double seconds = secondsSince(start);
    restoreWorld(world, backup);
    return seconds;
}

// One HTTP client on its own session (neon sessions are not shared between threads).
class Http {
public:
    explicit Http(int port) : session_(ne_session_create("http", "127.0.0.1", port)) {
        ne_set_connect_timeout(session_, 10);
        ne_set_read_timeout(session_, 60);
    }
    ~Http() { ne_session_destroy(session_); }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // The status code, or -1 when the exchange failed. body and setCookie receive what came when given.
    int request(const char* method, const std::string& path, const std::string& session, const std::string& form,
                std::string* body = nullptr, std::string* setCookie = nullptr) {
        ne_request* request = ne_request_create(session_, method, path.c_str());
        if (!session.empty()) ne_add_request_header(request, "Cookie", ("sessionId=" + session).c_str());
        if (!form.empty()) {
            ne_set_request_flag(request, NE_REQFLAG_IDEMPOTENT, 0);
            ne_add_request_header(request, "Content-Type", "application/x-www-form-urlencoded");
            ne_set_request_body_buffer(request, form.data(), form.size());
        }
        int code = -1, rc = NE_OK;
        std::string text;
        do {
            text.clear();
            rc = ne_begin_request(request);
            if (rc != NE_OK) break;
            char buffer[8192];
            ssize_t n = 0;
            while ((n = ne_read_response_block(request, buffer, sizeof buffer)) > 0) text.append(buffer, n);
            rc = n < 0 ? NE_ERROR : ne_end_request(request);
        } while (rc == NE_RETRY);
        if (rc == NE_OK) {
            code = ne_get_status(request)->code;
            if (body) *body = text;
            if (const char* cookie = ne_get_response_header(request, "Set-Cookie"); cookie && setCookie) {
                *setCookie = cookie;
            }
        }
        ne_request_destroy(request);
        return code;
    }

private:
    ne_session* session_;
};

// ZeltrovaServer on a world, on a port of its own choosing; stopped with SIGTERM when this ends.
class Server {
public:
    Server(const std::string& bin, const std::string& work, const std::string& world, const std::string& backup)
        : logs_(work + "/logs") {
        qmdisk::deleteDirectory(env(), logs_);
        const std::string config = work + "/ZeltrovaServer.xml";
        // All the clients come from one address, which without connectionsPerAddress="0" would hold at most 16
        // connections: a client's next connection may come before the server has let its previous one go.
        const std::string xml = "<?xml version=\"1.0\"?>\n<ZeltrovaServer logDirectory=\"" + logs_ +
                                "\" connectionsPerAddress=\"0\" backupDocuments=\"" + backup +
                                "\"><Domains><Domain name=\"alpha\" user=\"scan\" "
                                "password=\"" +
                                kPassword + "\"/></Domains><Users><User name=\"bench\" password=\"" + kPassword +
                                "\"/></Users></ZeltrovaServer>\n";
        if (!qmdisk::writeStringToFile(env(), xml, config, 0600)) die("cannot write " + config);
        setEnvironment(server_, work, world);
        server_.redirectStdout(work + "/server.out");
        server_.redirectStderr(work + "/server.err");
        ZeltrovaException ex;
        if (!server_.start({bin + "/ZeltrovaServer", "-CONFIG", config}, ex)) die("cannot start the server");
        for (int i = 0; i < 1000 && port_ == 0; ++i) {
            std::vector<std::string> names;
            env()->getChildren(logs_, names);
            for (const std::string& name : names) {
                if (name.rfind("system-", 0) != 0) continue;
                std::string text;
                qmdisk::readFileToString(env(), logs_ + "/" + name, text);
                const std::string marker = "listening on port ";
                const size_t at = text.find(marker);
                if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + marker.size());
            }
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (port_ == 0) die("the server did not report its port, see " + work + "/server.err");
    }
    ~Server() {
        server_.signal(SIGTERM);
        if (server_.wait(60000) != qmbase::Process::WaitResult::Exited) server_.terminate(1);
    }

    // Both programs need the same registry store, world and settings.
    static void setEnvironment(qmbase::Process& process, const std::string& work, const std::string& world) {
        process.setEnv("ZELTROVA_REGISTRY_MACHINE", work + "/registry");
        process.setEnv("ZELTROVA_CAPTURE_ROOT", world);
        process.setEnv("ZELTROVA_SERVER_LISTEN", "127.0.0.1:0");
        process.setEnv("ZELTROVA_SERVER_CHECK_MS", kCheckMs);
    }

    int port() const { return port_; }

    // The pending count of the domain's monitoring line ("app domain code pending"); -1 when it cannot be read.
    int pending(Http& http) const {
        std::string line;
        if (http.request("GET", "/nagios/domain?name=alpha", "", "", &line) != 200) return -1;
        const size_t blank = line.rfind(' ');
        return blank == std::string::npos ? -1 : std::atoi(line.c_str() + blank + 1);
    }

private:
    std::string logs_;
    int port_ = 0;
    qmbase::Process server_;
};

void registerServer(const std::string& bin, const std::string& work) {
    qmbase::Process reg;
    Server::setEnvironment(reg, work, work);
    reg.redirectStdout(work + "/register.out");
    reg.redirectStderr(work + "/register.err");
    ZeltrovaException ex;
    if (!reg.start({bin + "/ZeltrovaServer", "-RegServer"}, ex) ||
        reg.wait(60000) != qmbase::Process::WaitResult::Exited || reg.exitCode() != 0) {
        die("cannot register the server, see " + work + "/register.err");
    }
}

// The server's whole run over the world until the inbox is empty; the seconds it took.
double serverRun(const std::string& bin, const std::string& work, const std::string& world, const std::string& backup,
                 int count, const Kind& kind) {
    const Clock::time_point start = Clock::now();
    double seconds = 0;
    {
        Server server(bin, work, world, backup);
        Http http(server.port());
        // The line shows the count of the domain's last look; the inbox itself decides.
        while (!(server.pending(http) == 0 && entries(inboxOf(world)) == 0)) {
            if (secondsSince(start) > kRunLimitSeconds) die("the server did not finish, see " + work + "/logs");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        seconds = secondsSince(start);
    }
    if (entries(outboxOf(world)) != static_cast<size_t>(count)) die("the outbox does not hold every document");
    if (std::string_view(kind.name) == kPackage.name && entries(backup + "/alpha") != static_cast<size_t>(count)) {
        std::printf("  (backups made: %zu of %d)\n", entries(backup + "/alpha"), count);
    }
    return seconds;
}

struct Summary {
    double median = 0, p99 = 0;
};

Summary summarize(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    Summary s;
    if (ms.empty()) return s;
    s.median = ms[ms.size() / 2];
    s.p99 = ms[static_cast<size_t>(std::ceil(0.99 * static_cast<double>(ms.size()))) - 1];
    return s;
}

constexpr int kPages = 3;
constexpr const char* kPageNames[kPages] = {"static page /commons.css", "domain page", "/nagios/domain"};
const char* const kPagePaths[kPages] = {"/commons.css", "/auth/domain?name=alpha", "/nagios/domain?name=alpha"};

// clients threads, each asking for every page in turn, each request on a new connection, until done() answers
// true (asked every 100 ms); the latencies in milliseconds by page.
std::vector<std::vector<double>> latencies(int port, const std::string& session, int clients,
                                           const std::function<bool()>& done) {
    std::vector<std::vector<std::vector<double>>> perClient(clients, std::vector<std::vector<double>>(kPages));
    std::atomic<bool> stop{false}, failed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Http http(port);
            while (!stop && !failed) {
                for (int p = 0; p < kPages; ++p) {
                    const Clock::time_point start = Clock::now();
                    const int code = http.request("GET", kPagePaths[p], p == 1 ? session : "", "");
                    perClient[c][p].push_back(secondsSince(start) * 1000.0);
                    if (code != 200) failed = true;
                }
            }
        });
    }
    const Clock::time_point start = Clock::now();
    while (!failed && !done() && secondsSince(start) < kRunLimitSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    if (failed) die("a page did not answer 200");
    if (secondsSince(start) >= kRunLimitSeconds) die("the server did not work off its backlog");
    std::vector<std::vector<double>> byPage(kPages);
    for (const auto& client : perClient) {
        for (int p = 0; p < kPages; ++p) byPage[p].insert(byPage[p].end(), client[p].begin(), client[p].end());
    }
    return byPage;
}

// The pages' latency while the server works off the world's backlog: 1 client while it works off the first half,
// 16 clients while it works off the rest.
void latencyRun(const std::string& bin, const std::string& work, const std::string& world, const std::string& backup) {
    Server server(bin, work, world, backup);
    Http http(server.port());
    std::string cookie;
    const std::string form = "name=bench&pass=" + std::string(kPassword);
    if (http.request("POST", "/login", "", form, nullptr, &cookie) != 302) die("cannot log in");
    const size_t at = cookie.find("sessionId=");
    const std::string session = at == std::string::npos ? "" : cookie.substr(at + 10, cookie.find(';', at) - at - 10);
    if (session.empty()) die("no session cookie");
    const size_t backlog = entries(inboxOf(world));
    const struct {
        int clients;
        size_t left;  // the phase ends when no more documents than this are left
    } phases[] = {{1, backlog / 2}, {16, 0}};
    for (const auto& phase : phases) {
        const size_t before = entries(inboxOf(world));
        const Clock::time_point start = Clock::now();
        const auto byPage =
            latencies(server.port(), session, phase.clients, [&] { return entries(inboxOf(world)) <= phase.left; });
        const double seconds = secondsSince(start);
        Summary s[kPages];
        for (int p = 0; p < kPages; ++p) s[p] = summarize(byPage[p]);
        std::printf("%2d client%s while the server worked off %zu of the %zu documents (%.1f s), %zu requests per "
                    "page:\n",
                    phase.clients, phase.clients == 1 ? "" : "s", before - entries(inboxOf(world)), backlog, seconds,
                    byPage[0].size());
        for (int p = 0; p < kPages; ++p) {
            std::printf("  %-26s median %7.3f ms   p99 %7.3f ms\n", kPageNames[p], s[p].median, s[p].p99);
        }
        // The pages read the Processor's figures without waiting for it: no slower than a file from the disk.
        for (int p = 1; p < kPages; ++p) {
            bench::reportRatio(std::string("  ") + kPageNames[p] + " p99 over the static page's", s[p].p99 / s[0].p99,
                               3.0, bench::Better::Lower);
        }
    }
}

}  // namespace

int main() {
    const char* binEnv = std::getenv("ZELTROVA_BIN");
    if (!binEnv) die("set ZELTROVA_BIN to the folder that holds ZeltrovaServer");
    const std::string bin = binEnv;
    // The server's console must not take the terminal.
    if (!std::freopen("/dev/null", "r", stdin)) die("cannot read /dev/null");
    if (ne_sock_init() != 0) die("cannot start the HTTP client");
    char cwd[4096];
    const std::string work = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/server-bench";
    if (!qmdisk::deleteDirectory(env(), work) || !qmdisk::createDirectories(env(), work)) die("cannot prepare " + work);
    registerServer(bin, work);

    // The server only moves a plain document, which is less than the copy does; a package document it also backs
    // up, with a sync of every file, which is the copy's work, but it makes the next documents' backups durable
    // while it processes one: 0.6 of the copy's speed is the aim.
    for (const auto& [kind, target] : {std::pair{kPlain, 1.0}, std::pair{kPackage, 0.6}}) {
        double serverSeconds[2] = {0, 0}, copySeconds[2] = {0, 0};
        int index = 0;
        for (const int count : {kSmall, kLarge}) {
            const std::string world = work + "/world-" + kind.name + "-" + std::to_string(count);
            const std::string backup = work + "/backup";
            makeWorld(world, count, kind);
            // The disk's speed drifts, so each side counts with its best round.
            double seconds = 0;
            for (int round = 0; round < kRounds; ++round) {
                if (round > 0) restoreWorld(world, backup);
                settleDisk();
                const double copy = copyBaseline(world, backup, count);
                settleDisk();
                const double server = serverRun(bin, work, world, backup, count, kind);
                copySeconds[index] = round == 0 ? copy : std::min(copySeconds[index], copy);
                seconds = round == 0 ? server : std::min(seconds, server);
            }
            serverSeconds[index] = seconds;
            std::printf("%-7s %5d documents: server %7.1f documents/s (%6.2f s); copy with fsync and move %7.1f "
                        "documents/s\n",
                        kind.name, count, count / seconds, seconds, count / copySeconds[index]);
            bench::reportRatio(std::string(kind.name) + " " + std::to_string(count) +
                                   " documents, server's speed over the copy's",
                               copySeconds[index] / seconds, target);
            ++index;
            if (std::string_view(kind.name) == kPackage.name && count == kLarge) {
                restoreWorld(world, backup);
                settleDisk();
                std::printf("page latency while the server works off %d package documents:\n", count);
                latencyRun(bin, work, world, backup);
            }
            qmdisk::deleteDirectory(env(), world);
            qmdisk::deleteDirectory(env(), backup);
        }
        // Each document is handled on its own: ten times the documents should take ten times the time.
        const double scale = static_cast<double>(kLarge) / kSmall;
        const double growth = serverSeconds[1] / serverSeconds[0] / scale;
        const double copyGrowth = copySeconds[1] / copySeconds[0] / scale;
        bench::reportRatio(std::string(kind.name) + " growth, time per document at " + std::to_string(kLarge) +
                               " over at " + std::to_string(kSmall),
                           growth, 1.3, bench::Better::Lower);
        if (growth > 1.0) {
            std::printf("  past linear: each document took %.2f times as long; the copy's time per document grew "
                        "%.2f times on the same disk\n",
                        growth, copyGrowth);
        }
        std::fflush(stdout);
    }
    qmdisk::deleteDirectory(env(), work);
    return 0;
}
