// Test peers of the export: a loopback scan web service speaking the documented exchange, and recording
// stand-ins of the capture client's scan component, export callback and progress listener.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nsIInterfaceRequestor.h"
#include "zmozScan.h"

struct mg_context;
struct mg_connection;

namespace scan_test {

// A scan web service on 127.0.0.1 (a free port) for the life of the object.
class FakeScanService {
public:
    struct Request {
        std::string uri;
        std::string command;                        // the XML root element or the "command" field
        std::map<std::string, std::string> fields;  // XML attributes or multipart text fields
        std::string data;                           // the multipart binary part
    };

    FakeScanService();
    ~FakeScanService();
    FakeScanService(const FakeScanService&) = delete;
    FakeScanService& operator=(const FakeScanService&) = delete;

    // One service for the whole test program (stopping a server takes seconds), reset to its defaults: call it
    // once at the start of each case.
    static FakeScanService& shared();
    // Ends the previous case: releases a hold, waits (at most 20 seconds, else throws std::runtime_error) until no
    // request of it is still being served, then forgets the requests and the received zip and restores the default
    // script.
    void reset();

    int port() const { return port_; }
    std::vector<Request> requests();
    std::vector<std::string> commands();
    // The zip as received whole, or assembled from the blocks that were taken.
    std::string receivedZip();

    // While held, requests wait (at most 10 seconds) until release. A request that waits in one hold goes on at
    // its release, even when a new hold has begun before it woke.
    void hold();
    void release();
    // Waits (at most 20 seconds) until a request is waiting in the current hold.
    bool waitUntilHeld();

    // Script; change before requests arrive.
    int httpStatus = 200;          // any other status answers with that status and no command answer
    std::string rawAnswer;         // when set, the body of every answer
    std::map<std::string, std::string> rawAnswerFor;  // the body of the answers to one command
    std::set<std::string> failCommands;  // commands answered with status 500
    std::string allocResult = "OK";
    std::vector<std::string> allocValues;  // empty: "V1".."Vn"
    int startStatus = 0;
    std::string handle = "H-1";
    std::deque<int> blockStatuses;  // answers to data blocks; when none left: 3, or 2 for the last block
    std::deque<int> statusAnswers;  // answers to status queries; when none left: 2
    int allBatchStatus = 1;
    std::string allBatchMessage;

private:
    static int handle_(mg_connection* conn, void* self);
    std::pair<int, std::string> answer(const Request& request);

    mg_context* ctx_ = nullptr;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    uint64_t holds_ = 0;     // holds begun so far; the current one while held_
    int waiting_ = 0;        // requests waiting in the current hold
    int serving_ = 0;        // requests inside the handler
    std::vector<Request> requests_;
    std::string zip_;
};

// A scan web service on 127.0.0.1 (a free port) written on plain sockets, so that a test can break the transport
// of a chosen data request (a block or a whole batch): cut the connection in the middle of its body, close
// without answering after storing it, send half an answer, or stop reading its body. One connection per request.
class RawScanService {
public:
    enum class Fault { None, ResetInBody, LoseAnswer, TruncateAnswer, StopReading };
    struct Seen {
        std::string command;
        std::string offset;  // of a data block; empty for other requests
        bool operator==(const Seen&) const = default;
    };

    RawScanService();
    ~RawScanService();
    RawScanService(const RawScanService&) = delete;
    RawScanService& operator=(const RawScanService&) = delete;

