// The HTTP side of an export: one neon session with a scan web service, the two kinds of exchange
// (docs/scan-web-service.md), a time limit on every wait for the service, sending as well as receiving, and a
// cancel that ends a request in flight. Sends and the cancel reach the session's own socket only when it can be
// told apart from the process's other sockets; when it cannot, the log says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DovrastSend.h"
#include "Logs.h"
#include "ScanWSServiceConfig.h"
#include "ZeltrovaException.h"
#include "ZeltrovaSockets.h"

struct ne_session_s;

class ScanWSConnection {
public:
    // sockets: where the session's socket is looked for; log: where it says when it cannot tell its socket apart
    // (null: the system log).
    ScanWSConnection(const ScanWSServiceConfig& config, std::chrono::seconds timeLimit,
                     ZeltrovaSockets::Table* sockets = ZeltrovaSockets::Table::Default(),
                     qmutils::LogFormater* log = nullptr);
    ~ScanWSConnection();
    ScanWSConnection(const ScanWSConnection&) = delete;
    ScanWSConnection& operator=(const ScanWSConnection&) = delete;

    // Makes the session; false with "Failed to initialize Neon" in ex.
    bool open(ZeltrovaException& ex);
    // Posts the command's XML and hands the parsed answer to it. False with entries in ex.
    bool sendXmlCommand(DovrastSendCommand& command, ZeltrovaException& ex);
    // Posts the command's multipart body and hands the answer to it; progress learns 97 of 100 once the
    // request was dispatched. False with entries in ex.
    bool sendMultipart(DovrastSendCommandDataHTTPRequest& command, DovrastSendProgressI* progress,
                       ZeltrovaException& ex);
    // Waits for pause; false at once, or as soon as the connection is cancelled.
    bool pause(std::chrono::milliseconds pause);
    // From any thread: ends a request in flight (on the session's own socket, when it is known) and refuses every
    // later one.
    void cancel();
    bool isCancelled();

private:
    static void notify(void* self, int status, const void* info);
    // Logs that the session's socket is not known, and why.
    void cannotTell(const std::string& why);
    bool refuseWhenCancelled(ZeltrovaException& ex);

    const ScanWSServiceConfig config;
    const std::chrono::seconds timeLimit;
    ZeltrovaSockets::Table* const sockets;
    qmutils::LogFormater* const log;
    ne_session_s* session = nullptr;
    std::string peer;                                // raw address of the connection being made
    std::vector<ZeltrovaSockets::SocketId> before;  // sockets to that peer that were there before it
    bool beforeKnown = false;                        // whether they could be listed
    std::mutex mutex;                                // guards the members below
    std::condition_variable woken;
    // The session's connected socket while it is open, when it could be told apart.
    std::optional<ZeltrovaSockets::SocketId> socket;
    bool cancelled = false;
};
