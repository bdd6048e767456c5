/*
 * Runs two loopback HTTP servers for the scan export and implements recorders for what the export
 * reports back. Both servers turn a multipart or XML request into the same Request and assemble
 * the sent zip under a mutex. FakeScanService answers on civetweb's threads from a script that
 * reset() restores, while RawScanService handles its own sockets so it can break a chosen
 * exchange. Tests steer the servers and recorders through condition variables: an event changes
 * state under the lock and notifies, and a waiter gives up after a fixed time. The remaining
 * functions unpack the received zip and examine plain sockets.
 */
#include "ScanTestSupport.h"

#include <civetweb.h>
#include <unzip.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "TempDir.h"
#include "qmdisk.h"
#include "qmxml.h"

namespace scan_test {

namespace {

std::string attribute(const std::string& headers, const std::string& name) {
    const std::string key = name + "=\"";
    const size_t at = headers.find(key);
    if (at == std::string::npos) return {};
    const size_t end = headers.find('"', at + key.size());
    return headers.substr(at + key.size(), end - at - key.size());
}

// Splits a multipart/form-data body into its text fields and its one binary part.
void parseMultipart(const std::string& contentType, const std::string& body, FakeScanService::Request& request) {
    // The boundary is everything after "boundary=" (9 characters) to the end of the header, so it
    // has to be the last parameter and unquoted.
    const size_t b = contentType.find("boundary=");
    if (b == std::string::npos) return;
    const std::string delimiter = "--" + contentType.substr(b + 9);
    size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // The closing delimiter is followed by two more dashes: with boundary B, "--B" starts a
        // part and "--B--" ends the body.
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF after the delimiter
        const size_t headersEnd = body.find("\r\n\r\n", pos);
        // The line break before the next delimiter belongs to the delimiter and not to the
        // content. Searching for both together keeps it out of the content and lets binary data
        // contain the bare delimiter text.
        const size_t next = body.find("\r\n" + delimiter, headersEnd);
        // A cut-off part ends the parsing before the command is set, so answer() sees an empty
        // command and falls through to status 400 unless the script says otherwise.
        if (headersEnd == std::string::npos || next == std::string::npos) return;
        const std::string headers = body.substr(pos, headersEnd - pos);
        const std::string content = body.substr(headersEnd + 4, next - headersEnd - 4);
        if (headers.find("filename=") != std::string::npos) {
            request.data = content;
        } else {
            request.fields[attribute(headers, "name")] = content;
        }
        // Starts at the line break found above, so the search lands two characters further on, at
        // the delimiter that opens the next part or ends the body.
        pos = body.find(delimiter, next);
    }
    // The index operator yields an empty command when the field is absent, and also leaves an
    // empty "command" entry in the fields.
    request.command = request.fields["command"];
}

void parseXml(const std::string& body, FakeScanService::Request& request) {
    qmxml::XMLDocPtr doc;
    // A body that does not parse leaves the command and fields empty; the request is still
    // recorded and answered.
    if (!doc.loadBuffer(body.data(), body.size())) return;
    qmxml::Node root = doc.getRootElement();
    request.command = root.getName();
    // Only the root element's own attributes become fields; child elements are not looked at.
    for (xmlAttrPtr a = root.get()->properties; a; a = a->next) {
        Zeltrova::u8string value;
        root.getPropertyString(reinterpret_cast<const char*>(a->name), value);
        request.fields[reinterpret_cast<const char*>(a->name)] = value;
    }
}

// Works one input character at a time, so the ampersands it writes are not escaped a second time.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

}  // namespace

FakeScanService::FakeScanService() {
    // Port 0 lets the system pick a free port, which is read back below. Several worker threads
    // let other requests be served while one is kept waiting by hold().
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "4", nullptr};
    mg_callbacks callbacks{};
    ctx_ = mg_start(&callbacks, this, options);
    if (!ctx_) throw std::runtime_error("cannot start the test scan service");
    // civetweb matches handlers by path prefix, so "/" receives every request path.
    mg_set_request_handler(ctx_, "/", &FakeScanService::handle_, this);
    mg_server_port ports[2]{};
    if (mg_get_server_ports(ctx_, 2, ports) < 1) throw std::runtime_error("test scan service has no port");
    port_ = ports[0].port;
}