    int port() const { return port_; }
    // The fault for the data request of that number (from 0, in arrival order).
    void faultAt(size_t dataRequest, Fault fault);
    // Requests whose body was read whole, in order.
    std::vector<Seen> seen();
    // The zip as stored: whole, or assembled from the blocks at their offsets.
    std::string receivedZip();
    // Waits (at most 20 seconds) until a connection has stopped reading.
    bool waitUntilStalled();
    // Whether a stopped connection was still held when the test ended the exchange; a stopped connection is
    // held until release() or for 20 seconds, whichever comes first.
    bool stallOutlasted();
    void release();

private:
    void acceptLoop();
    void serve(int fd);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<size_t, Fault> faults_;
    size_t dataRequests_ = 0;
    std::vector<Seen> seen_;
    std::string zip_;
    bool stalled_ = false, released_ = false, outlasted_ = false;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Counts references and deletes itself at zero, for the fakes below.
template <class Interface>
class Counted : public Interface {
public:
    uint32_t AddRef() override { return ++count_; }
    uint32_t Release() override {
        const uint32_t left = --count_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<uint32_t> count_{0};
};

// Records how exports ended, in order: "done:<path>", "cancelled:<path>", "failed:<path>".
class RecordingCallback : public Counted<zmozIScanExportCallback> {
public:
    nsresult QueryInterface(const nsIID& iid, void** result) override;
    nsresult exportDone(const nsAString& jobPath, bool done) override;
    nsresult exportCancelled(const nsAString& jobPath) override;
    nsresult exportFailed(const nsAString& jobPath, const nsAString& userText, const nsAString& detail) override;

    std::vector<std::string> events();
    std::string userText();
    std::string detail();
    // Waits (at most 10 seconds) until n events arrived.
    bool waitFor(size_t n);
    // How many ends arrived while the job folder still had its "lock" file.
    size_t toldWhileLocked();

private:
    // Records one event; mutex_ held.
    void record(const std::string& event, const std::string& jobPath);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    size_t toldWhileLocked_ = 0;
    std::string userText_, detail_;
};

// Records progress calls as "begin", "end" and "update <position>/<range>".
class RecordingListener : public ZeltrovaProgressListener {
public:
    void beginProgress(const Zeltrova::u8string& title, const Zeltrova::u8string& text, uint32_t position,
                       uint32_t range) override;
    void endProgress(const Zeltrova::u8string& title) override;
    void updateProgress(const Zeltrova::u8string& title, const Zeltrova::u8string& text, uint32_t position,
                        uint32_t range) override;
    std::vector<std::string> calls();

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A scan component that keeps what is registered, refuses (un)registration on demand, and reaches a domain and
// an application whose message box answers `answer`.
class FakeScanComponent : public Counted<zmozIScanComponent>, public nsIInterfaceRequestor {
public:
    nsresult QueryInterface(const nsIID& iid, void** result) override;
    uint32_t AddRef() override { return Counted<zmozIScanComponent>::AddRef(); }
    uint32_t Release() override { return Counted<zmozIScanComponent>::Release(); }
    nsresult RegisterBatchExport(zmozIScanBatchExport* service) override;
    nsresult UnregisterBatchExport(zmozIScanBatchExport* service) override;
    nsresult GetBatchExportCount(uint32_t* count) override;
    nsresult GetBatchExport(uint32_t index, zmozIScanBatchExport** service) override;
    nsresult GetInterface(const nsIID& iid, void** result) override;

    std::vector<nsCOMPtr<zmozIScanBatchExport>> registered;
    std::vector<std::string> log;  // "register <caption>", "unregister <caption>"
    bool refuseRegister = false, refuseUnregister = false, offerRequestor = true;
    int32_t answer = zmozIApplication::kAnswerYes;
    std::vector<std::string> questions;
};

// A socket listening on 127.0.0.1 at a port the system picks, given in port; receiveBuffer, when not 0, is the
// receive buffer every accepted connection inherits. Throws std::runtime_error naming who when it cannot listen.
int listenOnLoopback(const char* who, int& port, int receiveBuffer = 0);

// Plain TCP connections of the test itself, to see what the export does to sockets that are not its own.
// A connection to 127.0.0.1:port; throws std::runtime_error when it cannot be made.
int openConnection(int port);
void closeConnection(int fd);
// Closes fd so that its number is the lowest free one: every free number below it is taken first by a
// descriptor of its own, which the caller closes (closeConnection) when done.
std::vector<int> closeAsLowestFree(int fd);
// Whether fd's socket was shut down for reading (a read finds the end at once); false while it waits for data.
bool isShutDown(int fd);
// Whether sends on fd have a time limit.
bool hasSendLimit(int fd);

// Unpacks a zip held in memory: entry name to content.
std::map<std::string, std::string> unzipAll(const std::string& zipBytes, const std::string& scratchFolder);

}  // namespace scan_test
