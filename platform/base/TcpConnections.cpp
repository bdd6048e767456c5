#include "TcpConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qmbase {

namespace {

// The port of an IPv4 or IPv6 socket address; 0 for any other.
uint16_t portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// True when the socket address is the numeric address text (the same family, the same bytes).
bool isAddress(const sockaddr_storage& address, const std::string& text) {
    if (address.ss_family == AF_INET) {
        in_addr parsed{};
        return inet_pton(AF_INET, text.c_str(), &parsed) == 1 &&
               std::memcmp(&parsed, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, sizeof parsed) == 0;
    }
    if (address.ss_family == AF_INET6) {
        in6_addr parsed{};
        return inet_pton(AF_INET6, text.c_str(), &parsed) == 1 &&
               std::memcmp(&parsed, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, sizeof parsed) == 0;
    }
    return false;
}

}  // namespace

namespace {

constexpr char kDescriptors[] = "/proc/self/fd";

}  // namespace

bool TcpConnection::canFind(qmdisk::Env* env) {
    std::vector<std::string> names;
    return env->getChildren(kDescriptors, names);
}

std::optional<TcpConnection> TcpConnection::find(qmdisk::Env* env, uint16_t localPort, std::string_view peerAddress,
                                                 uint16_t peerPort) {
    const std::string peer(peerAddress);
    std::vector<std::string> names;
    if (!env->getChildren(kDescriptors, names)) return std::nullopt;
    // The four numbers name one connection: no other descriptor of the process can match them while it is open.
    for (const std::string& name : names) {
        char* end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || *end != '\0') continue;
        sockaddr_storage local{}, remote{};
        socklen_t localSize = sizeof local, remoteSize = sizeof remote;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            portOf(local) == localPort &&
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remoteSize) == 0 &&
            portOf(remote) == peerPort && isAddress(remote, peer)) {
            return TcpConnection(static_cast<int>(fd));
        }
    }
    return std::nullopt;
}

size_t TcpConnection::bytesWaiting() const {
    int count = 0;
    return ioctl(fd_, FIONREAD, &count) == 0 && count > 0 ? static_cast<size_t>(count) : 0;
}

void TcpConnection::end(std::string_view farewell) const {
    if (!farewell.empty()) send(fd_, farewell.data(), farewell.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // What the peer sent and nobody will read would make the close a reset, which may cost it the farewell.
    char buffer[4096];
    for (int i = 0; i < 16 && recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
    }
    shutdown(fd_, SHUT_RDWR);
}

}  // namespace qmbase
