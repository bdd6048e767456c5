/*
 * Implements the record calls as thin functions over heap structs: Create allocates with new,
 * setters fill in fields, getters hand out pointers into the record's own strings, and Delete
 * frees it. Nothing here takes a lock; only a send status has its state and cancelled flag read
 * with atomic loads, so callers must order other use of one record from several threads. A null
 * record is accepted and gets a neutral answer: empty text from the hello data's system and
 * version, null from the text getters of the other records.
 */
#include "LumbrixRecords.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "LumbrixReader.h"
#include "LumbrixTypes.h"
#include "RecordsImpl.h"

namespace lumbrix {

// OPENSSL_cleanse is used because an ordinary memset on memory about to be freed may be optimised
// away. It overwrites size() bytes in place and leaves the length as it was.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace lumbrix

// Runs before the members are destroyed, while the password's buffer can still be overwritten. A
// request made without a password has nothing to wipe.
LumbrixAuthorizationRequest::~LumbrixAuthorizationRequest() {
    if (password) lumbrix::wipe(*password);
}

LumbrixHelloData* lumbrixHelloDataCreate(const char* system, const char* version) {
    auto* hello = new LumbrixHelloData();
    // A std::string must not be built from a null pointer, so null becomes empty text; the getters
    // cannot tell the two apart afterwards.
    hello->system = system ? system : "";
    hello->version = version ? version : "";
    return hello;
}

void lumbrixHelloDataDelete(LumbrixHelloData* hello) { delete hello; }

// Names are not checked for duplicates: adding the same name twice gives a count of 2, and
// lumbrixHelloDataFindOption keeps answering the first. The vector may move its strings as it
// grows, so pointers taken from earlier options must not be used after an add.
bool lumbrixHelloDataAddOption(LumbrixHelloData* hello, const char* name, const char* value) {
    if (!hello || !name) return false;
    hello->options.emplace_back(name, value ? value : "");
    return true;
}

const char* lumbrixHelloDataGetSystem(const LumbrixHelloData* hello) { return hello ? hello->system.c_str() : ""; }

const char* lumbrixHelloDataGetVersion(const LumbrixHelloData* hello) { return hello ? hello->version.c_str() : ""; }

uint32_t lumbrixHelloDataGetOptionCount(const LumbrixHelloData* hello) {
    return hello ? static_cast<uint32_t>(hello->options.size()) : 0;
}

// On false neither output is written. Either output pointer may be null when the caller wants just
// the other.
bool lumbrixHelloDataGetOption(const LumbrixHelloData* hello, uint32_t index, const char** name, const char** value) {
    if (!hello || index >= hello->options.size()) return false;
    if (name) *name = hello->options[index].first.c_str();
    if (value) *value = hello->options[index].second.c_str();
    return true;
}

// Null means the option is absent; an option added with a null value is found as empty text. Names
// must match exactly, including case.
const char* lumbrixHelloDataFindOption(const LumbrixHelloData* hello, const char* name) {
    if (!hello || !name) return nullptr;
    for (const auto& [n, v] : hello->options) {
        if (n == name) return v.c_str();
    }
    return nullptr;
}

LumbrixAuthorizationRequest* lumbrixAuthorizationRequestCreate(const char* user, const char* password,
                                                               const char* method) {
    auto* request = new LumbrixAuthorizationRequest();
    request->user = lumbrix::optionalText(user);
    request->password = lumbrix::optionalText(password);
    request->method = lumbrix::optionalText(method);
    return request;
}

void lumbrixAuthorizationRequestDelete(LumbrixAuthorizationRequest* request) { delete request; }

const char* lumbrixAuthorizationRequestGetUser(const LumbrixAuthorizationRequest* request) {
    return request ? lumbrix::textOrNull(request->user) : nullptr;
}

const char* lumbrixAuthorizationRequestGetPassword(const LumbrixAuthorizationRequest* request) {
    return request ? lumbrix::textOrNull(request->password) : nullptr;
}

const char* lumbrixAuthorizationRequestGetMethod(const LumbrixAuthorizationRequest* request) {
    return request ? lumbrix::textOrNull(request->method) : nullptr;
}

uint32_t lumbrixAuthorizationRequestGetResponse(const LumbrixAuthorizationRequest* request) {
    return request ? request->response : 0;
}

const char* lumbrixAuthorizationRequestGetError(const LumbrixAuthorizationRequest* request) {
    return request ? lumbrix::textOrNull(request->error) : nullptr;
}

// The response alone decides the refusal: a message stored with response 0 does not refuse the
// login. A later call replaces both values.
void lumbrixAuthorizationRequestSetError(LumbrixAuthorizationRequest* request, uint32_t response,
                                         const char* message) {
    if (!request) return;
    request->response = response;
    request->error = lumbrix::optionalText(message);
}

LumbrixDocumentSendStatus* lumbrixDocumentSendStatusCreate(LumbrixDocumentI* document) {
    auto* status = new LumbrixDocumentSendStatus();
    status->document = document;
    return status;
}

void lumbrixDocumentSendStatusDelete(LumbrixDocumentSendStatus* status) { delete status; }

LumbrixDocumentSendStatus* lumbrixDocumentSendStatusDuplicate(const LumbrixDocumentSendStatus* status) {
    if (!status) return nullptr;
    // Copied field by field because atomics cannot be copied, so a field added to the struct must
    // be added here too. The copy has its own texts and may outlive the original, but it points to
    // the same document.
    auto* copy = new LumbrixDocumentSendStatus();
    copy->document = status->document;
    copy->state = status->state.load();
    copy->message = status->message;
    copy->detail = status->detail;
    copy->logicalFailure = status->logicalFailure;
    copy->cancelled = status->cancelled.load();
    return copy;
}

// The cancelled flag is left alone: a status that is cancelled and then set to
// LUMBRIX_DOCUMENT_FAILED still reports that it was cancelled.
void lumbrixDocumentSendStatusSet(LumbrixDocumentSendStatus* status, int32_t state, const char* message,
                                  const char* detail, int32_t logicalFailure) {
    if (!status) return;
    status->state = state;
    status->message = lumbrix::optionalText(message);
    status->detail = lumbrix::optionalText(detail);
    status->logicalFailure = logicalFailure;
}

void lumbrixDocumentSendStatusCancel(LumbrixDocumentSendStatus* status) {
    // Touches nothing but the atomic flag, so a thread other than the sending one can call it
    // without a lock.
    if (status) status->cancelled = true;
}

LumbrixDocumentI* lumbrixDocumentSendStatusGetDocument(const LumbrixDocumentSendStatus* status) {
    return status ? status->document : nullptr;
}

int32_t lumbrixDocumentSendStatusGetState(const LumbrixDocumentSendStatus* status) {
    return status ? status->state.load() : 0;
}

const char* lumbrixDocumentSendStatusGetMessage(const LumbrixDocumentSendStatus* status) {
    return status ? lumbrix::textOrNull(status->message) : nullptr;
}

const char* lumbrixDocumentSendStatusGetDetail(const LumbrixDocumentSendStatus* status) {
    return status ? lumbrix::textOrNull(status->detail) : nullptr;
}

int32_t lumbrixDocumentSendStatusGetLogicalFailure(const LumbrixDocumentSendStatus* status) {
    return status ? status->logicalFailure : 0;
}

bool lumbrixDocumentSendStatusIsCancelled(const LumbrixDocumentSendStatus* status) {
    return status && status->cancelled.load();
}

LumbrixRoutedObject* lumbrixRoutedObjectCreate(const char* messageId, const char* type, const char* recipient,
                                               LumbrixReader* body) {
    if (!messageId || !type || !recipient) return nullptr;
    // The values follow the order of the struct's fields; the two empty ones are the sender and
    // the body. The fields are texts, so reordering them in the struct would mix them up without a
    // compile error.
    auto* object = new LumbrixRoutedObject{messageId, type, "", recipient, ""};
    if (body) {
        // The body is read in pieces of at most 4096 bytes until a read gives 0. A body of 10000
        // bytes can arrive as 4096, 4096 and 1808. Appending by count keeps zero bytes inside the
        // body.
        char buffer[4096];
        int32_t n;
        while ((n = lumbrixReaderRead(body, buffer, sizeof(buffer))) > 0) object->body.append(buffer, n);
        // A failed read drops what was already collected, so a caller never gets an object with
        // part of its body.
        if (n < 0) {
            delete object;
            return nullptr;
        }
    }
    return object;
}

void lumbrixRoutedObjectDelete(LumbrixRoutedObject* object) { delete object; }

const char* lumbrixRoutedObjectGetMessageId(const LumbrixRoutedObject* object) {
    return object ? object->messageId.c_str() : nullptr;
}

const char* lumbrixRoutedObjectGetType(const LumbrixRoutedObject* object) {
    return object ? object->type.c_str() : nullptr;
}

const char* lumbrixRoutedObjectGetSender(const LumbrixRoutedObject* object) {
    return object ? object->sender.c_str() : nullptr;
}

const char* lumbrixRoutedObjectGetRecipient(const LumbrixRoutedObject* object) {
    return object ? object->recipient.c_str() : nullptr;
}

// The body may hold zero bytes, so its length comes from size and not from a terminator. A null
// object sets size to 0 as well.
const void* lumbrixRoutedObjectGetBody(const LumbrixRoutedObject* object, uint32_t* size) {
    if (size) *size = object ? static_cast<uint32_t>(object->body.size()) : 0;
    return object ? object->body.data() : nullptr;
}

void lumbrixDocumentSetResultDelete(LumbrixDocumentSetResult* result) {
    if (!result) return;
    // The message is released with free, so it must come from malloc or its relatives, while the
    // result itself must come from new. A null message is fine for free.
    std::free(result->message);
    delete result;
}
