// Result codes, connection handle, event callback and the event records of the communication library.
#pragma once

#include <cstdint>

struct LumbrixConnection;
// One client connection; made by lumbrixInit, ended by lumbrixClose.
using LumbrixHandle = LumbrixConnection*;

// Every call answers 0 on success; any other value is one of these (all positive).
enum LumbrixResult : int32_t {
    LUMBRIX_OK = 0,
    LUMBRIX_E_ARGUMENT = 1,     // missing or unusable argument, connection string without usable keys
    LUMBRIX_E_CONNECT = 2,      // no server answered at the address, or no connection could be set up here
    LUMBRIX_E_AUTH = 3,         // the server refused the login
    LUMBRIX_E_PROTOCOL = 4,     // the peer sent something this side does not understand
    LUMBRIX_E_CONNECTION = 5,   // the connection is closed or was lost
    LUMBRIX_E_REFUSED = 6,      // the server answered the request with an error
    LUMBRIX_E_DOCUMENT = 7,     // the document or a page file could not be read
    LUMBRIX_E_STATE = 8,        // the connection is not in the state the call needs (e.g. not active)
    LUMBRIX_E_FILE = 9,         // a local file could not be written
    LUMBRIX_E_HASH = 10,        // unknown hash type, or the content does not match its hash
    LUMBRIX_E_TIMEOUT = 11,     // the server did not answer in time
    LUMBRIX_E_CANCELLED = 12,   // the send status was cancelled
    LUMBRIX_E_LISTEN = 13,      // the server could not listen on its address and port
    LUMBRIX_E_MODULE = 14,      // the module registry could not be set up
};

// Connection states for lumbrixSetState: documents are taken only while active.
enum LumbrixState : int32_t { LUMBRIX_STATE_INACTIVE = 0, LUMBRIX_STATE_ACTIVE = 1 };

// Event types handed to the callback, with the record that eventData points to. Records the receiver owns say
// so; every other record is valid only during the callback. Events come from the calling thread or from the
// connection's reader thread, so a callback must be thread-safe, and it must not wait on its own connection
// (send, request, ping or close it): the answer would have to come through the thread it holds up.
enum LumbrixEvent : int32_t {
    LUMBRIX_EVENT_ERROR = 0,                  // LumbrixStatusEvent: the connection failed (e.g. was lost)
    LUMBRIX_EVENT_LOG = 1,                    // LumbrixStatusEvent: a note from the library or the server
    LUMBRIX_EVENT_QUEUE_STATUS = 5,           // LumbrixQueueStatus: progress of the document being sent
    LUMBRIX_EVENT_DOCUMENT_SET_SENT = 6,      // LumbrixDocumentSetResult*, receiver owns: the server took it
    LUMBRIX_EVENT_DOCUMENT_SET_FAILED = 7,    // LumbrixDocumentSetResult*, receiver owns: the send failed
    LUMBRIX_EVENT_PAGE_RECEIVED = 9,          // LumbrixPageI*: a requested file arrived
    LUMBRIX_EVENT_STATE_CHANGED = 21,         // const int32_t*: the new connection state
    LUMBRIX_EVENT_SERVER_HELLO = 22,          // const LumbrixHelloData*: what the server answered to the login
    LUMBRIX_EVENT_CONFIG_RECEIVED = 23,       // const char*: name of a configuration written to its file
    LUMBRIX_EVENT_TASK_RECEIVED = 24,         // const char*: name of a task written to its file
    LUMBRIX_EVENT_FUNCTION_RESPONSE = 25,     // LumbrixFunctionResponse: the answer to lumbrixCallFunction
    LUMBRIX_EVENT_FILE_REQUEST_FAILED = 26,   // LumbrixFileRequestFailure
    LUMBRIX_EVENT_OBJECT_RECEIVED = 27,       // const LumbrixRoutedObject*: an object routed to this login
    LUMBRIX_EVENT_AUTHORIZATION_RESPONSE = 28,  // LumbrixAuthorizationResponse: the server's answer to the login
    LUMBRIX_EVENT_PING = 30,                  // null: the server answered a keep-alive ping
};

// Answers 0 for every event. context is the one given to lumbrixInit.
using LumbrixEventCallback = int32_t (*)(LumbrixHandle handle, int32_t eventType, void* eventData, void* context);

struct LumbrixStatusEvent {
    int32_t status;       // a LumbrixResult
    const char* message;  // or null
};

struct LumbrixQueueStatus {
    uint64_t bytesSent;   // page bytes of the current document sent so far
    uint32_t pagesSent;   // pages of the current document sent so far
    uint32_t pagesTotal;  // pages of the current document
    double sendRate;      // bytes per second of this document so far; 0 when unknown
    double receiveRate;   // bytes per second received; 0 when unknown
};

// Result of one document send; the event's receiver deletes it with lumbrixDocumentSetResultDelete.
struct LumbrixDocumentSetResult {
    int32_t code;       // LUMBRIX_OK when the server took the document
    char* message;      // why it failed, or null
    uint32_t pageCount;
    uint64_t bytes;     // page bytes sent
    uint32_t receipt;   // the server's number for the document; 0 when it failed
};
void lumbrixDocumentSetResultDelete(LumbrixDocumentSetResult* result);

struct LumbrixFunctionResponse {
    uint32_t callId;      // as lumbrixCallFunction gave it
    int32_t errorCode;    // 0 when the server ran the function
    const char* errorText;  // never null; empty on success
    const void* data;     // the function's answer
    uint32_t size;
};

struct LumbrixFileRequestFailure {
    const char* request;  // the requested name
    uint32_t requestId;
    int32_t errorCode;    // a LumbrixResult
    const char* errorText;
};

struct LumbrixAuthorizationResponse {
    uint32_t response;    // 0: accepted
    const char* message;  // the server's reason, or null
};
