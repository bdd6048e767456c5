// The small records that callers make and hand to the library: hello data, authorization requests,
// document send status and routed objects. Each is made by its Create call and freed by its Delete call;
// text results stay valid until the record changes or is deleted.
#pragma once

#include <cstdint>

class LumbrixDocumentI;
struct LumbrixReader;

// What a client tells the server about itself at login, and what the server answers.
struct LumbrixHelloData;
LumbrixHelloData* lumbrixHelloDataCreate(const char* system, const char* version);
void lumbrixHelloDataDelete(LumbrixHelloData* hello);
// Appends an option; options keep the order they were added in. False for a null name.
bool lumbrixHelloDataAddOption(LumbrixHelloData* hello, const char* name, const char* value);
const char* lumbrixHelloDataGetSystem(const LumbrixHelloData* hello);
// The version; empty text when none was given.
const char* lumbrixHelloDataGetVersion(const LumbrixHelloData* hello);
uint32_t lumbrixHelloDataGetOptionCount(const LumbrixHelloData* hello);
// The option at index (in the order added); false past the end.
bool lumbrixHelloDataGetOption(const LumbrixHelloData* hello, uint32_t index, const char** name, const char** value);
// The value of the first option called name, or null.
const char* lumbrixHelloDataFindOption(const LumbrixHelloData* hello, const char* name);

// A login as the server's authorization check sees it. The check refuses it by setting a non-zero response.
struct LumbrixAuthorizationRequest;
LumbrixAuthorizationRequest* lumbrixAuthorizationRequestCreate(const char* user, const char* password,
                                                               const char* method);
// Also wipes the password from memory.
void lumbrixAuthorizationRequestDelete(LumbrixAuthorizationRequest* request);
// User, password, method: null when none was given.
const char* lumbrixAuthorizationRequestGetUser(const LumbrixAuthorizationRequest* request);
const char* lumbrixAuthorizationRequestGetPassword(const LumbrixAuthorizationRequest* request);
const char* lumbrixAuthorizationRequestGetMethod(const LumbrixAuthorizationRequest* request);
// 0 until an error is set; a non-zero response refuses the login.
uint32_t lumbrixAuthorizationRequestGetResponse(const LumbrixAuthorizationRequest* request);
// The refusal's message, or null.
const char* lumbrixAuthorizationRequestGetError(const LumbrixAuthorizationRequest* request);
void lumbrixAuthorizationRequestSetError(LumbrixAuthorizationRequest* request, uint32_t response,
                                         const char* message);

// How far one document got. lumbrixSend fills it in; another thread may cancel it meanwhile.
enum LumbrixDocumentState : int32_t {
    LUMBRIX_DOCUMENT_NEW = 0,
    LUMBRIX_DOCUMENT_SENDING = 1,
    LUMBRIX_DOCUMENT_ACKNOWLEDGED = 2,
    LUMBRIX_DOCUMENT_FAILED = 3,
};
struct LumbrixDocumentSendStatus;
// For document (may be null): state 0, no texts, logical failure 0, not cancelled. The document is not owned.
LumbrixDocumentSendStatus* lumbrixDocumentSendStatusCreate(LumbrixDocumentI* document);
void lumbrixDocumentSendStatusDelete(LumbrixDocumentSendStatus* status);
// A new record with the same values.
LumbrixDocumentSendStatus* lumbrixDocumentSendStatusDuplicate(const LumbrixDocumentSendStatus* status);
// Stores exactly the given values (null texts clear them).
void lumbrixDocumentSendStatusSet(LumbrixDocumentSendStatus* status, int32_t state, const char* message,
                                  const char* detail, int32_t logicalFailure);
// Marks it cancelled; the rest stays. A send in progress stops at its next page chunk.
void lumbrixDocumentSendStatusCancel(LumbrixDocumentSendStatus* status);
LumbrixDocumentI* lumbrixDocumentSendStatusGetDocument(const LumbrixDocumentSendStatus* status);
int32_t lumbrixDocumentSendStatusGetState(const LumbrixDocumentSendStatus* status);
// Message and detail: null when none.
const char* lumbrixDocumentSendStatusGetMessage(const LumbrixDocumentSendStatus* status);
const char* lumbrixDocumentSendStatusGetDetail(const LumbrixDocumentSendStatus* status);
int32_t lumbrixDocumentSendStatusGetLogicalFailure(const LumbrixDocumentSendStatus* status);
bool lumbrixDocumentSendStatusIsCancelled(const LumbrixDocumentSendStatus* status);

// An object that the server routes from one login to another.
struct LumbrixRoutedObject;
// Reads the whole body from the reader (which stays open and owned by the caller); null body means empty.
// Null when messageId, type or recipient is null or the body cannot be read.
LumbrixRoutedObject* lumbrixRoutedObjectCreate(const char* messageId, const char* type, const char* recipient,
                                               LumbrixReader* body);
void lumbrixRoutedObjectDelete(LumbrixRoutedObject* object);
const char* lumbrixRoutedObjectGetMessageId(const LumbrixRoutedObject* object);
const char* lumbrixRoutedObjectGetType(const LumbrixRoutedObject* object);
// The login that sent it; empty on an object not yet sent.
const char* lumbrixRoutedObjectGetSender(const LumbrixRoutedObject* object);
const char* lumbrixRoutedObjectGetRecipient(const LumbrixRoutedObject* object);
const void* lumbrixRoutedObjectGetBody(const LumbrixRoutedObject* object, uint32_t* size);