FakeScanService::~FakeScanService() {
    // mg_stop() waits for the worker threads, so a request still held would delay it until its own
    // 10 second limit.
    release();
    mg_stop(ctx_);
}

FakeScanService& FakeScanService::shared() {
    // Created on first use and stopped at program exit. Being shared, it must not serve two cases
    // at the same time.
    static FakeScanService service;
    service.reset();
    return service;
}

void FakeScanService::reset() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Lets held requests go before waiting for them. The wait gives up the mutex, which the
    // handlers need in order to finish.
    held_ = false;
    changed_.notify_all();
    // A request of the previous case that is still being served would land in this case's requests.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return serving_ == 0; })) {
        throw std::runtime_error("the test scan service still serves a request of the previous case");
    }
    requests_.clear();
    zip_.clear();
    // Cleared again because hold() can run while the wait above has given up the mutex. The number
    // in holds_ is not reset, so a hold of an earlier case is never mistaken for a new one.
    held_ = false;
    httpStatus = 200;
    rawAnswer.clear();
    rawAnswerFor.clear();
    failCommands.clear();
    allocResult = "OK";
    allocValues.clear();
    startStatus = 0;
    handle = "H-1";
    blockStatuses.clear();
    statusAnswers.clear();
    allBatchStatus = 1;
    allBatchMessage.clear();
}

void FakeScanService::hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
    // Each hold gets its own number, and the waiting count restarts with it. If one request waits
    // in hold 1 and hold 2 begins before it wakes, it sees 2 instead of 1, goes on, and leaves the
    // count of hold 2 alone.
    ++holds_;
    waiting_ = 0;
    changed_.notify_all();
}

void FakeScanService::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

bool FakeScanService::waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Needs held_ as well as a waiter: after release() the count stays above zero until the
    // waiting threads have woken.
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_ && waiting_ > 0; });
}

std::vector<FakeScanService::Request> FakeScanService::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeScanService::commands() {
    std::vector<std::string> out;
    // requests() returns a copy made under the lock, so the loop runs without holding it.
    for (const Request& r : requests()) out.push_back(r.command);
    return out;
}

std::string FakeScanService::receivedZip() {
    std::lock_guard<std::mutex> lock(mutex_);
    return zip_;
}

int FakeScanService::handle_(mg_connection* conn, void* data) {
    auto* self = static_cast<FakeScanService*>(data);
    // Counted from here to the last byte of the answer, so that reset() can wait for it.
    struct Serving {
        explicit Serving(FakeScanService* service) : service_(service) {
            std::lock_guard<std::mutex> lock(service_->mutex_);
            ++service_->serving_;
        }
        ~Serving() {
            std::lock_guard<std::mutex> lock(service_->mutex_);
            --service_->serving_;
            service_->changed_.notify_all();
        }
        FakeScanService* service_;
    } serving(self);
    const mg_request_info* info = mg_get_request_info(conn);
    std::string body;
    std::vector<char> buf(1 << 16);  // civetweb's threads have small stacks
    // Reads until mg_read() returns 0 at the end of the body or a negative value on an error.
    for (int n; (n = mg_read(conn, buf.data(), buf.size())) > 0;) body.append(buf.data(), static_cast<size_t>(n));
    Request request;
    request.uri = info->local_uri ? info->local_uri : "";
    const char* type = mg_get_header(conn, "Content-Type");
    const std::string contentType = type ? type : "";
    if (contentType.rfind("multipart/form-data", 0) == 0) {
        parseMultipart(contentType, body, request);
    } else {
        parseXml(body, request);
    }
    const auto [status, answer] = self->answer(request);
    mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: text/xml\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
              status, status == 200 ? "OK" : "Failed", answer.size());
    mg_write(conn, answer.data(), answer.size());
    // A nonzero return tells civetweb that the request has been handled and what status to log.
    return status;
}

