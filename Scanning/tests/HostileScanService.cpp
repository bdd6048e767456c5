/*
 * Accepts connections on one thread and serves each on a thread of its own, which reads the
 * request and then writes the configured answer until the client hangs up or the deadline passes.
 * The request count, the number of answers under way and the outlasted flag are shared under
 * mutex_, and the end of each answer is announced through changed_. The destructor relies on the
 * accept loop ending before the serving threads are joined.
 */
#include "HostileScanService.h"
#include "ScanTestSupport.h"

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace scan_test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBackstop = std::chrono::seconds(20);
constexpr int kDripMs = 50;

enum class Sent { All, HungUp, EndCame };

// Sends all of data before the end.
Sent sendAll(int fd, const std::string& data, Clock::time_point end) {
    // Each turn waits for room no longer than the time left, then sends without blocking, so a
    // client that stops reading cannot hold the thread past the end.
    size_t sent = 0;
    while (sent < data.size()) {
        const auto now = Clock::now();
        if (now >= end) return Sent::EndCame;
        // Rounded up: with 0.4 ms left, rounding down would poll for 0 ms and spin until the end.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) == 0) continue;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return Sent::HungUp;
        sent += static_cast<size_t>(n);
    }
    return Sent::All;
}

// Reads the request's head and its Content-Length bytes of body; false when it does not come whole.
bool readRequest(int fd) {
    std::string head;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds apply to each wait, not to the whole request.
        if (head.size() > 65536 || ::poll(&p, 1, 20000) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        head.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    // Each line break before the blank line starts a header, so the request line is skipped. The
    // value begins 17 characters on: 2 for the break and 15 for "Content-Length:".
    for (size_t at = head.find("\r\n"); at < headEnd; at = head.find("\r\n", at + 2)) {
        if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
            length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
        }
    }
    // Part of the body may have arrived with the head: 130 bytes with the blank line found at 100
    // leave 26.
    size_t have = head.size() - headEnd - 4;
    while (have < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

HostileScanService::HostileScanService(Answer answer) : answer_(answer) {
    // The socket must be open before the thread starts, because acceptLoop polls it at once.
    listener_ = listenOnLoopback("hostile scan service", port_);
    acceptor_ = std::thread(&HostileScanService::acceptLoop, this);
}

HostileScanService::~HostileScanService() {
    stopping_ = true;
    // The acceptor goes first: it is the one that adds to threads_, so the list no longer changes
    // while it is walked.
    acceptor_.join();
    for (std::thread& t : threads_) t.join();
    ::close(listener_);
}

size_t HostileScanService::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool HostileScanService::outlasted() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits up to 30 seconds, 10 beyond the deadline of an answer. One still unfinished then
    // counts as outlasted too.
    changed_.wait_for(lock, kBackstop + std::chrono::seconds(10), [this] { return answering_ == 0; });
    return outlasted_ || answering_ > 0;
}

void HostileScanService::acceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The short wait lets the loop notice stopping_ even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        // Bounded: a test makes a few requests at most.
        if (threads_.size() >= 50) {
            ::close(fd);
            // Finished threads stay in threads_, so the bound covers the whole life of the
            // service, not only simultaneous connections.
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the thread runs, so outlasted() cannot see zero between accepting and
        // answering.
        ++answering_;
        threads_.emplace_back(&HostileScanService::serve, this, fd);
    }
}

void HostileScanService::serve(int fd) {
    Sent sent = Sent::HungUp;
    if (readRequest(fd)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++requests_;
        }
        const Clock::time_point end = Clock::now() + kBackstop;
        const std::string chunk(16384, ' ');
        // The chunk size is written in hexadecimal: 4000 is 16384.
        const std::string sized = "4000\r\n" + chunk + "\r\n";
        switch (answer_) {
            case Answer::EndlessErrorBody:
            case Answer::OversizedSuccess:
                sent = sendAll(fd,
                               std::string(answer_ == Answer::EndlessErrorBody ? "HTTP/1.1 500 Failed\r\n"
                                                                               : "HTTP/1.1 200 OK\r\n") +
                                   "Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n",
                               end);
                while (sent == Sent::All) sent = sendAll(fd, sized, end);
                break;
            case Answer::HugeErrorLength:
                sent = sendAll(fd, "HTTP/1.1 503 Failed\r\nContent-Length: 100000000000\r\n\r\n", end);
                while (sent == Sent::All) sent = sendAll(fd, chunk, end);
                break;
            case Answer::DrippedSuccess:
            case Answer::DrippedHeaders: {
                sent = sendAll(fd, answer_ == Answer::DrippedSuccess
                                       ? "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100000\r\n\r\n"
                                       : "HTTP/1.1 503 Failed\r\n",
                               end);
                // The header drip has 8 characters sent in turn, so complete lines repeat but the
                // blank line ending the head does not come. For the body, 100000 bytes at 50 ms
                // each would take 5000 seconds, far beyond the deadline.
                const std::string drip = answer_ == Answer::DrippedSuccess ? " " : "X-D: a\r\n";
                for (size_t i = 0; sent == Sent::All; ++i) {
                    ::poll(nullptr, 0, kDripMs);
                    sent = sendAll(fd, drip.substr(i % drip.size(), 1), end);
                }
                break;
            }
        }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the count, so a waiter that sees zero also sees this flag.
    if (sent == Sent::EndCame) outlasted_ = true;
    --answering_;
    changed_.notify_all();
}

}  // namespace scan_test
