/*
 * Builds the requests for a scan web service and reads its XML answers. The small commands write
 * one XML element with attributes and are handed the parsed root of the answer. The data commands
 * stream a multipart body: the constructor prepares the text before and after the file bytes,
 * getRawData delivers the whole in pieces, receiveData collects the answer and processResponse
 * parses it. Position, open file and answer live in the object, so rewind must come before the
 * body is sent again. Both kinds share the root and status checks.
 */
#include "DovrastSend.h"

#include <climits>
#include <cstdio>
#include <random>

#include "qmdisk.h"
#include "qmxml.h"

namespace {

// Makes a document of a single element that carries the attributes in the order given; the text is
// empty when the document cannot be created.
std::string requestText(const char* root, std::initializer_list<std::pair<const char*, std::string>> attributes) {
    qmxml::XMLDocPtr doc;
    Zeltrova::u8string text;
    if (!doc.create(root)) return text;
    qmxml::Node node = doc.getRootElement();
    for (const auto& [name, value] : attributes) node.setPropertyString(name, value);
    doc.saveBuffer(text, false);
    return text;
}

// Callers run this before they read attributes, so that an answer to something else is not taken
// for a status.
bool expectRoot(xmlNodePtr root, const char* name, ZeltrovaException& ex) {
    const qmxml::Node node(root);
    if (node.isName(name)) return true;
    ZEX_ADD(ex, std::string("Unexpected answer, expected ") + name + ", found: " + node.getName());
    return false;
}

// A whole decimal number from attribute name; false with an entry in ex when absent or malformed.
bool numberAttribute(xmlNodePtr root, const char* name, long long& value, ZeltrovaException& ex) {
    Zeltrova::u8string text;
    if (!qmxml::getPropertyString(root, name, text) || !text.toIntStrict(value)) {
        ZEX_ADD(ex, std::string("Answer without a valid ") + name);
        return false;
    }
    return true;
}

// A decimal number that does not fit its field is the peer's fault, not a value to wrap round.
bool statusAttribute(xmlNodePtr root, int32_t& status, ZeltrovaException& ex) {
    Zeltrova::u8string text;
    qmxml::getPropertyString(root, "status", text);
    // Skips exactly one leading sign. For "-5" the first other character is at 1, so digits is 1;
    // for "--5" it is at 2, digits stays 0 and the text does not count as decimal.
    const size_t digits = text.find_first_not_of("+-") == 1 ? 1 : 0;
    const bool decimal = text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
    long long value = 0;
    // Only decimal text gets the range message: "3000000000" exceeds the 2147483647 that fits the
    // field. Absent or other text, such as "abc", goes on to numberAttribute and is reported there
    // as invalid.
    if (decimal && (!text.toIntStrict(value) || value < INT32_MIN || value > INT32_MAX)) {
        ZEX_ADD(ex, "Answer with status out of range: " + text);
        return false;
    }
    if (!numberAttribute(root, "status", value, ex)) return false;
    status = static_cast<int32_t>(value);
    return true;
}

// Field values stand on lines of their own in the body: line breaks become blanks.
std::string oneLine(std::string value) {
    for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return value;
}

// Nothing searches the file for the boundary; four random numbers of eight hex digits each make a
// clash with its bytes practically impossible. The text takes 20 + 32 characters and a null, which
// fits the buffer.
std::string makeBoundary() {
    std::random_device random;
    char buf[64];
    std::snprintf(buf, sizeof buf, "----ZeltrovaBoundary%08x%08x%08x%08x", random(), random(), random(), random());
    return buf;
}

}  // namespace

// ---- XML commands

DovrastSendAllocAttributes::DovrastSendAllocAttributes(const Zeltrova::u8string& user_, const Zeltrova::u8string& info_,
                                                       int32_t count_)
    : user(user_), info(info_), count(count_) {}

void DovrastSendAllocAttributes::writeRequest(Zeltrova::u8string& text) const {
    text = requestText("AllocAttributes", {{"user", user}, {"info", info}, {"count", std::to_string(count)}});
}

bool DovrastSendAllocAttributes::processResponse(xmlNodePtr root, ZeltrovaException& ex) {
    if (!expectRoot(root, "AllocAttributesResponse", ex)) return false;
    Zeltrova::u8string result;
    qmxml::getPropertyString(root, "result", result);
    // The return value tells whether the answer was understood, ok whether the service agreed: a
    // result other than "OK", or none, still returns true.
    ok = result == "OK";
    // Emptied so that a command used again does not mix old and new values.
    values.clear();
    for (xmlNodePtr v = qmxml::getChildElement(root, "Value"); v; v = qmxml::getNextElement(v, "Value")) {
        values.push_back(qmxml::getElementText(v));
    }
    return true;
}

