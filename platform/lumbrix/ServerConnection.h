// One connection of a QDX2 server, served on a thread of its own from its accept to its end: it reads and checks
// the login, then answers the requests in order and receives documents, each handed to the document callback on
// one of the server's storing threads while the connection reads on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ConnectionsPerAddress.h"
#include "IncomingDocument.h"
#include "LoginThrottle.h"
#include "LumbrixServerImpl.h"
#include "Qdx2Messages.h"
#include "RecordsImpl.h"
#include "Workers.h"
#include "net/Frame.h"
#include "net/Socket.h"

namespace lumbrix::server {

using Clock = std::chrono::steady_clock;

struct ServerConnection {
    LumbrixServer& server;
    lumbrix::net::Socket socket;
    std::string peer;
    std::string address;  // the peer's address without its port
    Clock::time_point accepted = Clock::now();
    std::mutex writeMutex;
    std::atomic<bool> finished{false};
    // Under server.mutex: how far its login has come, and whether it must make room for a new connection.
    enum class Stage { kReading, kWaiting, kChecking, kLoggedIn };
    Stage stage = Stage::kReading;
    bool evicted = false;

    // What of its LOGIN has arrived, counting what its thread took and what the socket still holds.
    enum class Arrival { kNothing, kPart, kWhole };
    // The LOGIN's bytes are taken from the socket under arrivalMutex, so that arrival() sees them all at once.
    std::mutex arrivalMutex;
    size_t loginTaken = 0;         // bytes taken so far
    unsigned char loginHead[5]{};  // the first of them: the frame's length and type

    std::string user;  // set under server.mutex at login, before loggedIn
    std::atomic<bool> loggedIn{false};
    int32_t state = LUMBRIX_STATE_INACTIVE;
    bool fileAttributes = false;
    std::unique_ptr<IncomingDocument> incoming;
    // The document whose end has come: it is flushed, handed to the document callback and answered on one of the
    // server's storing threads while the next document's pages are read (on this connection's thread when none can
    // be had). One at a time, and every frame that is answered waits for it first, so that answers keep the order
    // of the requests.
    std::unique_ptr<IncomingDocument> ending;
    qmbase::JobSet storing;

    // Its place among its address's connections that have not logged in; given back at the login or the end.
    qmbase::ConnectionsPerAddress::Slot loggingIn;

    ServerConnection(LumbrixServer& s, lumbrix::net::Socket sock, std::string peerAddress,
                     qmbase::ConnectionsPerAddress::Slot slot);

    // Writes one frame under the write lock; false, with the socket shut (a frame cut short leaves the stream
    // unusable), when it could not be written whole.
    bool write(uint8_t type, const lumbrix::net::FrameBuilder& payload);
    // Writes a REPLY to request id: its code and message, then extra.
    bool reply(uint32_t id, int32_t code, const std::string& message,
               const lumbrix::net::FrameBuilder& extra = lumbrix::net::FrameBuilder());
    // The connection's thread: the login, then its requests until it ends; then it lets go of what it holds and
    // tells the accept thread that it has ended.
    void run();

    // Reads, decides and answers the login; true when it was accepted and the answer went out.
    bool login();
    // Reads the first frame, which must be a whole LOGIN before deadline; false, logged, when it is not.
    bool readLogin(Clock::time_point deadline, lumbrix::net::Frame& frame);
    // Fills n bytes of the LOGIN before deadline, counting them for arrival().
    lumbrix::net::Socket::IoStatus takeLogin(void* buffer, size_t n, Clock::time_point deadline);
    // Under server.mutex while the connection is still reading its LOGIN.
    Arrival arrival();
    // From here on the login is answered, however full the server gets; false when the connection was already
    // told to make room.
    bool startAnswering();
    // The login's request with the answer in it: the checks in order (wellFormed: the frame held exactly a login
    // of this protocol), the throttle's turn, then the authorization callback. Wipes the password. attempt holds
    // the turn, when one was taken.
    using AuthorizationRequest =
        std::unique_ptr<LumbrixAuthorizationRequest, void (*)(LumbrixAuthorizationRequest*)>;
    AuthorizationRequest decide(lumbrix::proto::Login& login, bool wellFormed, Clock::time_point deadline,
                                std::optional<qmbase::LoginThrottle::Attempt>& attempt);
    // Tells the throttle how the login of name ended, and wakes the logins that wait for a check to end.
    void settleTurn(const std::string& name, const LumbrixAuthorizationRequest& request,
                    std::optional<qmbase::LoginThrottle::Attempt>& attempt);
    // The hello of an accepted login: this server's system and version, and the offered options it honours; notes
    // whether page attributes travel on this connection.
    LumbrixHelloData agreeOptions(const std::optional<LumbrixHelloData>& offered);
    // Makes the connection logged in as name.
    void admit(const std::string& name);
    // Waits until the throttle admits a login as name from this address, into attempt; false, with the reason in
    // refusal, when its turn would come after deadline, the connection must make room, or the server stops.
    bool awaitTurn(const std::string& name, Clock::time_point deadline,
                   std::optional<qmbase::LoginThrottle::Attempt>& attempt, std::string& refusal);
    // Reads and handles frames until the connection ends (idle, broken, closed or against the protocol; logged).
    void serve();
    // Hands the frame to the handler of its kind; a request that is answered first waits for the document being
    // stored. False when the frame breaks the protocol and the connection must end.
    bool handle(const lumbrix::net::Frame& frame);

    // The handlers of the requests that are answered, each given its frame's payload; false when the payload breaks
    // the protocol.
    // Answers a PING at once.
    bool handlePing(std::string_view payload);
    // Takes the connection in or out of the active state; an unknown state is answered as an error.
    bool handleSetState(std::string_view payload);
    // Answers with the named configuration and its hash, or without the content when the client's copy is current.
    bool handleConfigRequest(std::string_view payload);
    // Answers with the named content of kind (what names the kind in a refusal: "file", "task").
    bool handleContentRequest(std::string_view payload, LumbrixContentKind kind, const char* what);
    // Answers with the name and MD5 of every task.
    bool handleTaskListRequest(std::string_view payload);
    // Sends the object to every connection of its recipient; refused when none took it.
    bool handlePushObject(std::string_view payload);
    // Answers with what the function callback made of the call.
    bool handleFunctionCall(std::string_view payload);

    // The handlers of a document's frames, which are not answered until its DOC_END; false when the frame breaks
    // the protocol. A document that is refused on the way takes its frames without keeping them.
    // DOC_BEGIN starts the incoming document, refused when the connection is not active, the server takes no
    // documents, or it announces more pages or texts than the server takes.
    bool handleDocBegin(std::string_view payload);
    // PAGE_BEGIN opens the page's spool file.
    bool handlePageBegin(std::string_view payload);
    // PAGE_DATA appends a chunk to the page's spool file.
    bool handlePageData(std::string_view payload);
    // PAGE_END hands the page to the flusher.
    bool handlePageEnd(std::string_view payload);
    // DOC_END waits for the document before it, then stores and answers the document on a storing thread.
    bool handleDocEnd(std::string_view payload);
    // DOC_ABORT drops the document, logged with the client's reason.
    bool handleDocAbort(std::string_view payload);
    // The incoming document when the payload leads with its id (as every frame of a document after DOC_BEGIN
    // does), else null.
    IncomingDocument* documentOf(std::string_view payload);

    // Waits until the document being stored has been answered.
    void awaitStored() { storing.wait(); }
    // Flushes, stores and answers a document whose end has come; a job of storing.
    void finishDocument(std::unique_ptr<IncomingDocument> in);
};

}  // namespace lumbrix::server
