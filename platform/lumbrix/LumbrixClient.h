// The QDX2 client: one TCP connection to a QDX2 server, with its login, requests and document sends.
//
// The connection string is "key=value" pairs separated by ";". Keys: server (host, default 127.0.0.1), port
// (default 7723), user (required), password, method (login method text), pingInterval (seconds between
// keep-alive pings, 0 = none, default 0), timeout (seconds to wait for an answer, default 30). Other keys are
// ignored. Every call answers 0 or a LumbrixResult.
// A server that breaks the protocol (a reply missing a part or with bytes left over, a reply to a request that
// awaits none) loses the connection: LUMBRIX_EVENT_ERROR with LUMBRIX_E_PROTOCOL, and the call that waited answers
// LUMBRIX_E_PROTOCOL. A server's DISCONNECT ends the connection at once, its message in LUMBRIX_EVENT_ERROR.
//
// Threads: each connection has a reader thread of its own, started by lumbrixInit (which connects only once it
// has it) and ended by lumbrixClose.
// LUMBRIX_EVENT_OBJECT_RECEIVED, LUMBRIX_EVENT_FUNCTION_RESPONSE and LUMBRIX_EVENT_PING come on that reader
// thread; LUMBRIX_EVENT_ERROR comes on whichever thread finds the connection lost first (the reader, or a caller
// whose write or wait fails); every other event comes on the thread of the call that raises it, before the call
// returns. So a callback runs beside the caller's own threads and must be thread-safe, and it must not call
// lumbrixClose (it would join the very thread it runs on) nor wait on its own connection with a send, request or
// ping (the answer would have to come through the thread it holds up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "LumbrixAttributes.h"
#include "LumbrixDocument.h"
#include "LumbrixReader.h"
#include "LumbrixRecords.h"
#include "LumbrixTypes.h"

// Hash text size for lumbrixRequestConfig2: 32 hex digits and a NUL.
constexpr size_t LUMBRIX_HASH_TEXT_SIZE = 33;

// Connects and logs in. hello (may be null) is offered to the server; callback (may be null) gets the events
// with context. Fires LUMBRIX_EVENT_AUTHORIZATION_RESPONSE with the server's answer. The handle in *handle.
// LUMBRIX_E_TIMEOUT when the server's whole answer has not come within the time-out.
int32_t lumbrixInit(const char* connection, const LumbrixHelloData* hello, LumbrixEventCallback callback,
                    void* context, LumbrixHandle* handle);
// Like lumbrixInit, and when no connection could be made (LUMBRIX_E_CONNECT) says why in reason ("cannot resolve
// <host>: ..." for a host that does not resolve, "connect: ..." with the system's text for one that refused or did
// not answer, "cannot start the connection's reader thread: ..." when this process can start no more threads);
// reason is empty after any other result.
int32_t lumbrixInitWithReason(const char* connection, const LumbrixHelloData* hello, LumbrixEventCallback callback,
                              void* context, LumbrixHandle* handle, std::string& reason);
// LUMBRIX_STATE_ACTIVE lets the server take documents; LUMBRIX_STATE_INACTIVE stops that.
int32_t lumbrixSetState(LumbrixHandle handle, int32_t state);
// Sends the document and waits for the server's acknowledgement; status (may be null) follows it. Fires
// LUMBRIX_EVENT_QUEUE_STATUS after each page and, before it returns, DOCUMENT_SET_SENT or DOCUMENT_SET_FAILED.
// Page attributes travel only when both sides agreed on the hello option "FILEATTRIBUTES".
int32_t lumbrixSend(LumbrixHandle handle, LumbrixDocumentI* document, LumbrixDocumentSendStatus* status);
// Sending a series of documents so that the next one's pages travel while the server still stores the one before:
// lumbrixSendStart writes the document's frames without waiting for the server, all but its end, which goes out
// at once when no started document awaits its acknowledgement, else once that one is acknowledged (a document
// after one that fails never reaches the server's store). At most two documents are started and not finished
// (else LUMBRIX_E_STATE, and the document is not started); lumbrixSend answers LUMBRIX_E_STATE while any is.
// 0, or the failure that lumbrixSendFinish will report.
int32_t lumbrixSendStart(LumbrixHandle handle, LumbrixDocumentI* document, LumbrixDocumentSendStatus* status);
// Waits for the acknowledgement of the oldest started document, which must be document (else LUMBRIX_E_ARGUMENT),
// and answers and reports it as lumbrixSend would have. The events of a document started while another awaited
// its acknowledgement come after that one's result event. When this one failed, the document started after it is
// withdrawn: its events are dropped, and finishing it answers LUMBRIX_E_CANCELLED. A started document that is
// not finished is dropped without events by lumbrixClose.
int32_t lumbrixSendFinish(LumbrixHandle handle, LumbrixDocumentI* document);
// Ends the connection and frees the handle; no event comes after it returns.
int32_t lumbrixClose(LumbrixHandle handle);
// "ZELTROVA_QDX2".
const char* lumbrixGetName();

// What the server answered to the login's hello data; valid while the connection lives. Null before login.
const LumbrixHelloData* lumbrixGetServerHello(LumbrixHandle handle);
// Asks the server for a keep-alive answer and waits for it.
int32_t lumbrixPing(LumbrixHandle handle);

// Writes the server's configuration called name into the file at path.
int32_t lumbrixRequestConfig(LumbrixHandle handle, const char* name, const char* path);
// Like lumbrixRequestConfig, and checks the content against the server's hash of type hashType ("md5"), whose
// hex text goes to hash (LUMBRIX_HASH_TEXT_SIZE bytes). A content already received under the same hash is
// taken from this connection's cache without being sent again.
int32_t lumbrixRequestConfig2(LumbrixHandle handle, const char* name, const char* path, const char* hashType,
                              char* hash, size_t hashSize);
// Forgets the cached configurations.
int32_t lumbrixCleanCache(LumbrixHandle handle);
// Writes the server's file called request into path, then fires LUMBRIX_EVENT_PAGE_RECEIVED with a page for it,
// or LUMBRIX_EVENT_FILE_REQUEST_FAILED when the server or the file refuses.
int32_t lumbrixRequestFile(LumbrixHandle handle, const char* request, const char* path);
// Fills tasks (cleared first) with the server's task names, each with the md5 hex of its content.
int32_t lumbrixRequestTaskList(LumbrixHandle handle, LumbrixAttributes* tasks);
// Writes the server's task called name into the file at path.
int32_t lumbrixRequestTask(LumbrixHandle handle, const char* name, const char* path);
// Sends an object for the server to route to its recipient login; 0 when the server delivered it.
int32_t lumbrixPushObject(LumbrixHandle handle, const LumbrixRoutedObject* object);
// Asks the server to run function name on size bytes of data; *callId (may be null) identifies the call.
// Answers once the request is written; the answer comes as LUMBRIX_EVENT_FUNCTION_RESPONSE.
int32_t lumbrixCallFunction(LumbrixHandle handle, const char* name, const void* data, uint32_t size,
                            uint32_t* callId);