// Works out the status and body of one answer. The mutex is held throughout except while waiting
// in a hold, so requests are recorded and scripted answers consumed in one order, even with
// several worker threads.
std::pair<int, std::string> FakeScanService::answer(const Request& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
        // Waits for the release of this hold: a later hold() must not keep it.
        const uint64_t hold = holds_;
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_ || holds_ != hold; });
        // The count belongs to the current hold, so a request from an older hold must not lower
        // it. A request that timed out does lower it, because it no longer waits.
        if (holds_ == hold) --waiting_;
    }
    // Recorded after the hold and before any scripted failure: a held request is not yet in
    // requests(), but a refused one is.
    requests_.push_back(request);
    // The overrides apply in this order: status for all, failed commands, body for all, body for
    // one command. A request answered here takes nothing from the status queues and does not
    // change the zip.
    if (httpStatus != 200) return {httpStatus, "<Error/>"};
    if (failCommands.count(request.command)) return {500, "<Error/>"};
    if (!rawAnswer.empty()) return {200, rawAnswer};
    if (rawAnswerFor.count(request.command)) return {200, rawAnswerFor.at(request.command)};
    const auto field = [&](const char* name) {
        const auto it = request.fields.find(name);
        return it == request.fields.end() ? std::string() : it->second;
    };
    if (request.command == "AllocAttributes") {
        std::string text = "<AllocAttributesResponse result=\"" + allocResult + "\">";
        std::vector<std::string> values = allocValues;
        if (values.empty()) {
            // A count of 3 gives V1, V2 and V3; a missing count reads as 0 and gives no values.
            for (int i = 1; i <= std::atoi(field("count").c_str()); ++i) values.push_back("V" + std::to_string(i));
        }
        for (const std::string& v : values) text += "<Value>" + escape(v) + "</Value>";
        return {200, text + "</AllocAttributesResponse>"};
    }
    if (request.command == "StartSending") {
        // A new transfer starts from an empty zip, so blocks of an earlier one cannot remain
        // behind a shorter one.
        zip_.clear();
        return {200,
                "<StartSendingResponse status=\"" + std::to_string(startStatus) + "\" handle=\"" + handle + "\"/>"};
    }
    if (request.command == "SendStatus") {
        int status = 2;
        if (!statusAnswers.empty()) {
            status = statusAnswers.front();
            statusAnswers.pop_front();
        }
        return {200, "<SendStatusResponse status=\"" + std::to_string(status) + "\"/>"};
    }
    if (request.command == "SendAllBatch") {
        zip_ = request.data;
        return {200, "<SendAllBatchResponse status=\"" + std::to_string(allBatchStatus) + "\" message=\"" +
                         escape(allBatchMessage) + "\"/>"};
    }
    if (request.command == "SendDataBlock") {
        // These three fields have to be present and numeric, since std::stoull throws on an empty
        // string.
        const size_t offset = std::stoull(field("offset"));
        const size_t length = std::stoull(field("length"));
        const size_t size = std::stoull(field("size"));
        // Of a zip of 10 bytes in blocks of 4, offsets 0 and 4 give 3, and offset 8 with length 2
        // reaches 10 and gives 2. A scripted status replaces this.
        int status = offset + length >= size ? 2 : 3;
        if (!blockStatuses.empty()) {
            status = blockStatuses.front();
            blockStatuses.pop_front();
        }
        // A block answered with any other status is not stored, so receivedZip() shows only what
        // the sender was told was taken.
        if (status == 2 || status == 3) {
            // Grows the zip to the end of this block first. Blocks may therefore arrive in any
            // order, with zero bytes filling a gap, and a block sent twice overwrites itself.
            if (zip_.size() < offset + request.data.size()) zip_.resize(offset + request.data.size());
            zip_.replace(offset, request.data.size(), request.data);
        }
        return {200, "<SendDataBlockResponse status=\"" + std::to_string(status) + "\"/>"};
    }
    return {400, "<Unknown/>"};
}

// ---- RawScanService

