// The QDX2 server: listens on one TCP address, checks every login through its authorization callback, and
// hands every document it receives to its document callback before it acknowledges it.
//
// Threads: lumbrixServerCreate starts the accept thread, which takes connections and serves each on a thread of its
// own, from its accept to its end (threads are kept for the next connections). A connection whose thread cannot
// start is closed at once, with a log line, and the server goes on. A document whose end has come is stored on one
// of the server's storing threads while its connection reads on, and received pages are synced on a few page
// threads of the server's own. lumbrixServerDelete stops the accept thread, ends every connection and joins all of
// these threads before it returns. The other calls may come from any thread, callbacks included (but log).
// Callbacks: authorize, function and restoreSpool run on the thread of the connection that asked. document runs on
// a storing thread (on the connection's own thread when none can start), one document of a connection at a time;
// the document's pagesOnDisk is called from within it. log runs on any of these threads, on the accept thread, and
// on the thread of a call that logs (lumbrixServerCreate, lumbrixServerDelete, lumbrixServerDisconnectUser), one
// line at a time. So connections call each callback side by side: a callback must be thread-safe, must return in
// bounded time (its connection waits for it; a login, within its deadline), and must not call lumbrixServerDelete
// (which joins the very thread that runs it). log must not call into the server at all: it runs under the server's
// own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Env.h"
#include "LoginThrottle.h"
#include "LumbrixRecords.h"
#include "LumbrixTypes.h"

// One page as the server received it. Its content is in a spool file that the server removes after the
// document callback, unless the callback moved it away.
struct LumbrixReceivedPage {
    std::string identificator, mimeType, origName, auxText;
    int32_t pageNumber = 0, state = 0, auxNumber = 0;
    std::map<std::string, std::string> attributes;  // empty unless "FILEATTRIBUTES" was agreed
    std::string path;                                // the spool file
    uint64_t size = 0;
};

struct LumbrixReceivedDocument {
    std::string user;  // the login that sent it
    std::string id, version, serverVersion, type;
    int32_t sendFlag = 0;
    std::map<std::string, std::string> attributes;
    std::vector<LumbrixReceivedPage> pages;
    // Waits until every page's content is on disk; false when one could not be synced. Set while the document
    // callback runs, which calls it before it makes anything of the document durable or visible.
    std::function<bool()> pagesOnDisk;
};

// Named contents the server hands out on request.
enum class LumbrixContentKind { Config, File, Task };

struct LumbrixServerConfig {
    std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 address to listen on
    uint16_t port = 7723;                // 0: any free port (see lumbrixServerGetPort)
    std::string spoolFolder;             // where page content is received; empty: $TMPDIR, else /tmp
    qmdisk::Env* env = nullptr;          // the file steps of the server; required (null: LUMBRIX_E_ARGUMENT)
    std::string system = "lumbrix-server", version = "1.0";  // the server's hello data
    // Connections held at once. When all are taken, one that has not logged in is closed to make room for a new
    // one, from the address that holds the most of them: a silent one first, then one still sending its LOGIN, then
    // one whose whole LOGIN waits for its turn (answered at once: refused, to try again later), the oldest first.
    // So neither slow or silent peers nor many addresses full of them lock out a client that logs in properly. A
    // connection whose whole LOGIN has arrived, a LOGIN being checked and a logged-in connection keep their slots.
    // Closes and refusals of connections before their login are logged in summary per address (loginLimits'
    // interval).
    size_t maxConnections = 64;
    // Connections from one peer address that have not logged in yet, held at once (0: no limit). A further one from
    // that address is closed as soon as it is accepted, so that one address cannot crowd out another's logins.
    size_t loginsPerAddress = 16;
    int loginSeconds = 10;        // from accept to a complete login
    int idleSeconds = 600;        // a logged-in connection without a whole frame for this long is closed
    int sendTimeoutSeconds = 30;  // a write to a client that makes no progress this long ends that connection
    // Whether the server agrees to the hello option "FILEATTRIBUTES", so that page attributes reach the document
    // callback; a server that could not keep them does not agree to carry them.
    bool pageAttributes = true;
    // What one document may hold until the document callback takes it: its pages, and the bytes of its texts (its
    // type, id, versions, attribute names and values; each page's identifier, MIME type, names and agreed
    // attributes) with what the server keeps to hold them (an attribute's entry, a page's record and spool path).
    // A document beyond either is refused with the reason, and what arrives of it after that is not kept.
    uint32_t maxDocumentPages = 10000;
    uint64_t maxDocumentAttributeBytes = 8u << 20;
    // The login throttle's settings: after failed logins of a user name from an address, further logins of that
    // name from there wait for their turn; one whose turn would come after its deadline (loginSeconds from the
    // connection) is refused at once with the wait. Refused logins are logged in summary.
    qmbase::LoginLimits loginLimits;

    // Checks a login, on its connection's thread. Leaving the response at 0 accepts it;
    // lumbrixAuthorizationRequestSetError refuses it. Without this callback every login is refused.
    std::function<void(LumbrixAuthorizationRequest* request)> authorize;
    // Takes a received document whose last pages may still be on their way to disk: it calls the document's
    // pagesOnDisk before it keeps the document (a false answer refuses it, and the server's answer says that a page
    // could not be stored). 0 acknowledges it, any other value refuses it with message.
    // It runs on a storing thread while the connection reads the next document, one document of a connection at a
    // time (connections call it side by side). Without this callback documents are refused.
    std::function<int32_t(const LumbrixReceivedDocument& document, std::string& message)> document;
    // Runs a function call, on its connection's thread; errorCode 0 and response on success. Without this callback
    // every call answers an error.
    std::function<void(const std::string& user, const std::string& name, const std::string& data,
                       int32_t& errorCode, std::string& errorText, std::string& response)>
        function;
    // Makes the spool folder again when it has gone (a clean-up removed it); false with the reason when it cannot.
    // Without it, the pages that find no spool folder are refused.
    std::function<bool(std::string& reason)> restoreSpool;
    // Receives the server's log lines (logins, refusals, documents, protocol errors, threads that could not start);
    // never a password.
    std::function<void(const std::string& line)> log;
};

struct LumbrixServer;

// Starts listening and serving. LUMBRIX_E_LISTEN when the address cannot be bound (e.g. the port is taken) or the
// accept thread cannot start; the log says which.
int32_t lumbrixServerCreate(const LumbrixServerConfig& config, LumbrixServer** server);
// Stops listening, closes every connection, waits for the server's threads and frees it. Answers 0. Not from a
// callback.
int32_t lumbrixServerDelete(LumbrixServer* server);
// The port the server listens on.
uint16_t lumbrixServerGetPort(const LumbrixServer* server);
// The connections the server holds now; an ended connection is let go at once.
size_t lumbrixServerConnectionCount(LumbrixServer* server);
// The connections whose whole LOGIN waits for its turn to be checked.
size_t lumbrixServerWaitingLogins(LumbrixServer* server);
// Adds or replaces a named content. LUMBRIX_E_ARGUMENT when it is larger than one frame can carry.
int32_t lumbrixServerAddContent(LumbrixServer* server, LumbrixContentKind kind, const char* name, const void* data,
                                uint32_t size);
// Tells every connection of user that the server ends it, and ends it; the number of connections ended.
int32_t lumbrixServerDisconnectUser(LumbrixServer* server, const char* user);

// For authorization callbacks: true when the given password equals the expected one, compared in constant time.
bool lumbrixPasswordEquals(const char* given, const char* expected);
