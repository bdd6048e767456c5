// The client's send path: every frame to the server goes out here, one at a time. A write that makes no
// progress for the send time-out fails, and a keep-alive ping never waits behind a frame in progress.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "net/Frame.h"

namespace lumbrix {

class ClientSender {
public:
    explicit ClientSender(net::Socket& socket) : socket_(socket) {}
    ClientSender(const ClientSender&) = delete;
    ClientSender& operator=(const ClientSender&) = delete;

    // Writes fail after seconds without progress (0: no limit); false when the socket refuses the setting.
    bool setTimeout(int seconds);
    int timeoutSeconds() const { return timeoutSeconds_; }
    // Writes one frame after the frame in progress. Anything but Ok leaves the stream broken.
    net::Socket::IoStatus send(uint8_t type, const net::FrameBuilder& payload);
    // Writes one frame whose payload ends with tail, which is written without being copied (page data).
    net::Socket::IoStatus send(uint8_t type, const net::FrameBuilder& payload, std::string_view tail);
    // Sends a PING with id at once when no frame is being written, else right after that frame; never waits
    // for the socket. Ok also when the ping is left to the writer.
    net::Socket::IoStatus ping(uint32_t id);

private:
    // Writes a waiting ping when the socket is free; holds the write lock only while it writes.
    net::Socket::IoStatus flushPing();

    net::Socket& socket_;
    int timeoutSeconds_ = 0;
    std::mutex writeMutex_;  // one frame at a time on the socket
    std::mutex pingMutex_;   // guards pendingPing_
    std::optional<uint32_t> pendingPing_;
};

}  // namespace lumbrix
