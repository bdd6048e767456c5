/*
 * Opens, accepts, reads and writes TCP connections through one owned descriptor, where -1 stands
 * for none. connectTo, listenOn and accept hand back a Socket by value, and a move leaves -1
 * behind, so that one object closes the descriptor. Connected sockets are blocking; calls that
 * must not wait pass MSG_DONTWAIT. The timed readAll alternates such a read with waitReadable,
 * while waitReadableOrWake polls the socket together with one or two WakePipes, in which an unread
 * byte is the wake signal.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <utility>

#include "ZeltrovaException.h"

namespace lumbrix::net {

namespace {

void setNoDelay(int fd) {
    // Frames are small and each waits for an answer: do not let Nagle hold them back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Connects one resolved address; the socket is non-blocking only for the connect, so the time limit holds.
int connectOne(const addrinfo* ai, int timeoutMs, std::string& error) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        error = qmbase::failedStep("socket");
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do {
            rc = ::poll(&p, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            error = "connect: timed out";
            ::close(fd);
            return -1;
        }
        // Writable does not yet mean connected: SO_ERROR holds the outcome. It is put into errno
        // so that the failure branch below finds it there, as after a connect that failed at once.
        int soError = 0;
        socklen_t len = sizeof(soError);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        errno = soError;
        rc = soError == 0 ? 0 : -1;
    }
    if (rc != 0) {
        error = qmbase::failedStep("connect");
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    setNoDelay(fd);
    return fd;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Tries the resolved addresses in turn until one connects. timeoutMs applies to each address: with
// 2000 ms and three silent addresses the call takes about 6000 ms, the name lookup not counted.
Socket Socket::connectTo(const std::string& host, uint16_t port, int timeoutMs, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
        return Socket();
    }
    int fd = -1;
    // A failed attempt leaves its text in error even when a later address connects, so success is
    // told by valid().
    for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) fd = connectOne(ai, timeoutMs, error);
    ::freeaddrinfo(list);
    return Socket(fd);
}

Socket Socket::listenOn(const std::string& address, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &list); rc != 0) {
        error = "not a numeric address: " + address;
        return Socket();
    }
    const int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    if (fd < 0) {
        error = qmbase::failedStep("socket");
        ::freeaddrinfo(list);
        return Socket();
    }
    // s owns fd from here on: when bind or listen fails, s is not moved from and its destructor
    // closes the descriptor.
    Socket s(fd);
    // Lets a restarted server take its port back while old connections linger in TIME_WAIT; a port with a
    // live listener is still refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // A long queue of connections not yet accepted: with a short one, peers that connect over and over (and are
    // closed at once) would fill it, and the connections of others would be dropped and retried for seconds.
    const bool ok = ::bind(fd, list->ai_addr, list->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
    if (!ok) {
        const int err = errno;
        error = qmbase::failedStep("cannot listen on", address + " port " + service, err);
    }
    ::freeaddrinfo(list);
    return ok ? std::move(s) : Socket();
}

// EINTR is retried; other failures, such as the one after shutdown(), give an invalid Socket,
// which an accept loop must test for.
Socket Socket::accept() {
    int fd;
    do {
        fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) setNoDelay(fd);
    return Socket(fd);
}

// Asks the kernel, so after listening on port 0 it gives the port that was picked; 0 means
// failure. Without ntohs, port 7723 (0x1E2B) would read as 11038 (0x2B1E) on a little-endian
// machine.
uint16_t Socket::localPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

std::string Socket::peerName() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::string();
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), service, sizeof(service),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::string();
    // An IPv6 address gets no brackets: ::1 with port 7723 gives "::1:7723", so the port follows
    // the last colon.
    return std::string(host) + ":" + service;
}

// send may take part of the data, so the loop offers the rest: after 4 of 10 bytes, the other 6.
// On TimedOut or Closed some bytes may already be out, and the caller is not told how many, so a
// new message cannot simply follow.
Socket::IoStatus Socket::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The send time-out (SO_SNDTIMEO) shows as EAGAIN on a blocking socket.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoStatus::TimedOut;
        if (n <= 0) return IoStatus::Closed;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return IoStatus::Ok;
}

Socket::IoStatus Socket::write(std::string_view first, std::string_view second) {
    while (!first.empty()) {
        iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                          {const_cast<char*>(second.data()), second.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = second.empty() ? 1 : 2;
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoStatus::TimedOut;
        if (n <= 0) return IoStatus::Closed;
        size_t sent = static_cast<size_t>(n);
        // With 8 bytes in first and 100 in second, a send of 20 takes 8 and 12 and leaves 88 for
        // the last write; a send of 5 leaves 3 of first and loops.
        const size_t fromFirst = std::min(sent, first.size());
        first.remove_prefix(fromFirst);
        second.remove_prefix(sent - fromFirst);
    }
    return write(second);
}

std::string Socket::peerAddress() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::string();
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
        return std::string();
    return host;
}

// An expired receive time-out also gives false, since EAGAIN is not told apart from other errors.
// The bytes read so far are in buffer, but their number is lost.
bool Socket::readAll(void* buffer, size_t n) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        const ssize_t got = ::recv(fd_, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// deadline is a point in time, so a peer that sends a byte now and then cannot stretch it. It is
// checked when the socket is empty; data that has already arrived is taken even after it.
Socket::IoStatus Socket::readAll(void* buffer, size_t n, Deadline deadline) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        // Data already waiting is taken without a poll; only an empty socket waits, and only until deadline.
        const ssize_t got = ::recv(fd_, p, n, MSG_DONTWAIT);
        if (got > 0) {
            p += got;
            n -= static_cast<size_t>(got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return IoStatus::Closed;
        // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be 0 and give TimedOut
        // too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return IoStatus::TimedOut;
        // poll takes an int, so one wait is capped at 2^30 ms, about 12 days. When it runs out,
        // the loop reads again and looks at the clock.
        if (waitReadable(static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0) return IoStatus::Closed;
    }
    return IoStatus::Ok;
}

long Socket::receiveWaiting(void* buffer, size_t n) {
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, n, MSG_DONTWAIT);
        if (got > 0) return static_cast<long>(got);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
}

size_t Socket::waitingBytes() const {
    int count = 0;
    return ::ioctl(fd_, FIONREAD, &count) == 0 && count > 0 ? static_cast<size_t>(count) : 0;
}

size_t Socket::peek(void* buffer, size_t n) const {
    const ssize_t got = ::recv(fd_, buffer, n, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

// poll also reports a hang-up or an error, though POLLIN alone is asked for; both give 1 and show
// in the read that follows.
int Socket::waitReadable(int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
}

int Socket::waitReadableOrWake(const WakePipe& wake, const WakePipe* other) const {
    pollfd p[3] = {{fd_, POLLIN, 0}, {wake.readFd(), POLLIN, 0}, {other ? other->readFd() : -1, POLLIN, 0}};
    int rc;
    do {
        rc = ::poll(p, other ? 3 : 2, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    // The pipes are looked at before the socket, so a wake wins when data has arrived as well.
    if (p[1].revents) return 0;
    if (other && p[2].revents) return 2;
    return 1;
}

bool Socket::setReceiveTimeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

bool Socket::setSendTimeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

// The descriptor stays open, so its number cannot be reused while another thread is still inside a
// call on it; close() releases it.
void Socket::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

WakePipe::WakePipe() {
    int fds[2];
    // Non-blocking, so that neither a wake of a full pipe nor a drain of an empty one can block.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_ = fds[0];
        write_ = fds[1];
    }
}

WakePipe::~WakePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
}

void WakePipe::wake() {
    const char c = 1;
    // A full pipe is already woken.
    [[maybe_unused]] const ssize_t n = ::write(write_, &c, 1);
}

void WakePipe::drain() {
    char buffer[64];
    // Reads on until the empty pipe fails with EAGAIN: 130 wakes take reads of 64, 64 and 2 bytes,
    // then the failing one.
    while (::read(read_, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace lumbrix::net
