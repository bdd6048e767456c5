/*
 * Keeps many silent loopback connections open against a server and, apart from that, runs single
 * timed exchanges. hold() opens sockets on the calling thread and starts one background thread,
 * which finishes the connects, sends the prefix, reads answers away and reopens what ended. Both
 * work on the same list of peers, so the thread holds the mutex for a whole round and releases it
 * only between rounds. exchange() runs on its caller's thread against one deadline.
 */
#include "Crowd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zeltrova_test {

namespace {

// A non-blocking socket bound to from and connecting to 127.0.0.1:port; -1 when it cannot be made.
int startConnect(const std::string& from, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    // The local port stays 0, so bind fixes only the address and the system picks a free port.
    // EINPROGRESS is the normal answer of a non-blocking connect; callers read the outcome from
    // SO_ERROR later.
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Counts the entries of /proc/self/fd, including the two dot entries and the descriptor of the
// listing itself, so the result is slightly high; 0 when the folder cannot be opened.
size_t openDescriptors() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// Waits until fd is ready for events or the deadline passes; false then.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each pass, so a poll interrupted by a signal does not extend the
        // deadline. Less than a whole millisecond rounds down to 0 and counts as passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

Crowd::Crowd(std::string from, uint16_t port, std::string prefix)
    : from_(std::move(from)), port_(port), prefix_(std::move(prefix)) {}

Crowd::~Crowd() {
    // The thread must have ended before the sockets are closed, since it uses peers_ without
    // regard to the destructor. It sees stop_ once its round is over.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Peer& peer : peers_) {
        if (peer.fd >= 0) ::close(peer.fd);
    }
}

size_t Crowd::hold(size_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Room for the server under test in the same process: its listener, workers' connections, files.
    const size_t spare = 512;
    const size_t inUse = openDescriptors();
    // With a limit of 1024 and 20 descriptors in use, 1024 - 20 - 512 leaves 492. The comparison
    // comes first because the unsigned subtraction would wrap below zero.
    const size_t most = limit.rlim_cur > inUse + spare ? static_cast<size_t>(limit.rlim_cur) - inUse - spare : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    while (peers_.size() < count && peers_.size() < most) {
        Peer peer;
        if (!open(peer)) break;
        peers_.push_back(peer);
    }
    // One budget shared by the whole crowd: 100 peers may be reopened 2000 times together.
    reopenBudget_ = 20 * peers_.size();
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return peers_.size();
}

bool Crowd::open(Peer& peer) {
    if (peer.fd >= 0) ::close(peer.fd);
    peer.fd = startConnect(from_, port_);
    peer.connected = false;
    return peer.fd >= 0;
}

void Crowd::run() {
    std::vector<pollfd> polled;
    char buffer[4096];
    while (!stop_) {
        std::lock_guard<std::mutex> lock(mutex_);
        polled.clear();
        for (const Peer& peer : peers_) {
            polled.push_back({peer.fd, static_cast<short>(peer.connected ? POLLIN : POLLOUT), 0});
        }
        // polled was filled under this same lock, so index i means the same peer in both lists.
        // poll ignores entries whose fd is -1 and leaves their revents 0.
        if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
        for (size_t i = 0; i < peers_.size(); ++i) {
            Peer& peer = peers_[i];
            if (peer.fd < 0 || polled[i].revents == 0) continue;
            bool ended = false;
            if (!peer.connected) {
                int error = 0;
                socklen_t size = sizeof error;
                // Being writable only says that the connect has finished; SO_ERROR says how. A
                // failed connect is reopened too, but does not count in closed_.
                if (::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                    peer.connected = true;
                    ++connected_;
                    ::send(peer.fd, prefix_.data(), prefix_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                } else {
                    ended = true;
                }
            } else {
                // Whatever the server answers is read away; the end of the stream is its close.
                const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    ++closed_;
                    ended = true;
                }
            }
            if (!ended) continue;
            if (reopenBudget_ > 0) {
                --reopenBudget_;
                // open() closes the old socket itself. If it fails, or the budget is used up, fd
                // ends as -1 and later rounds skip this peer.
                if (open(peer)) continue;
            }
            ::close(peer.fd);
            peer.fd = -1;
        }
    }
}

Exchange exchange(const std::string& from, uint16_t port, const std::string& request, int timeoutMs,
                  bool endSending) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Exchange result;
    const int fd = startConnect(from, port);
    if (fd < 0) return result;
    int error = 0;
    socklen_t size = sizeof error;
    if (!waitFor(fd, POLLOUT, deadline) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        ::close(fd);
        return result;
    }
    // A connection refused outright is ended too.
    result.ended = error != 0;
    size_t sent = 0;
    while (!result.ended && sent < request.size() && waitFor(fd, POLLOUT, deadline)) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EINTR) {
            result.ended = true;
        }
    }
    // Shutting only the sending side shows the server the end of the stream while its answer can
    // still be read.
    if (endSending && !result.ended) ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (!result.ended && waitFor(fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            result.received.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            result.ended = true;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace zeltrova_test
