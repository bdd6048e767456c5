// The web interface on the embedded HTTP server: login and logout, the status, domain, detail and delete pages,
// the monitoring lines, the icon and the style sheet, and file serving from the pages folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ConnectionsPerAddress.h"
#include "Env.h"

struct mg_context;
struct mg_connection;

namespace ZeltrovaServer {

class Processor;
class Users;

class WebServer {
public:
    struct Settings {
        int port = 7740;
        // Where to listen: empty for every address on port; an address ("127.0.0.1") with port; or
        // "address:port" taken as it stands (port 0 picks a free port).
        std::string listen;
        std::string pagesFolder;  // served for paths without a handler
        int workerThreads = 128;        // requests served at the same time
        int headerLimitMs = 5000;       // time a client has to send a request's headers
        int bodyLimitMs = 5000;         // time a client has to send a request's body, once its headers are in
        unsigned processorWaitMs = 5000;   // how long a page waits for the Processor before it gives up
        // Connections one client address may hold at once (0: no limit); a further one is answered 503 and closed
        // before a thread waits for its request, so that one address cannot take every thread. Whatever this
        // limit, when more than three quarters of the threads hold connections that have not sent a whole request,
        // the oldest of those from the address that holds the most of them is cut off, so that a new client always
        // finds a thread.
        size_t connectionsPerAddress = 16;
    };

    // env: the file steps of serving the pages folder, and the listing of the process's open descriptors through
    // which a connection is found to be refused or cut off before its request.
    WebServer(Processor& processor, Users& users, qmdisk::Env* env)
        : processor_(processor), users_(users), env_(env) {}
    ~WebServer() { stop(); }
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts serving; false when the server cannot start (its reasons go to the system log).
    bool start(const Settings& settings);
    void stop();
    bool isRunning() const { return context_ != nullptr; }
    // The port that the server listens on; 0 when it does not run.
    int port() const;
    // The connections that address holds now.
    size_t connectionsFrom(std::string_view address) const;

private:
    friend struct WebHandlers;
    // Takes what the handlers need of the settings: the pages folder resolved, the limits, the count per address.
    void keepSettings(const Settings& settings);
    // What a worker keeps about the connection it serves.
    struct Connection {
        enum class Phase {
            kOpen,   // its request has not come whole (headers, then body)
            kWhole,  // its request is in, or is being answered without its body
            kEnded,  // refused or cut off: nothing of it is handled
        };
        // The fields but body are shared with other workers, under connectionsMutex_.
        qmbase::ConnectionsPerAddress::Slot slot;  // empty when the connection was refused, or is not counted yet
        std::string address;                       // the peer's, once known
        uint16_t peerPort = 0, serverPort = 0;
        uint64_t order = 0;  // admission order, to find the oldest
        Phase phase = Phase::kOpen;
        const std::string* body = nullptr;  // the body of the request being handled
    };
    // The state of the worker's connection object (one per worker, used for one connection after another).
    Connection& connectionOf(const mg_connection* conn);
    // Under connectionsMutex_: when too many connections have not sent a whole request, cuts off the oldest of them
    // from the address that holds the most.
    void makeRoom();
    // Sends farewell to the connection and ends it, when it can be found. Under connectionsMutex_, or on the worker
    // that serves the connection.
    void end(const Connection& connection, std::string_view farewell) const;

    Processor& processor_;
    Users& users_;
    qmdisk::Env* env_;
    mg_context* context_ = nullptr;
    std::string wakeHost_;
    std::string pagesRoot_;  // the pages folder, resolved; empty when there is none
    unsigned processorWaitMs_ = 0;
    int bodyLimitMs_ = 0;
    size_t openLimit_ = 0;  // connections that may be open (not sent a whole request) before room is made
    std::unique_ptr<qmbase::ConnectionsPerAddress> perAddress_;
    // Whether a new connection is placed before its first request: its peer shown then by the embedded server (see
    // WebServer.cpp), and its socket found to end it. Otherwise connections are counted once their request has come.
    std::atomic<bool> placedEarly_{false};
    std::mutex connectionsMutex_;
    std::map<const mg_connection*, std::unique_ptr<Connection>> connections_;
    uint64_t admitted_ = 0;  // under connectionsMutex_
};

}  // namespace ZeltrovaServer