DovrastSendStartSending::DovrastSendStartSending(const Zeltrova::u8string& user_, const Zeltrova::u8string& info_,
                                                 uint64_t size_, const Zeltrova::u8string& options_)
    : user(user_), info(info_), options(options_), size(size_) {}

void DovrastSendStartSending::writeRequest(Zeltrova::u8string& text) const {
    text = requestText("StartSending",
                       {{"user", user}, {"info", info}, {"size", std::to_string(size)}, {"options", options}});
}

bool DovrastSendStartSending::processResponse(xmlNodePtr root, ZeltrovaException& ex) {
    if (!expectRoot(root, "StartSendingResponse", ex) || !statusAttribute(root, status, ex)) return false;
    // An answer without a handle leaves it empty and still counts as read, so the caller has to
    // look at both status and handle.
    handle.clear();
    qmxml::getPropertyString(root, "handle", handle);
    return true;
}

void DovrastSendSendStatus::writeRequest(Zeltrova::u8string& text) const {
    text = requestText("SendStatus", {{"handle", handle}});
}

bool DovrastSendSendStatus::processResponse(xmlNodePtr root, ZeltrovaException& ex) {
    return expectRoot(root, "SendStatusResponse", ex) && statusAttribute(root, status, ex);
}

// ---- multipart commands

DovrastSendCommandDataHTTPRequest::DovrastSendCommandDataHTTPRequest(
    std::vector<std::pair<std::string, std::string>> fields, const char* partName, const char* partFileName,
    const char* partType, qmdisk::Env* env_, std::string path_, uint64_t offset_, uint64_t length_,
    DovrastSendProgressI* progress_, uint64_t progressBase_, uint64_t progressTotal_)
    : boundary(makeBoundary()),
      env(env_),
      path(std::move(path_)),
      offset(offset_),
      length(length_),
      progress(progress_),
      progressBase(progressBase_),
      progressTotal(progressTotal_) {
    // Each field becomes a part of its own: boundary line, disposition, blank line, value. The
    // boundary must exist by now, which the initialisers above ensure.
    for (const auto& [name, value] : fields) {
        head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                oneLine(value) + "\r\n";
    }
    // The file part's header ends with a blank line, so the file bytes follow head directly.
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + partName + "\"; filename=\"" +
            partFileName + "\"\r\nContent-Type: " + partType + "\r\n\r\n";
    // The leading line break belongs to the boundary and not to the file's data; the closing "--"
    // marks the end of the body.
    tail = "\r\n--" + boundary + "--\r\n";
}

// Prepares no head or tail, only the status and a boundary.
DovrastSendCommandDataHTTPRequest::DovrastSendCommandDataHTTPRequest(int32_t status_)
    : status(status_), boundary(makeBoundary()) {}

// The object owns both, so a root node obtained from parseAnswer must not be used after this.
DovrastSendCommandDataHTTPRequest::~DovrastSendCommandDataHTTPRequest() {
    if (file) std::fclose(file);
    if (answerDoc) xmlFreeDoc(answerDoc);
}

// Must equal what getRawData delivers in total: a head of 300, a slice of 1000 and a tail of 60
// bytes give 1360.
uint64_t DovrastSendCommandDataHTTPRequest::getRequestSize() const { return head.size() + length + tail.size(); }