namespace {

bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // A single send may take only part of the data. MSG_NOSIGNAL turns a connection closed by
        // the peer into an error return instead of a signal that would end the test program.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `into` holds at least `size` bytes; false when the peer closes or 20 seconds pass in silence.
bool readUpTo(int fd, std::string& into, size_t size) {
    char buf[1 << 14];
    while (into.size() < size) {
        // The time limit starts anew for each piece, so a slow but steady sender is not cut off.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        // Asks for no more than is still missing, so the string never grows past the requested
        // size.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - into.size()), 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
    }
    return true;
}

std::string header(const std::string& head, const std::string& name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        // Comparing the colon too keeps a longer header name with the same beginning from
        // matching. The search starts after the first line break, which skips the request line.
        if (strncasecmp(head.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t start = at + name.size() + 1;
            while (start < head.size() && head[start] == ' ') ++start;
            return head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return {};
}

// Closes with a reset rather than an orderly end.
void resetAndClose(int fd) {
    // Lingering switched on with zero seconds makes close() discard unsent data and send a reset,
    // so the peer gets an error instead of an end of stream.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

}  // namespace

RawScanService::RawScanService() {
    // A small receive buffer, inherited by every connection, so that a stopped reader stalls its sender soon.
    listener_ = listenOnLoopback("raw scan service", port_, 4096);
    // Started last, because the thread polls listener_ as soon as it runs.
    acceptor_ = std::thread(&RawScanService::acceptLoop, this);
}

RawScanService::~RawScanService() {
    stopping_ = true;
    release();
    // The acceptor is joined before the others because it alone adds to threads_, which has no
    // lock; afterwards the list can no longer change.
    acceptor_.join();
    for (std::thread& t : threads_) t.join();
    ::close(listener_);
}

void RawScanService::faultAt(size_t dataRequest, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set this before the request arrives, since its number is taken as soon as its head has been
    // read. A number comes up once, so each fault strikes one request.
    faults_[dataRequest] = fault;
}

std::vector<RawScanService::Seen> RawScanService::seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::string RawScanService::receivedZip() {
    std::lock_guard<std::mutex> lock(mutex_);
    return zip_;
}

bool RawScanService::waitUntilStalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is not cleared again, so this returns at once for any stall after the first.
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return stalled_; });
}

bool RawScanService::stallOutlasted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outlasted_;
}

void RawScanService::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void RawScanService::acceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // Wakes every 50 milliseconds to look at stopping_, which bounds how long the destructor
        // waits for this loop.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        // Bounded: a test makes a few dozen requests at most.
        if (threads_.size() >= 200) {
            ::close(fd);
            continue;
        }
        // Finished threads stay in the list until the destructor joins them, so the limit above
        // counts all connections over the life of the service.
        threads_.emplace_back(&RawScanService::serve, this, fd);
    }
}

