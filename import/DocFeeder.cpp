#include "DocFeeder.h"

#include <cerrno>
#include <iomanip>
#include <sstream>

#include "LumbrixClient.h"
#include "LumbrixLocalDocument.h"
#include "Logs.h"
#include "ZeltrovaException.h"
#include "qmdisk.h"

namespace docfeeder {

namespace {

// A text from the server as the tool prints it: escaped the way qdx2d's log escapes a peer's text, so that it
// stays on its line and cannot steer the terminal, and cut.
std::string shown(const char* text) { return text ? qmutils::logText(text, kShownTextBytes) : std::string(); }

// A path, whose last name may come from a listing of whatever was put into the data folder: escaped, not cut.
std::string shownPath(const std::string& path) { return qmutils::logText(path, path.size()); }

// What an event the tool does not know, or a status event without its record, prints.
constexpr char kUnknownEvent[] = "Totaly unknown error.\n";

// The line of an error or log event.
std::string statusText(int32_t type, const LumbrixStatusEvent* event) {
    if (!event) return kUnknownEvent;
    std::string line =
        (type == LUMBRIX_EVENT_ERROR ? "Error, status=" : "Log, status=") + std::to_string(event->status);
    if (event->message) line += ", " + shown(event->message);
    return line + "\n";
}

std::string pageReceivedText(LumbrixPageI* page) {
    if (!page) return "Page cannot be accessed\n";
    return "Page was succefully received: " + shown(page->getIdentificator()) + "\n";
}

std::string fileRequestFailedText(const LumbrixFileRequestFailure& failure) {
    return "File request failed: " + shown(failure.request) + "\nError code: " + std::to_string(failure.errorCode) +
           ":" + shown(failure.errorText) + "\n";
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& errors) {
    CommandLine result;
    bool missingMappingFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An empty argument leaves its value empty, so the next argument fills it.
        if (result.connection.empty()) {
            result.connection = arg;
        } else if (result.data.empty()) {
            result.data = arg;
        } else if (arg == "-d") {
            result.directoryMode = true;
        } else if (arg == "-m") {
            if (i + 1 < argc) {
                result.mappingFile = argv[++i];
            } else {
                errors << "Missing mapping file" << std::endl;
                missingMappingFile = true;
            }
        }
    }
    result.valid = !missingMappingFile && !result.connection.empty() && !result.data.empty();
    return result;
}

DocFeeder::DocFeeder(qmdisk::Env* env, std::ostream& out, std::ostream& err) : env_(env), out_(out), err_(err) {}

DocFeeder::~DocFeeder() {
    if (handle_) lumbrixClose(handle_);
    if (pending_.status) lumbrixDocumentSendStatusDelete(pending_.status);
}

void DocFeeder::printOut(const std::string& text) {
    std::lock_guard<std::mutex> lock(printMutex_);
    out_ << text << std::flush;
}

void DocFeeder::printErr(const std::string& text) {
    std::lock_guard<std::mutex> lock(printMutex_);
    err_ << text << std::flush;
}

int DocFeeder::run(int argc, const char* const* argv) {
    std::ostringstream parseErrors;
    const CommandLine commandLine = parseCommandLine(argc, argv, parseErrors);
    printErr(parseErrors.str());
    if (!commandLine.valid) {
        printErr(std::string(kUsage) + "\n\n");
        return kExitSetup;
    }
    if (!commandLine.mappingFile.empty()) {
        std::ostringstream mappingErrors;
        const bool read = mapping_.readMappingFile(env_, commandLine.mappingFile, mappingErrors);
        printErr(mappingErrors.str());
        if (!read) {
            printErr("Cannot read mapping file: " + commandLine.mappingFile + "\n");
            return kExitSetup;
        }
    }
    if (!fillQueue(commandLine)) {
        const std::string reason = qmbase::systemReason(errno);
        printErr("Cannot get directory content, directory: " + commandLine.data + "\n");
        // The line above is what scripts match; the system's reason follows it.
        printErr("Reason: " + reason + "\n");
        return kExitSetup;
    }

    std::string reason;
    const int32_t init = lumbrixInitWithReason(commandLine.connection.c_str(), nullptr, &DocFeeder::eventCallback,
                                               this, &handle_, reason);
    if (init != LUMBRIX_OK) {
        handle_ = nullptr;
        printErr("Failed to initialize, code: " + std::to_string(init) + "\n");
        // The line above is what scripts match; the reason (a closed port or an unknown host) follows it.
        if (!reason.empty()) printErr("Reason: " + shown(reason.c_str()) + "\n");
        return kExitInit;
    }
    const int32_t state = lumbrixSetState(handle_, LUMBRIX_STATE_ACTIVE);
    if (state != LUMBRIX_OK) {
        printErr("Failed to set active state, code: " + std::to_string(state) + "\n");
        return kExitSetState;
    }
    for (size_t next = 0; next < queue_.size() && !stop_; ++next) sendFolder(queue_[next]);
    finishPending();
    lumbrixClose(handle_);
    handle_ = nullptr;
    return kExitOk;
}

bool DocFeeder::fillQueue(const CommandLine& commandLine) {
    const Zeltrova::u8string data(commandLine.data);
    if (!commandLine.directoryMode) {
        queue_.push_back(data);
        return true;
    }
    std::vector<Zeltrova::u8string> names;
    if (!qmdisk::getDirectoryContent(env_, data, names)) return false;
    std::string folder = data;
    qmdisk::addLastSlash(folder);
    for (const Zeltrova::u8string& name : names) queue_.push_back(folder + name);
    return true;
}

void DocFeeder::sendFolder(const Zeltrova::u8string& path) {
    // A folder that cannot be loaded says why; the reasons wait until the document before is answered.
    std::ostringstream loadErrors;
    std::unique_ptr<LumbrixLocalDocument> document = LumbrixLocalDocument::load(env_, path, loadErrors);
    if (!document) {
        // The document before is answered first, so that what is printed keeps the order of the folders and a
        // refusal stops the run before this folder is named.
        if (!finishPending()) return;
        printErr(loadErrors.str());
        // An unreadable folder (or a stray file among the folders) stops the run here, so that a batch goes in
        // its order once the folder is mended; the entries after it are not read.
        printErr("Cannot read document, path: " + shownPath(path) + "\n");
        stop_ = true;
        return;
    }
    for (uint32_t i = 0; i < document->getPageCount(); ++i) document->getPage(i)->setState(3);
    document->setSendFlag(1);
    mapping_.mapDocument(*document);

    // Its pages go out while the server still stores the document before; its end only once that one is
    // acknowledged.
    LumbrixDocumentSendStatus* status = lumbrixDocumentSendStatusCreate(document.get());
    Pending started{std::move(document), status, path};
    lumbrixSendStart(handle_, started.document.get(), started.status);
    if (!finishPending()) {
        // The library withdrew it: the server drops it, and it is neither sent nor reported.
        lumbrixDocumentSendStatusDelete(started.status);
        started.document->closeFolder();
        sent_.push_back(std::move(started.document));
        return;
    }
    pending_ = std::move(started);
}

bool DocFeeder::finishPending() {
    if (!pending_.document) return true;
    Pending done = std::move(pending_);
    pending_ = Pending();
    const int32_t result = lumbrixSendFinish(handle_, done.document.get());
    // The status says why (for a refusal, the server's own reason); the folder itself stays where it is.
    std::string reason = shown(lumbrixDocumentSendStatusGetMessage(done.status));
    if (const char* detail = lumbrixDocumentSendStatusGetDetail(done.status)) reason += ": " + shown(detail);
    lumbrixDocumentSendStatusDelete(done.status);
    // The send has read the pages; a run over many folders must not keep every one of them open.
    done.document->closeFolder();
    sent_.push_back(std::move(done.document));
    if (result == LUMBRIX_OK) return true;
    printErr("Cannot send document, path: " + shownPath(done.path) + ", return code: " + std::to_string(result) +
             "\n");
    if (!reason.empty()) printErr("Reason: " + reason + "\n");
    stop_ = true;
    return false;
}

int32_t DocFeeder::eventCallback(LumbrixHandle, int32_t type, void* data, void* context) {
    static_cast<DocFeeder*>(context)->onEvent(type, data);
    return 0;
}

void DocFeeder::onEvent(int32_t type, void* data) {
    switch (type) {
        case LUMBRIX_EVENT_ERROR:
        case LUMBRIX_EVENT_LOG:
            if (type == LUMBRIX_EVENT_ERROR) stop_ = true;
            printErr(statusText(type, static_cast<const LumbrixStatusEvent*>(data)));
            return;
        case LUMBRIX_EVENT_QUEUE_STATUS:
            if (const auto* queue = static_cast<const LumbrixQueueStatus*>(data)) printQueueStatus(*queue);
            return;
        case LUMBRIX_EVENT_DOCUMENT_SET_SENT:
        case LUMBRIX_EVENT_DOCUMENT_SET_FAILED: {
            const bool sent = type == LUMBRIX_EVENT_DOCUMENT_SET_SENT;
            printOut(sent ? "Document set was succefully sent\n" : "Failed to sent document set\n");
            lumbrixDocumentSetResultDelete(static_cast<LumbrixDocumentSetResult*>(data));
            if (!sent) stop_ = true;
            return;
        }
        case LUMBRIX_EVENT_PAGE_RECEIVED:
            printOut(pageReceivedText(static_cast<LumbrixPageI*>(data)));
            return;
        case LUMBRIX_EVENT_FILE_REQUEST_FAILED:
            if (const auto* failure = static_cast<const LumbrixFileRequestFailure*>(data)) {
                printErr(fileRequestFailedText(*failure));
            }
            return;
        case LUMBRIX_EVENT_AUTHORIZATION_RESPONSE:
            if (const auto* answer = static_cast<const LumbrixAuthorizationResponse*>(data)) {
                printAuthorizationResponse(*answer);
            }
            return;
        // Known events that the tool has nothing to say about.
        case LUMBRIX_EVENT_STATE_CHANGED:
        case LUMBRIX_EVENT_SERVER_HELLO:
        case LUMBRIX_EVENT_CONFIG_RECEIVED:
        case LUMBRIX_EVENT_TASK_RECEIVED:
        case LUMBRIX_EVENT_FUNCTION_RESPONSE:
        case LUMBRIX_EVENT_OBJECT_RECEIVED:
        case LUMBRIX_EVENT_PING:
            return;
        default:
            printErr(kUnknownEvent);
            return;
    }
}

void DocFeeder::printQueueStatus(const LumbrixQueueStatus& queue) {
    std::ostringstream line;
    line << std::fixed << std::setprecision(1);
    line << "Queue status " << queue.pagesTotal << "     " << queue.pagesSent;
    for (const double rate : {queue.receiveRate, queue.sendRate}) {
        if (rate != 0) line << " <- " << rate / 1024 << "kb/s ";
    }
    line << "\n";
    std::lock_guard<std::mutex> lock(printMutex_);
    out_ << std::fixed << std::setprecision(1) << line.str() << std::flush;
}

void DocFeeder::printAuthorizationResponse(const LumbrixAuthorizationResponse& answer) {
    const std::string line = "Authorization response: " + std::to_string(answer.response) + "\n";
    if (!answer.message)
        printOut(line);
    else
        printErr(line + " - message: " + shown(answer.message) + "\n");
}

}  // namespace docfeeder
