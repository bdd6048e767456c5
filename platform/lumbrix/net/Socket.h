// TCP sockets for the library's client and server: blocking I/O, never SIGPIPE, closed on destruction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumbrix::net {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to host (name or address) and port within timeoutMs; an invalid socket and error on failure.
    static Socket connectTo(const std::string& host, uint16_t port, int timeoutMs, std::string& error);
    // Listens on a numeric address and port (0: any free port); an invalid socket and error on failure.
    static Socket listenOn(const std::string& address, uint16_t port, std::string& error);

    bool valid() const { return fd_ >= 0; }
    // The next waiting connection of a listening socket; invalid when none could be taken.
    Socket accept();
    uint16_t localPort() const;
    // "address:port" of the peer; empty when unknown.
    std::string peerName() const;
    // The peer's numeric address without the port; empty when unknown.
    std::string peerAddress() const;

    enum class IoStatus { Ok, Closed, TimedOut };
    using Deadline = std::chrono::steady_clock::time_point;

    // Writes all of data; TimedOut when the send time-out passed without progress, Closed on any other failure.
    IoStatus write(std::string_view data);
    // Writes all of first and then all of second, as one write would (without joining them first).
    IoStatus write(std::string_view first, std::string_view second);
    // Writes all of data; false when the connection failed.
    bool writeAll(std::string_view data) { return write(data) == IoStatus::Ok; }
    // Fills n bytes; false at the end of the stream or on an error.
    bool readAll(void* buffer, size_t n);
    // Fills n bytes before deadline; TimedOut when it passes first, Closed at the end of the stream or on an error.
    IoStatus readAll(void* buffer, size_t n, Deadline deadline);
    // Takes what is waiting, up to n bytes, without waiting: the bytes taken, 0 when none wait, -1 at the end of the
    // stream or on an error.
    long receiveWaiting(void* buffer, size_t n);
    // The bytes that have arrived and wait to be read.
    size_t waitingBytes() const;
    // Copies up to n of the bytes that wait to be read, leaving them to be read; how many it copied.
    size_t peek(void* buffer, size_t n) const;
    // 1 when data (or the end) is waiting, 0 when timeoutMs ran out, -1 on an error. -1 ms waits without limit.
    int waitReadable(int timeoutMs) const;
    // 1 when data is waiting, 0 when wake was woken first, 2 when other (if given) was woken, -1 on an error.
    int waitReadableOrWake(const class WakePipe& wake, const class WakePipe* other = nullptr) const;
    // Reads fail with a time-out after ms milliseconds without data (0: wait without limit).
    bool setReceiveTimeout(int ms);
    // Writes fail after ms milliseconds without progress (0: wait without limit).
    bool setSendTimeout(int ms);
    // Ends both directions; a thread blocked in a read or accept on this socket returns.
    void shutdown();
    void close();

private:
    int fd_ = -1;
};

// A pipe that wakes a thread waiting in Socket::waitReadableOrWake; once woken it stays woken until drained.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    bool valid() const { return read_ >= 0; }
    void wake();
    // Takes back every wake so far.
    void drain();
    int readFd() const { return read_; }

private:
    int read_ = -1, write_ = -1;
};

}  // namespace lumbrix::net