void RawScanService::serve(int fd) {
    std::string head;
    char c;
    // Reads the head byte by byte up to the blank line, so that no byte of the body is taken with
    // it and the body can be read by its length.
    while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0 || ::recv(fd, &c, 1, 0) != 1) {
            ::close(fd);
            return;
        }
        head += c;
    }
    // A missing header gives an empty string and so a length of 0, which is read as an empty body.
    const size_t bodySize = std::strtoull(header(head, "Content-Length").c_str(), nullptr, 10);
    const std::string contentType = header(head, "Content-Type");
    const bool data = contentType.rfind("multipart/form-data", 0) == 0;
    Fault fault = Fault::None;
    if (data) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only multipart requests advance the number, so XML requests in between do not shift
        // which block a fault strikes.
        const auto it = faults_.find(dataRequests_++);
        if (it != faults_.end()) fault = it->second;
    }
    std::string body;
    if (fault == Fault::StopReading) {
        // Takes at most 1024 bytes and leaves the rest in the socket, so a longer body fills the
        // small receive buffer and then blocks its sender.
        readUpTo(fd, body, std::min<size_t>(bodySize, 1024));
        std::unique_lock<std::mutex> lock(mutex_);
        stalled_ = true;
        changed_.notify_all();
        // Cleared under the lock that announces the stall, so a release() made before this stall
        // does not end it.
        released_ = false;
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; })) outlasted_ = true;
        lock.unlock();
        resetAndClose(fd);
        return;
    }
    if (fault == Fault::ResetInBody) {
        // Stops at half the announced size, for example 500 of 1001 bytes. The request is neither
        // stored nor added to seen_.
        readUpTo(fd, body, bodySize / 2);
        resetAndClose(fd);
        return;
    }
    if (!readUpTo(fd, body, bodySize)) {
        ::close(fd);
        return;
    }
    FakeScanService::Request request;
    if (data) {
        parseMultipart(contentType, body, request);
    } else {
        parseXml(body, request);
    }
    const auto field = [&](const char* name) {
        const auto it = request.fields.find(name);
        return it == request.fields.end() ? std::string() : it->second;
    };
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({request.command, request.command == "SendDataBlock" ? field("offset") : std::string()});
        if (request.command == "StartSending") {
            zip_.clear();
            answer = "<StartSendingResponse status=\"0\" handle=\"H-1\"/>";
        } else if (request.command == "SendStatus") {
            answer = "<SendStatusResponse status=\"2\"/>";
        } else if (request.command == "SendAllBatch") {
            zip_ = request.data;
            answer = "<SendAllBatchResponse status=\"1\" message=\"\"/>";
        } else if (request.command == "SendDataBlock") {
            const size_t offset = std::stoull(field("offset"));
            if (zip_.size() < offset + request.data.size()) zip_.resize(offset + request.data.size());
            zip_.replace(offset, request.data.size(), request.data);
            // Judged by the bytes that arrived, not by the "length" field: 2 bytes at offset 8 of
            // a size of 10 complete the zip.
            const bool last = offset + request.data.size() >= std::stoull(field("size"));
            answer = std::string("<SendDataBlockResponse status=\"") + (last ? "2" : "3") + "\"/>";
        } else {
            answer = "<Unknown/>";
        }
    }
    // Comes after the storing above, so the service has the data although the sender gets no
    // answer. A repeated block then overwrites the same bytes and appears twice in seen().
    if (fault == Fault::LoseAnswer) {
        ::close(fd);
        return;
    }
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                               std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n";
    // The header announces the full length even when half is sent: a block answer of 35 bytes is
    // cut to 17, so the client is left waiting for bytes that never come.
    sendAll(fd, status + (fault == Fault::TruncateAnswer ? answer.substr(0, answer.size() / 2) : answer));
    ::close(fd);
}

// ---- RecordingCallback

nsresult RecordingCallback::QueryInterface(const nsIID& iid, void** result) {
    if (iid.Equals(NS_GET_IID(zmozIScanExportCallback)) || iid.Equals(NS_GET_IID(nsISupports))) {
        // The count starts at zero, so the object must live on the heap and be held by a
        // reference; the last Release() deletes it.
        AddRef();
        *result = static_cast<zmozIScanExportCallback*>(this);
        return NS_OK;
    }
    *result = nullptr;
    return NS_NOINTERFACE;
}

nsresult RecordingCallback::exportDone(const nsAString& jobPath, bool done) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(done ? "done:" : "not done:", NS_ConvertUTF16toUTF8(jobPath));
    return NS_OK;
}

nsresult RecordingCallback::exportCancelled(const nsAString& jobPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("cancelled:", NS_ConvertUTF16toUTF8(jobPath));
    return NS_OK;
}

nsresult RecordingCallback::exportFailed(const nsAString& jobPath, const nsAString& userText, const nsAString& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored under the same lock as the event, so a test that waitFor() wakes for this failure
    // finds its texts in place.
    userText_ = NS_ConvertUTF16toUTF8(userText);
    detail_ = NS_ConvertUTF16toUTF8(detail);
    record("failed:", NS_ConvertUTF16toUTF8(jobPath));
    return NS_OK;
}

void RecordingCallback::record(const std::string& event, const std::string& jobPath) {
    events_.push_back(event + jobPath);
    // Looks at the disk while the export is still inside the callback, which shows whether the
    // lock file was gone before the end was reported. For a job "/a/1" it looks for "/a/1/lock".
    if (qmdisk::fileExists(qmdisk::Env::Default(), jobPath + "/lock")) ++toldWhileLocked_;
    changed_.notify_all();
}

size_t RecordingCallback::toldWhileLocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return toldWhileLocked_;
}

std::vector<std::string> RecordingCallback::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::string RecordingCallback::userText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return userText_;
}

