// The TCP connections of this process, reached from outside the code that serves them: for a server that is handed a
// connection by a library that keeps its socket to itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Env.h"

namespace qmbase {

// One TCP connection of this process. Valid while whoever owns it keeps it open.
class TcpConnection {
public:
    // True when this process's connections can be looked up: env lists the process's open descriptors (Linux's
    // /proc/self/fd, which a chroot or a hardened mount may lack).
    static bool canFind(qmdisk::Env* env);
    // The connection between this process's local port localPort and the peer at peerAddress (a numeric IPv4 or IPv6
    // address) and peerPort, among the descriptors that env lists; none when this process holds no such connection
    // or its descriptors cannot be listed.
    static std::optional<TcpConnection> find(qmdisk::Env* env, uint16_t localPort, std::string_view peerAddress,
                                             uint16_t peerPort);

    // The bytes received and not yet read; 0 when there are none or they cannot be told.
    size_t bytesWaiting() const;
    // Sends farewell first (what the socket takes at once, without waiting), then shuts both directions down, so that
    // whoever reads or writes the connection sees its end at once. The descriptor stays open for its owner to close.
    void end(std::string_view farewell) const;

private:
    explicit TcpConnection(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace qmbase
