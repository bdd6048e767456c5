// The accept loop lets ended connections go and makes room for new ones; a connection whose thread cannot start
// is closed and the server goes on.
#include "LumbrixServerImpl.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "Protocol.h"
#include "Qdx2Messages.h"
#include "ServerConnection.h"
#include "ZeltrovaException.h"
#include "net/Frame.h"

using lumbrix::net::FrameBuilder;
using lumbrix::server::Clock;
using lumbrix::server::ServerConnection;
namespace proto = lumbrix::proto;

void LumbrixServer::log(const std::string& line) {
    if (!config.log) return;
    std::lock_guard<std::mutex> lock(logMutex);
    config.log(line);
}

std::optional<std::string> LumbrixServer::content(LumbrixContentKind kind, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = contents.find({kind, name});
    return it == contents.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string LumbrixServer::spoolFolder() const {
    if (!config.spoolFolder.empty()) return config.spoolFolder;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::unique_ptr<qmdisk::WritableFile> LumbrixServer::newSpoolFile(std::string& path, std::string& reason) {
    const std::string folder = spoolFolder();
    auto file = config.env->newTempFile(folder, "lumbrix-page-", ".part", path);
    if (!file && errno == ENOENT && config.restoreSpool) {
        if (!config.restoreSpool(reason)) return nullptr;
        file = config.env->newTempFile(folder, "lumbrix-page-", ".part", path);
    }
    if (!file) reason = qmbase::failedStep("cannot create a file in the spool folder", folder);
    return file;
}

void LumbrixServer::loginTurnEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    ++loginTurns;
    loginWake.notify_all();
}

void LumbrixServer::reapEnded() {
    ended.drain();
    std::list<std::shared_ptr<ServerConnection>> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if ((*it)->finished) done.splice(done.end(), connections, it);
            it = next;
        }
    }
}

bool LumbrixServer::makeRoom(const std::string& newcomer) {
    using Stage = ServerConnection::Stage;
    using Arrival = ServerConnection::Arrival;
    std::shared_ptr<ServerConnection> leaving;
    bool told = false;  // its whole LOGIN waited for its turn: it is answered
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Per address, its connections that have not logged in, the newcomer among them.
        std::map<std::string, size_t> notLoggedIn{{newcomer, 1}};
        size_t live = 0;
        for (const auto& c : connections) {
            if (c->finished || c->evicted) continue;
            ++live;
            if (c->stage != Stage::kLoggedIn) ++notLoggedIn[c->address];
        }
        if (live < config.maxConnections) return true;
        // The one to leave ranks first by its address's count (more first), then by how much of its LOGIN came
        // (less first), then by its age (older first).
        std::tuple<size_t, int, Clock::time_point> first;
        for (const auto& c : connections) {
            if (c->finished || c->evicted) continue;
            int came = 2;  // a whole LOGIN waiting for its turn
            if (c->stage == Stage::kReading) {
                const Arrival arrived = c->arrival();
                if (arrived == Arrival::kWhole) continue;
                came = arrived == Arrival::kNothing ? 0 : 1;
            } else if (c->stage != Stage::kWaiting) {
                continue;
            }
            const std::tuple<size_t, int, Clock::time_point> rank(SIZE_MAX - notLoggedIn[c->address], came,
                                                                  c->accepted);
            if (!leaving || rank < first) {
                leaving = c;
                first = rank;
            }
        }
        if (!leaving) return false;
        leaving->evicted = true;
        // A whole LOGIN is answered: it stops waiting and is refused.
        told = leaving->stage == Stage::kWaiting;
        if (told) loginWake.notify_all();
    }
    if (told) {
        connectionLog->add(leaving->address, "told to try again later to make room",
                           "too many connections: told " + leaving->peer +
                               ", whose login waited for its turn, to try again later");
    } else {
        connectionLog->add(leaving->address, "closed to make room",
                           "too many connections: closed " + leaving->peer + ", which had not logged in");
        leaving->socket.shutdown();
    }
    return true;
}

void LumbrixServer::acceptLoop() {
    for (;;) {
        const int ready = listener.waitReadableOrWake(wake, &ended);
        if (ready == 2) {
            reapEnded();
            continue;
        }
        if (ready != 1) return;
        lumbrix::net::Socket socket = listener.accept();
        if (!socket.valid()) continue;
        reapEnded();
        throttle->flushLog();
        connectionLog->flush();
        // An address with too many connections still logging in is refused before it takes a slot or makes room.
        std::string address = socket.peerAddress();
        qmbase::ConnectionsPerAddress::Slot slot = loggingIn->admit(address);
        if (!slot.held()) {
            connectionLog->add(address, "refused over the limit per address",
                               "too many connections that have not logged in from " + address + " (at most " +
                                   std::to_string(loggingIn->limit()) +
                                   " at once): further ones are refused until some end");
            continue;
        }
        if (!makeRoom(address)) {
            connectionLog->add(address, "refused with every connection taken",
                               "too many connections; refused " + socket.peerName());
            continue;
        }
        // A client that stops reading must not hold up the thread that writes to it for long.
        socket.setSendTimeout(config.sendTimeoutSeconds * 1000);
        auto connection =
            std::make_shared<ServerConnection>(*this, std::move(socket), std::move(address), std::move(slot));
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(connection);
            if (connectionThreads.start([connection] { connection->run(); }, reason)) continue;
            connections.pop_back();
        }
        // The server goes on; this connection closes when it goes, at the end of this turn.
        log("cannot start a thread for the connection from " + connection->peer + ": " + reason + "; closed it");
    }
}

int LumbrixServer::deliver(const LumbrixRoutedObject& object) {
    const FrameBuilder b = proto::encode(proto::Object{object});
    std::vector<std::shared_ptr<ServerConnection>> recipients;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& c : connections) {
            if (c->loggedIn && !c->finished && c->user == object.recipient) recipients.push_back(c);
        }
    }
    int delivered = 0;
    for (const auto& c : recipients) delivered += c->write(lumbrix::proto::kObject, b) ? 1 : 0;
    return delivered;
}