std::string RecordingCallback::detail() {
    std::lock_guard<std::mutex> lock(mutex_);
    return detail_;
}

bool RecordingCallback::waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts all events since the object was made, not new ones: with one event recorded,
    // waitFor(2) waits for one more.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
}

// ---- RecordingListener

void RecordingListener::beginProgress(const Zeltrova::u8string& title, const Zeltrova::u8string&, uint32_t position,
                                      uint32_t range) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A title "Send" at 0 of 10 is kept as "begin Send 0/10". The second text is left out, and
    // updates leave out the title too.
    calls_.push_back("begin " + title + " " + std::to_string(position) + "/" + std::to_string(range));
}

void RecordingListener::endProgress(const Zeltrova::u8string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("end " + title);
}

void RecordingListener::updateProgress(const Zeltrova::u8string&, const Zeltrova::u8string&, uint32_t position,
                                       uint32_t range) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("update " + std::to_string(position) + "/" + std::to_string(range));
}

std::vector<std::string> RecordingListener::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// ---- FakeScanComponent

namespace {

class FakeDomain : public Counted<zmozIDomain> {
public:
    nsresult QueryInterface(const nsIID&, void** result) override {
        *result = nullptr;
        return NS_NOINTERFACE;
    }
    // Succeeds with a null owner, so a caller has to check the pointer as well as the result.
    nsresult GetOwner(nsISupports** owner) override {
        *owner = nullptr;
        return NS_OK;
    }
};

class FakeApplication : public Counted<zmozIApplication> {
public:
    // Keeps a plain pointer without a reference, so the component must outlive this object.
    explicit FakeApplication(FakeScanComponent* component) : component_(component) {}
    nsresult QueryInterface(const nsIID&, void** result) override {
        *result = nullptr;
        return NS_NOINTERFACE;
    }
    nsresult MessageBox(nsISupports*, uint32_t style, const nsAString& text, const nsAString&,
                        int32_t* answer) override {
        // Style 1 with the text "Retry?" is kept as "1 Retry?". Nothing is locked here, so a test
        // must not read the questions while a message box call is running.
        component_->questions.push_back(std::to_string(style) + " " + NS_ConvertUTF16toUTF8(text));
        *answer = component_->answer;
        return NS_OK;
    }

private:
    FakeScanComponent* component_;
};

std::string captionOf(zmozIScanBatchExport* service) {
    nsString caption;
    service->GetCaption(caption);
    return NS_ConvertUTF16toUTF8(caption);
}

}  // namespace

nsresult FakeScanComponent::QueryInterface(const nsIID& iid, void** result) {
    // Both base interfaces derive from nsISupports, so a request for it always takes the same one;
    // callers can then compare pointers for identity.
    if (iid.Equals(NS_GET_IID(zmozIScanComponent)) || iid.Equals(NS_GET_IID(nsISupports))) {
        AddRef();
        *result = static_cast<zmozIScanComponent*>(this);
        return NS_OK;
    }
    // With offerRequestor off, the component acts as one that gives no access to a domain or an
    // application.
    if (offerRequestor && iid.Equals(NS_GET_IID(nsIInterfaceRequestor))) {
        AddRef();
        *result = static_cast<nsIInterfaceRequestor*>(this);
        return NS_OK;
    }
    *result = nullptr;
    return NS_NOINTERFACE;
}

nsresult FakeScanComponent::RegisterBatchExport(zmozIScanBatchExport* service) {
    // A refusal leaves both the list and the log unchanged; otherwise the list holds a reference
    // until the service is unregistered.
    if (refuseRegister) return NS_ERROR_FAILURE;
    registered.emplace_back(service);
    log.push_back("register " + captionOf(service));
    return NS_OK;
}

nsresult FakeScanComponent::UnregisterBatchExport(zmozIScanBatchExport* service) {
    if (refuseUnregister) return NS_ERROR_FAILURE;
    for (auto it = registered.begin(); it != registered.end(); ++it) {
        if (it->get() == service) {
            // Drops the list's reference before the caption is read below, so the caller must hold
            // one of its own during the call.
            registered.erase(it);
            break;
        }
    }
    // A service that was not registered is logged too and also gets NS_OK.
    log.push_back("unregister " + captionOf(service));
    return NS_OK;
}

