// Many TCP connections from one loopback address to a server of this machine, for tests of what a server does while
// one address holds them, and a single exchange from another address to see whether it is still answered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltrova_test {

// Connections from one address to 127.0.0.1:port. Each is opened without waiting for the server, sends prefix once it
// is connected and then stays silent; one that the server closes (or that cannot connect) is opened again, a
// bounded number of times in all, until the crowd ends. A thread of its own does this.
class Crowd {
public:
    // from: a loopback address of this machine (127.0.0.2, for example) that every connection is bound to.
    Crowd(std::string from, uint16_t port, std::string prefix);
    // Closes every connection.
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Keeps count connections open or opening; fewer when the process has not enough file descriptors (raised to
    // the hard limit first). The number it keeps.
    size_t hold(size_t count);
    // Connections that have been connected so far, counted once each (those opened again count again).
    size_t connectedSoFar() const { return connected_; }
    // Connections that the server has closed so far.
    size_t closedByServer() const { return closed_; }

private:
    struct Peer {
        int fd = -1;
        bool connected = false;
    };
    // Opens peer's connection anew; false when no socket could be made.
    bool open(Peer& peer);
    void run();

    const std::string from_;
    const uint16_t port_;
    const std::string prefix_;
    std::mutex mutex_;  // guards peers_ against hold() while the thread runs
    std::vector<Peer> peers_;
    std::atomic<size_t> connected_{0}, closed_{0};
    size_t reopenBudget_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What one exchange with a server got.
struct Exchange {
    bool ended = false;    // the server ended the connection (closed or reset it) within the time
    std::string received;  // what it sent before
};

// Connects from address `from` to 127.0.0.1:port, sends request (may be empty) and reads until the server ends the
// connection or timeoutMs have passed since the start. With endSending, the client's side of the connection is shut
// down once the request is sent, as by a client that sends nothing more.
Exchange exchange(const std::string& from, uint16_t port, const std::string& request, int timeoutMs,
                  bool endSending = false);

}  // namespace zeltrova_test
