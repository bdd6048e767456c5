// What a QDX2 server holds behind its C interface (LumbrixServer.h): the listening socket and its accept loop, the
// connections, the named contents, the login turns, the page flusher, the log and the server's threads. No socket
// is written under its mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ConnectionsPerAddress.h"
#include "LogSummary.h"
#include "LoginThrottle.h"
#include "LumbrixServer.h"
#include "PageFlusher.h"
#include "Workers.h"
#include "net/Socket.h"

namespace lumbrix::server {
struct ServerConnection;
}

struct LumbrixServer {
    // Threads kept waiting for the next connection (and for the next document to store) once theirs has ended.
    static constexpr size_t kIdleConnectionThreads = 8;

    LumbrixServerConfig config;
    lumbrix::net::Socket listener;
    lumbrix::net::WakePipe wake;   // stops the accept thread
    lumbrix::net::WakePipe ended;  // a connection ended: the accept thread lets it go
    std::atomic<uint32_t> receipts{0};

    // Counts each address's connections that have not logged in yet; before connections, which hold its slots.
    std::unique_ptr<qmbase::ConnectionsPerAddress> loggingIn;
    std::mutex mutex;  // guards connections, contents, stopping, loginTurns and each connection's stage
    std::list<std::shared_ptr<lumbrix::server::ServerConnection>> connections;
    std::map<std::pair<LumbrixContentKind, std::string>, std::string> contents;
    bool stopping = false;
    // Wakes logins that wait for their turn: a check ended (loginTurns counts them), a connection was told to give
    // up, or the server stops.
    std::condition_variable loginWake;
    uint64_t loginTurns = 0;

    lumbrix::server::PageFlusher flusher;  // takes received pages to disk

    std::mutex logMutex;
    // Closes and refusals of connections that had not logged in, per address and in summary, since peers can repeat
    // them without end.
    std::unique_ptr<qmbase::LogSummary> connectionLog;
    std::unique_ptr<qmbase::LoginThrottle> throttle;  // its end logs through the members above

    // Last, so that they go first. The accept loop runs on a thread of its own; each connection has a thread while
    // it lasts, and some wait for the next connection; a document whose end has come is stored on another thread
    // while its connection reads on.
    qmbase::Workers acceptor{1};
    qmbase::Workers connectionThreads{qmbase::Workers::kUnlimited, kIdleConnectionThreads};
    qmbase::Workers storers{qmbase::Workers::kUnlimited, kIdleConnectionThreads};

    // Hands line to the log callback, one line at a time; from any of the server's threads.
    void log(const std::string& line);
    // The named content, if there is one.
    std::optional<std::string> content(LumbrixContentKind kind, const std::string& name);
    // Where pages are spooled: the configured folder, else $TMPDIR, else /tmp.
    std::string spoolFolder() const;
    // A new spool file for a page, its path in path; a spool folder that has gone is made again first when the
    // configuration can. Null with the reason, which names the spool folder.
    std::unique_ptr<qmdisk::WritableFile> newSpoolFile(std::string& path, std::string& reason);

    // Takes connections until wake is woken, each on a thread of its own; the accept thread's work.
    void acceptLoop();
    // Drops the connections that have ended. Called on the accept thread.
    void reapEnded();
    // Makes room for a new connection from newcomer (an address) by closing one that has not logged in: from the
    // address holding the most of those, a silent one first, then one whose LOGIN is part way, then one whose LOGIN
    // waits for its turn (which is answered), the oldest first. A connection whose whole LOGIN has arrived, or is
    // being checked, keeps its slot. False when no connection can make room.
    bool makeRoom(const std::string& newcomer);
    // Sends an object to every connection of its recipient; how many took it.
    int deliver(const LumbrixRoutedObject& object);
    // Wakes the logins waiting for their turn after a check has ended.
    void loginTurnEnded();
};