nsresult FakeScanComponent::GetBatchExportCount(uint32_t* count) {
    *count = static_cast<uint32_t>(registered.size());
    return NS_OK;
}

nsresult FakeScanComponent::GetBatchExport(uint32_t index, zmozIScanBatchExport** service) {
    // On failure the output pointer is left as it was; on success the caller receives a reference
    // that it must release.
    if (index >= registered.size()) return NS_ERROR_FAILURE;
    *service = registered[index].get();
    (*service)->AddRef();
    return NS_OK;
}

nsresult FakeScanComponent::GetInterface(const nsIID& iid, void** result) {
    nsISupports* object = nullptr;
    if (iid.Equals(NS_GET_IID(zmozIDomain))) {
        object = static_cast<zmozIDomain*>(new FakeDomain());
    } else if (iid.Equals(NS_GET_IID(zmozIApplication))) {
        object = static_cast<zmozIApplication*>(new FakeApplication(this));
    } else {
        *result = nullptr;
        return NS_NOINTERFACE;
    }
    // Each call makes a new object with a count of zero. This first reference goes to the caller,
    // whose Release() deletes the object.
    object->AddRef();
    *result = object;
    return NS_OK;
}

std::map<std::string, std::string> unzipAll(const std::string& zipBytes, const std::string& scratchFolder) {
    // The zip reader opens a path, so the bytes go through a file that each call with the same
    // folder overwrites.
    const std::string path = scratchFolder + "/received.zip";
    zeltrova_test::writeFile(path, zipBytes);
    std::map<std::string, std::string> entries;
    unzFile zip = unzOpen64(path.c_str());
    // Bytes that are not a zip give an empty map, the same as a zip without entries.
    if (!zip) return entries;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        std::string content(info.uncompressed_size, '\0');
        unzOpenCurrentFile(zip);
        // An empty entry needs no read. The string already has the uncompressed size, so the read
        // fills it in place.
        if (!content.empty()) unzReadCurrentFile(zip, content.data(), static_cast<unsigned>(content.size()));
        unzCloseCurrentFile(zip);
        // If a name occurs twice in the zip, the later entry replaces the earlier one.
        entries[name] = content;
    }
    unzClose(zip);
    return entries;
}

int listenOnLoopback(const char* who, int& port, int receiveBuffer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) throw std::runtime_error(std::string(who) + ": no socket");
    // Set before listen(), because accepted connections take over the buffer size of the listening
    // socket.
    if (receiveBuffer != 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, so bind() picks a free one and getsockname() writes it
    // back into the address.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error(std::string(who) + ": cannot listen");
    }
    port = ntohs(address.sin_port);
    return listener;
}

int openConnection(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("test connection: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("test connection: cannot connect");
    }
    return fd;
}

void closeConnection(int fd) { ::close(fd); }

std::vector<int> closeAsLowestFree(int fd) {
    std::vector<int> fillers;
    for (;;) {
        const int next = ::open("/dev/null", O_RDONLY);
        if (next < 0) throw std::runtime_error("test connection: no descriptor left");
        // open() returns the lowest free number. With fd 7 and 4 and 6 free, it yields 4, 6 and
        // then 8: the 8 is closed again, 4 and 6 are returned, and closing 7 makes it the lowest
        // free. No other thread may open or close descriptors meanwhile.
        if (next > fd) {
            ::close(next);
            break;
        }
        fillers.push_back(next);
    }
    ::close(fd);
    return fillers;
}

bool isShutDown(int fd) {
    char byte;
    // Peeking leaves waiting data for its real reader, and not waiting makes an idle open socket
    // return -1. Zero means the end of the stream, which an orderly close by the peer also gives;
    // unread data hides it until read.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

bool hasSendLimit(int fd) {
    timeval limit{};
    socklen_t length = sizeof limit;
    // A limit of zero is how the system reports that sends may block forever. A descriptor that
    // cannot be queried counts as having no limit.
    return ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) == 0 && (limit.tv_sec != 0 || limit.tv_usec != 0);
}

}  // namespace scan_test

