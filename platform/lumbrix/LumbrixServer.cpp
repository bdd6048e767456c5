// The QDX2 server's C interface over LumbrixServer (LumbrixServerImpl.h). The server goes in order: the accept
// thread first, then every connection, each of which stores and answers the document whose end had come.
#include "LumbrixServer.h"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "LogText.h"
#include "LumbrixServerImpl.h"
#include "Protocol.h"
#include "Qdx2Messages.h"
#include "ServerConnection.h"
#include "net/Frame.h"

using lumbrix::logText;
using lumbrix::server::ServerConnection;
namespace proto = lumbrix::proto;

// Builds the server in a unique_ptr, so an early return frees whatever was made so far. The accept
// thread starts last because acceptLoop uses the throttle, the connection log, the per-address
// limit and the listener without checking that they exist. Clients may therefore be served before
// this call returns.
int32_t lumbrixServerCreate(const LumbrixServerConfig& config, LumbrixServer** server) {
    if (!server || !config.env) return LUMBRIX_E_ARGUMENT;
    *server = nullptr;
    auto s = std::make_unique<LumbrixServer>();
    s->config = config;
    // Its refusals are logged with the other closes and refusals of connections, in summary.
    s->loggingIn = std::make_unique<qmbase::ConnectionsPerAddress>(config.loginsPerAddress,
                                                                   "connections that have not logged in");
    // The raw pointer stays valid after release(), which gives up ownership without moving the
    // server.
    s->connectionLog = std::make_unique<qmbase::LogSummary>(
        config.loginLimits.logIntervalMs, config.loginLimits.maxEntries, qmbase::LogSummary::countsOf("connections"),
        [raw = s.get()](const std::string& line) { raw->log(line); });
    s->throttle = std::make_unique<qmbase::LoginThrottle>(config.loginLimits, qmbase::LoginThrottle::Clock(),
                                                          [raw = s.get()](const std::string& line) { raw->log(line); });
    // The accept loop waits on both of these along with the listener; without a working wake,
    // lumbrixServerDelete could not stop it.
    if (!s->wake.valid() || !s->ended.valid()) return LUMBRIX_E_LISTEN;
    std::string error;
    s->listener = lumbrix::net::Socket::listenOn(config.address, config.port, error);
    if (!s->listener.valid()) {
        s->log(error);
        return LUMBRIX_E_LISTEN;
    }
    if (std::string reason; !s->acceptor.start([raw = s.get()] { raw->acceptLoop(); }, reason)) {
        s->log("cannot start the accept thread: " + reason);
        return LUMBRIX_E_LISTEN;
    }
    *server = s.release();
    return LUMBRIX_OK;
}

// The accept thread is joined first, so no connection can be added once the list is taken, and the
// listener is closed only when nobody waits on it.
int32_t lumbrixServerDelete(LumbrixServer* server) {
    if (!server) return LUMBRIX_E_ARGUMENT;
    server->wake.wake();
    server->acceptor.wait();
    server->listener.close();
    std::list<std::shared_ptr<ServerConnection>> ending;
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        server->stopping = true;
        // Shut down rather than closed: this ends blocking reads and writes while the connection's
        // thread still uses the socket.
        for (const auto& c : server->connections) c->socket.shutdown();
        ending.swap(server->connections);
    }
    server->loginWake.notify_all();
    // Waited for without the lock: a connection thread may still need it on its way out.
    server->connectionThreads.wait();
    // The connections were made with a reference to the server, so this list lets go of them
    // before the server is deleted.
    ending.clear();
    delete server;
    return LUMBRIX_OK;
}

// With a configured port of 0 this is the port the system picked.
uint16_t lumbrixServerGetPort(const LumbrixServer* server) { return server ? server->listener.localPort() : 0; }

// A finished connection still counts until reapEnded takes it off the list.
size_t lumbrixServerConnectionCount(LumbrixServer* server) {
    if (!server) return 0;
    std::lock_guard<std::mutex> lock(server->mutex);
    return server->connections.size();
}

size_t lumbrixServerWaitingLogins(LumbrixServer* server) {
    if (!server) return 0;
    std::lock_guard<std::mutex> lock(server->mutex);
    return static_cast<size_t>(std::count_if(server->connections.begin(), server->connections.end(), [](const auto& c) {
        return !c->finished && c->stage == ServerConnection::Stage::kWaiting;
    }));
}

int32_t lumbrixServerAddContent(LumbrixServer* server, LumbrixContentKind kind, const char* name, const void* data,
                                uint32_t size) {
    // Null data is accepted only with size 0, which stores an empty content. A size of exactly
    // kMaxContent still passes.
    if (!server || !name || (!data && size) || size > lumbrix::net::kMaxContent) return LUMBRIX_E_ARGUMENT;
    std::lock_guard<std::mutex> lock(server->mutex);
    // Kind and name together form the key, so a Config and a File may share a name.
    // LumbrixServer::content hands out copies, so replacing an entry does not disturb a request
    // already being answered.
    server->contents[{kind, name}] = std::string(static_cast<const char*>(data), size);
    return LUMBRIX_OK;
}

int32_t lumbrixServerDisconnectUser(LumbrixServer* server, const char* user) {
    if (!server || !user) return 0;
    // The matches are collected under the lock but written to after it, since a write to a slow
    // client may block and would hold up the other users of the mutex. The shared pointers keep
    // the connections alive meanwhile. A login that completes after the list is taken is not
    // ended.
    std::vector<std::shared_ptr<ServerConnection>> ending;
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        for (const auto& c : server->connections) {
            if (c->loggedIn && !c->finished && c->user == user) ending.push_back(c);
        }
    }
    for (const auto& c : ending) {
        // The notice goes out before the shutdown, after which nothing more could be sent. Its
        // result is not looked at, so a connection counts as ended even when the notice could not
        // be written.
        c->write(lumbrix::proto::kDisconnect, proto::encode(proto::Disconnect{0, "disconnected by the server"}));
        c->socket.shutdown();
    }
    const auto ended = static_cast<int32_t>(ending.size());
    if (ended) server->log("disconnected user \"" + logText(user) + "\" (" + std::to_string(ended) + " connections)");
    return ended;
}
