// qdx2d run as a program, for tests and benchmarks (scripts have qdx2d-start.sh): configured for 127.0.0.1 in a
// folder of the caller's, which also takes what it stores (out/) and what it prints (stdout, stderr).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Env.h"
#include "Process.h"

namespace qdx2d {

// User name and password of each login that qdx2d accepts.
using Logins = std::vector<std::pair<std::string, std::string>>;

// A configuration for 127.0.0.1 on port ("0": qdx2d picks one), storing into output, with extra (XML elements)
// before the Output element.
std::string loopbackConfig(const std::string& output, const Logins& logins, const std::string& port = "0",
                           const std::string& extra = "");

// Stopped (SIGTERM, then killed after 10 s) when the object goes.
class Daemon {
public:
    // Writes folder/qdx2d.xml (mode 0600) from loopbackConfig with the output folder/out; nothing runs yet. Its
    // files (the configuration, what it prints, the folders it stored) are read and written through env.
    Daemon(qmdisk::Env* env, std::string program, std::string folder, const Logins& logins,
           const std::string& port = "0", const std::string& extra = "");
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts it and waits up to 10 s for the line that names its port. False, with the reason in error when given,
    // when it cannot start, ends first (wait() then gives its exit code) or names no port.
    bool start(std::string* error = nullptr);
    // SIGTERM, then its exit code; -1 when it did not end within 10 s.
    int stop();
    // Its exit code once it has ended, waiting up to 10 s; -1 when it still runs.
    int wait();
    // SIGKILL: no chance to clean up.
    void kill();

    uint16_t port() const { return port_; }
    // Its process id while it runs.
    pid_t pid() const { return process_.pid(); }
    // Before start: sets name=value in its environment, which is otherwise a copy of ours.
    void setEnv(const std::string& name, const std::string& value) { process_.setEnv(name, value); }
    // "server=127.0.0.1;port=<port>;user=<user>;password=<password>", for docfeeder and the library.
    std::string connection(const std::string& user, const std::string& password) const;
    const std::string& output() const { return output_; }
    std::string output(const std::string& name) const { return output_ + "/" + name; }
    // The document folders stored so far, by name (its work folder left out).
    std::vector<std::string> folders() const;
    // What is left in its work folder.
    std::vector<std::string> leftInWork() const;
    // Its standard output, then its standard error.
    std::string printed() const;

private:
    qmdisk::Env* env_;
    std::string program_;
    std::string folder_;
    std::string output_;
    bool configured_ = false;
    qmbase::Process process_;
    uint16_t port_ = 0;
};

}  // namespace qdx2d
