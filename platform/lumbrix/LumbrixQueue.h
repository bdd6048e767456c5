// A device queue: documents for one device sent one after another by a worker thread over one connection,
// which it keeps alive with pings and reports on through a notification receiver.
//
// Threads: every notification comes on the queue's worker thread, except the failures of the documents still queued
// when the queue is deleted, which come on the thread that deletes it. A receiver may queue documents
// (lumbrixQueueSend), but must not delete the queue, ping or reconnect it: the worker may hold the connection that
// those wait for.
#pragma once

#include <cstdint>

#include "LumbrixClient.h"

class LumbrixQueueNotifyI {
public:
    virtual ~LumbrixQueueNotifyI() = default;
    // The connection failed or was lost. True lets the queue try to reconnect at each ping interval; false leaves
    // reconnecting to the owner (lumbrixQueueReconnect).
    virtual bool onConnectionFailed(const char* device, int32_t code, const char* message) = 0;
    // Progress of the document being sent.
    virtual void onQueueStatus(const char* device, const LumbrixQueueStatus& status) = 0;
    // The server acknowledged a queued document.
    virtual void onDocumentDone(const char* device, LumbrixDocumentI* document) = 0;
    // A queued document was not delivered; status says why. The queue drops it.
    virtual void onDocumentFailed(const char* device, LumbrixDocumentI* document,
                                  const LumbrixDocumentSendStatus* status) = 0;
};

struct LumbrixQueue;

// Connects (connection string as for lumbrixInit, its pingInterval the keep-alive period), makes the connection
// active and starts the worker; LUMBRIX_E_CONNECT when the worker's thread cannot start. notify is not owned and
// outlives the queue. hello may be null.
int32_t lumbrixQueueCreate(const char* device, const char* connection, const LumbrixHelloData* hello,
                           LumbrixQueueNotifyI* notify, LumbrixQueue** queue);
// Stops the worker and closes the connection; documents still queued are reported as failed.
void lumbrixQueueDelete(LumbrixQueue* queue);
// Queues document (not owned; kept alive by the caller until it is reported done or failed).
int32_t lumbrixQueueSend(LumbrixQueue* queue, LumbrixDocumentI* document);
// Pings the server now and waits for the answer.
int32_t lumbrixQueuePing(LumbrixQueue* queue);
// Replaces the connection by a new one; on success the failure count goes back to 0.
int32_t lumbrixQueueReconnect(LumbrixQueue* queue);
// Connection failures reported since the last successful connect.
uint32_t lumbrixQueueGetFailureCount(const LumbrixQueue* queue);
