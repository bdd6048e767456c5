#include "ClientSender.h"

#include "Protocol.h"

namespace lumbrix {

bool ClientSender::setTimeout(int seconds) {
    timeoutSeconds_ = seconds;
    return socket_.setSendTimeout(seconds * 1000);
}

net::Socket::IoStatus ClientSender::send(uint8_t type, const net::FrameBuilder& payload) {
    return send(type, payload, std::string_view());
}

net::Socket::IoStatus ClientSender::send(uint8_t type, const net::FrameBuilder& payload, std::string_view tail) {
    net::Socket::IoStatus status;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        status = net::sendFrame(socket_, type, payload, tail);
    }
    // A ping that came while this frame went out follows it now.
    if (status == net::Socket::IoStatus::Ok) status = flushPing();
    return status;
}

net::Socket::IoStatus ClientSender::ping(uint32_t id) {
    {
        std::lock_guard<std::mutex> lock(pingMutex_);
        pendingPing_ = id;
    }
    return flushPing();
}

net::Socket::IoStatus ClientSender::flushPing() {
    // The ping is parked first and taken under the write lock, so either this thread or the writer that holds
    // the lock sends it: whoever releases the lock looks again.
    while (true) {
        {
            std::lock_guard<std::mutex> lock(pingMutex_);
            if (!pendingPing_) return net::Socket::IoStatus::Ok;
        }
        std::unique_lock<std::mutex> write(writeMutex_, std::try_to_lock);
        if (!write.owns_lock()) return net::Socket::IoStatus::Ok;
        std::optional<uint32_t> id;
        {
            std::lock_guard<std::mutex> lock(pingMutex_);
            id.swap(pendingPing_);
        }
        if (!id) return net::Socket::IoStatus::Ok;
        const auto status = net::sendFrame(socket_, proto::kPing, net::FrameBuilder().u32(*id));
        if (status != net::Socket::IoStatus::Ok) return status;
    }
}

}  // namespace lumbrix