// Closing the file makes the next getRawData open it again and seek to the start of the slice.
void DovrastSendCommandDataHTTPRequest::rewind() {
    position = 0;
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

// Treats head, file slice and tail as one range that position runs through. The loop may cross
// from one to the next within a call, so a big buffer can take the whole body at once. Returns the
// bytes written, 0 at the end and -1 when the file fails.
ssize_t DovrastSendCommandDataHTTPRequest::getRawData(char* buffer, size_t size) {
    size_t written = 0;
    while (written < size) {
        if (position < head.size()) {
            const size_t n = std::min(size - written, head.size() - position);
            head.copy(buffer + written, n, position);
            written += n;
            position += n;
        } else if (position < head.size() + length) {
            const uint64_t done = position - head.size();
            if (!file) {
                // Opened when the first file byte is needed and kept open between calls; later
                // reads simply continue, so one seek is enough.
                file = qmdisk::File(path).open(env, "rb");
                if (!file || fseeko(file, static_cast<off_t>(offset + done), SEEK_SET) != 0) return -1;
            }
            // Limited to the slice as well as the buffer, so that a block never runs on into the
            // bytes of the next one.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(size - written, length - done));
            const size_t n = std::fread(buffer + written, 1, want, file);
            if (n != want) return -1;  // the file shrank or cannot be read
            written += n;
            position += n;
            if (progress && progressTotal > 0) {
                // Maps the whole file, not just this slice, to 10 to 97. In a 1000-byte file, a
                // block at offset 500 with 250 bytes read gives 10 + 87 * 750 / 1000 = 75.
                // Multiplying first keeps the integer division from giving 0 until the end.
                const auto value = static_cast<uint32_t>(10 + 87 * (progressBase + done + n) / progressTotal);
                // Small buffers often give the same value again; only a change is passed on.
                if (value != lastReported && value <= 97) {
                    lastReported = value;
                    progress->sendProgress(value, 100);
                }
            }
        } else if (position < getRequestSize()) {
            const size_t at = static_cast<size_t>(position - head.size() - length);
            const size_t n = std::min(size - written, tail.size() - at);
            tail.copy(buffer + written, n, at);
            written += n;
            position += n;
        } else {
            break;
        }
    }
    return static_cast<ssize_t>(written);
}

bool DovrastSendCommandDataHTTPRequest::receiveData(const char* data, size_t size) {
    // Tested before the append, so the stored answer never grows beyond the limit.
    if (answer.size() + size > kMaxAnswer) return false;
    answer.append(data, size);
    return true;
}

xmlNodePtr DovrastSendCommandDataHTTPRequest::parseAnswer(const char* rootName, ZeltrovaException& ex) {
    // Frees the document of an earlier call, which makes the root returned then invalid.
    if (answerDoc) xmlFreeDoc(answerDoc);
    answerDoc = qmxml::loadBuffer(answer.data(), answer.size(), "the scan web service's answer", ex);
    xmlNodePtr root = answerDoc ? xmlDocGetRootElement(answerDoc) : nullptr;
    if (!root) {
        ZEX_ADD(ex, "Cannot parse received data :\n" + answer);
        return nullptr;
    }
    // The root points into answerDoc, which stays owned here; the caller must not free it.
    return expectRoot(root, rootName, ex) ? root : nullptr;
}

// Sends the zip file whole: the slice starts at 0 and is zipSize long, so this one request moves
// the progress through its full range.
DovrastSendSendAllBatch::DovrastSendSendAllBatch(const Zeltrova::u8string& user, const Zeltrova::u8string& info,
                                                 const Zeltrova::u8string& options, qmdisk::Env* env,
                                                 const std::string& zipPath, uint64_t zipSize,
                                                 DovrastSendProgressI* progress)
    : DovrastSendCommandDataHTTPRequest({{"command", "SendAllBatch"},
                                         {"user", user},
                                         {"info", info},
                                         {"options", options},
                                         {"size", std::to_string(zipSize)}},
                                        "batch", "batch.zip", "application/zip", env, zipPath, 0, zipSize, progress,
                                        0, zipSize) {}

bool DovrastSendSendAllBatch::processResponse(ZeltrovaException& ex) {
    xmlNodePtr root = parseAnswer("SendAllBatchResponse", ex);
    if (!root || !statusAttribute(root, status, ex)) return false;
    // The message is optional; clearing it keeps the text of an earlier answer from standing
    // beside a new status.
    message.clear();
    qmxml::getPropertyString(root, "message", message);
    return true;
}

// The offset serves three times: as a field for the service, as the place to read from and as the
// progress base. A second block at 500 of 1000 bytes thus goes on from 53 instead of starting
// again at 10.
DovrastSendSendDataBlock::DovrastSendSendDataBlock(const Zeltrova::u8string& handle, qmdisk::Env* env,
                                                   const std::string& zipPath, uint64_t offset, uint64_t length,
                                                   uint64_t zipSize, DovrastSendProgressI* progress)
    : DovrastSendCommandDataHTTPRequest({{"command", "SendDataBlock"},
                                         {"handle", handle},
                                         {"offset", std::to_string(offset)},
                                         {"length", std::to_string(length)},
                                         {"size", std::to_string(zipSize)}},
                                        "block", "block.bin", "application/octet-stream", env, zipPath, offset,
                                        length, progress, offset, zipSize) {}

bool DovrastSendSendDataBlock::processResponse(ZeltrovaException& ex) {
    xmlNodePtr root = parseAnswer("SendDataBlockResponse", ex);
    return root && statusAttribute(root, status, ex);
}
