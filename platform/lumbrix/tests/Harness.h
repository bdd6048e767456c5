// A QDX2 server on a free loopback port for tests, with what it logged and received, and clients for it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Lumbrix.h"
#include "TempDir.h"

namespace lumbrix_test {

// Everything a client's event callback saw.
struct Events {
    std::mutex mutex;
    std::vector<int32_t> types;
    std::vector<std::string> texts;  // per event: its message, name or identifier, when it has one
    std::vector<int32_t> codes;      // per event: its code or status, when it has one

    static int32_t callback(LumbrixHandle handle, int32_t type, void* data, void* context);
    int count(int32_t type);
    // Text and code of the last event of type; false when there was none.
    bool last(int32_t type, std::string& text, int32_t& code);
};

class Harness {
public:
    // Accepts the login "user" with password "pass-word", refuses every other; takes every document unless
    // refuseWith is set. env (may be null) wraps the server's file I/O; adjust (may be empty) changes the
    // server's configuration before it starts.
    explicit Harness(qmdisk::Env* env = nullptr, const std::function<void(LumbrixServerConfig&)>& adjust = {});
    ~Harness();

    uint16_t port() const { return lumbrixServerGetPort(server_); }
    LumbrixServer* server() { return server_; }
    const std::string& spool() const { return spool_; }
    // "port=<port>;user=<user>;password=<password>".
    std::string connection(const std::string& user = "user", const std::string& password = "pass-word") const;
    // Logs in (and activates unless told otherwise); fails the test on an error.
    LumbrixHandle connect(Events* events = nullptr, const LumbrixHelloData* hello = nullptr, bool activate = true);

    std::vector<LumbrixReceivedDocument> received();
    // Page contents of the received documents, in order.
    std::vector<std::string> receivedContents();
    std::vector<std::string> logLines();
    // Files left in the spool folder.
    std::vector<std::string> spoolFiles();
    void refuseWith(const std::string& message);

private:
    zeltrova_test::TempDir dir_;
    std::string spool_;
    LumbrixServer* server_ = nullptr;
    std::vector<LumbrixHandle> handles_;
    std::mutex mutex_;
    std::vector<LumbrixReceivedDocument> received_;
    std::vector<std::string> contents_;
    std::vector<std::string> log_;
    std::string refusal_;
};

}  // namespace lumbrix_test
