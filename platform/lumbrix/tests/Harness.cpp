/*
 * Runs a server inside the test process and records what reaches both ends of a connection. The
 * constructor starts the server with callbacks that check logins and store documents and log lines
 * in the harness; connect() then opens clients against the port the server got. Client events go
 * to an Events object, which flattens each one to a type, a text and a code. Callbacks may run on
 * other threads than the test, so the records are guarded by a mutex and the harness getters
 * return copies.
 */
#include "Harness.h"

#include <cppunit/extensions/HelperMacros.h>

#include "Env.h"
#include "qmdisk.h"

namespace lumbrix_test {

// The context is the Events object that connect() registered. The text is copied into a string, so
// tests can read it after the event data is gone. Types not listed in the switch are still
// recorded, with empty text and code 0.
int32_t Events::callback(LumbrixHandle, int32_t type, void* data, void* context) {
    auto* self = static_cast<Events*>(context);
    std::string text;
    int32_t code = 0;
    switch (type) {
        case LUMBRIX_EVENT_ERROR:
        case LUMBRIX_EVENT_LOG: {
            const auto* e = static_cast<LumbrixStatusEvent*>(data);
            code = e->status;
            text = e->message ? e->message : "";
            break;
        }
        case LUMBRIX_EVENT_DOCUMENT_SET_SENT:
        case LUMBRIX_EVENT_DOCUMENT_SET_FAILED: {
            auto* r = static_cast<LumbrixDocumentSetResult*>(data);
            code = r->code;
            text = r->message ? r->message : "";
            // The result is deleted here, so its code and message have to be copied first.
            lumbrixDocumentSetResultDelete(r);
            break;
        }
        case LUMBRIX_EVENT_QUEUE_STATUS:
            code = static_cast<int32_t>(static_cast<LumbrixQueueStatus*>(data)->pagesSent);
            break;
        case LUMBRIX_EVENT_PAGE_RECEIVED:
            text = static_cast<LumbrixPageI*>(data)->getIdentificator();
            break;
        case LUMBRIX_EVENT_FILE_REQUEST_FAILED: {
            const auto* f = static_cast<LumbrixFileRequestFailure*>(data);
            code = f->errorCode;
            text = std::string(f->request) + ": " + f->errorText;
            break;
        }
        case LUMBRIX_EVENT_FUNCTION_RESPONSE: {
            const auto* f = static_cast<LumbrixFunctionResponse*>(data);
            code = f->errorCode;
            // Built from pointer and size, so zero bytes in the response are kept.
            text = std::string(static_cast<const char*>(f->data), f->size);
            break;
        }
        case LUMBRIX_EVENT_AUTHORIZATION_RESPONSE: {
            const auto* a = static_cast<LumbrixAuthorizationResponse*>(data);
            code = static_cast<int32_t>(a->response);
            text = a->message ? a->message : "";
            break;
        }
        default:
            break;
    }
    // All three pushes happen under one lock, so the same index in types, texts and codes belongs
    // to the same event.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->types.push_back(type);
    self->texts.push_back(text);
    self->codes.push_back(code);
    return 0;
}

int Events::count(int32_t type) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (int32_t t : types) n += t == type;
    return n;
}

bool Events::last(int32_t type, std::string& text, int32_t& code) {
    std::lock_guard<std::mutex> lock(mutex);
    // Searches from the newest event back. The index is unsigned, so it is tested before it is
    // decremented: with 3 events it takes 2, 1, 0, and with none the body is not entered.
    for (size_t i = types.size(); i-- > 0;) {
        if (types[i] == type) {
            text = texts[i];
            code = codes[i];
            return true;
        }
    }
    return false;
}

Harness::Harness(qmdisk::Env* env, const std::function<void(LumbrixServerConfig&)>& adjust)
    : spool_(dir_.file("spool")) {
    CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), spool_));
    LumbrixServerConfig config;
    // Port 0 lets the system pick a free port; connection() asks the server for the real one.
    config.port = 0;
    config.spoolFolder = spool_;
    config.env = env ? env : qmdisk::Env::Default();
    config.authorize = [](LumbrixAuthorizationRequest* request) {
        // The user is tested for null before a std::string is built from it, which null would
        // break.
        const char* user = lumbrixAuthorizationRequestGetUser(request);
        if (!user || std::string(user) != "user" ||
            !lumbrixPasswordEquals(lumbrixAuthorizationRequestGetPassword(request), "pass-word"))
            lumbrixAuthorizationRequestSetError(request, 1, "wrong user or password");
    };
    // Returning 1 refuses the document and 0 takes it. The wait for the pages comes before the
    // lock, so getters and logging are not held up by it.
    config.document = [this](const LumbrixReceivedDocument& document, std::string& message) {
        // A document is kept only once its pages are on disk.
        if (document.pagesOnDisk && !document.pagesOnDisk()) return int32_t{1};
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked before anything is stored, so a refused document does not show up in received()
        // or receivedContents().
        if (!refusal_.empty()) {
            message = refusal_;
            return int32_t{1};
        }
        received_.push_back(document);
        for (const auto& page : document.pages) {
            // A server thread: no assertion here; an unreadable page shows as a missing content.
            std::string content = "(unreadable)";
            qmdisk::readFileToString(qmdisk::Env::Default(), page.path, content);
            contents_.push_back(content);
        }
        return int32_t{0};
    };
    config.log = [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(line);
    };
    // Runs after the defaults are set, so a test can replace any of them, the callbacks included.
    if (adjust) adjust(config);
    CPPUNIT_ASSERT_EQUAL(0, lumbrixServerCreate(config, &server_));
}

// Clients are closed before their server is deleted. The server goes before the members do, since
// its callbacks use the mutex and the lists.
Harness::~Harness() {
    for (LumbrixHandle handle : handles_) lumbrixClose(handle);
    lumbrixServerDelete(server_);
}

std::string Harness::connection(const std::string& user, const std::string& password) const {
    return "port=" + std::to_string(port()) + ";user=" + user + ";password=" + password;
}

// Events is passed on as a raw pointer, so it has to outlive the connection, which the harness
// closes in its destructor.
LumbrixHandle Harness::connect(Events* events, const LumbrixHelloData* hello, bool activate) {
    LumbrixHandle handle = nullptr;
    CPPUNIT_ASSERT_EQUAL(0, lumbrixInit(connection().c_str(), hello, events ? &Events::callback : nullptr, events,
                                        &handle));
    // Stored before activation, so the handle is still closed if the next assertion throws.
    handles_.push_back(handle);
    if (activate) CPPUNIT_ASSERT_EQUAL(0, lumbrixSetState(handle, LUMBRIX_STATE_ACTIVE));
    return handle;
}

std::vector<LumbrixReceivedDocument> Harness::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> Harness::receivedContents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return contents_;
}

std::vector<std::string> Harness::logLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<std::string> Harness::spoolFiles() {
    std::vector<std::string> names;
    qmdisk::Env::Default()->getChildren(spool_, names);
    return names;
}

// Applies to documents that arrive from now on; an empty message makes the server take them again.
void Harness::refuseWith(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = message;
}

}  // namespace lumbrix_test
