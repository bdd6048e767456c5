// The HTTP side of an export: one neon session with a scan web service, the two kinds of exchange
// (docs/scan-web-service.md), a time limit on every wait for the service, sending as well as receiving, a size
// cap and a deadline on every answer, and a cancel that ends a request in flight. Sends, the cancel and a
// deadline that passes reach the session's own socket only when it can be told apart from the process's other
// sockets; when it cannot, the log says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DovrastSend.h"
#include "Logs.h"
#include "ScanWSServiceConfig.h"
#include "Workers.h"
#include "ZeltrovaException.h"
#include "ZeltrovaSockets.h"

struct ne_session_s;
struct ne_request_s;

class ScanWSConnection {
public:
    // The most an answer with a status outside 200-299 may hold; a success may hold
    // DovrastSendCommandDataHTTPRequest::kMaxAnswer.
    static constexpr uint64_t kMaxErrorAnswer = 64 * 1024;

    // timeLimit: the longest wait for each send and each read; answerDeadline: the longest time from the end of a
    // request's sending to the end of its answer (0: ten times timeLimit). sockets: where the session's socket is
    // looked for; log: where it says when it cannot tell its socket apart (null: the system log).
    ScanWSConnection(const ScanWSServiceConfig& config, std::chrono::seconds timeLimit,
                     std::chrono::seconds answerDeadline = std::chrono::seconds(0),
                     ZeltrovaSockets::Table* sockets = ZeltrovaSockets::Table::Default(),
                     qmutils::LogFormater* log = nullptr);
    ~ScanWSConnection();
    ScanWSConnection(const ScanWSConnection&) = delete;
    ScanWSConnection& operator=(const ScanWSConnection&) = delete;

    // Makes the session and starts the watch of its answers' deadlines; false with "Failed to initialize Neon" in
    // ex, or the reason the watch's thread cannot start.
    bool open(ZeltrovaException& ex);
    // Posts the command's XML and hands the parsed answer to it. False with entries in ex; an answer beyond its
    // size cap or its deadline fails with an entry that names the service.
    bool sendXmlCommand(DovrastSendCommand& command, ZeltrovaException& ex);
    // Posts the command's multipart body and hands the answer to it; progress learns 97 of 100 once the
    // request was dispatched. False with entries in ex, as sendXmlCommand.
    bool sendMultipart(DovrastSendCommandDataHTTPRequest& command, DovrastSendProgressI* progress,
                       ZeltrovaException& ex);
    // Waits for pause; false at once, or as soon as the connection is cancelled.
    bool pause(std::chrono::milliseconds pause);
    // From any thread: ends a request in flight (on the session's own socket, when it is known) and refuses every
    // later one.
    void cancel();
    bool isCancelled();

private:
    using Clock = std::chrono::steady_clock;
    struct Answer;

    static void notify(void* self, int status, const void* info);
    // The response body reader of every request: keeps a success, throws other answers away, refuses both
    // beyond their cap or their deadline.
    static int readAnswer(void* answer, const char* data, size_t length);
    // Dispatches request with answer as its reader. On failure adds the reason (the refusal of the answer, else
    // neon's text) and then failure to ex.
    bool dispatch(ne_request_s* request, Answer& answer, const char* failure, ZeltrovaException& ex);
    // Whether the answer of the request in flight is past its deadline (noted as late when it is).
    bool answerPastDue();
    // Runs for the life of the session: cuts the socket of an answer whose deadline has passed.
    void watchDeadlines();
    // Logs that the session's socket is not known, and why.
    void cannotTell(const std::string& why);
    bool refuseWhenCancelled(ZeltrovaException& ex);

    const ScanWSServiceConfig config;
    const std::chrono::seconds timeLimit;
    const std::chrono::seconds answerDeadline;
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
    std::optional<Clock::time_point> answerDue;  // set once the request in flight has been sent
    bool answerLate = false;                      // the deadline of the request in flight passed
    bool closing = false;                         // the watch ends
    std::condition_variable watchWoken;
    qmbase::Workers watch{1};  // runs watchDeadlines from open to the end; last, so that it goes first
};
