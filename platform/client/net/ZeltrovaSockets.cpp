#include "ZeltrovaSockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

namespace ZeltrovaSockets {

namespace {

bool isPeer(int fd, const std::string& rawAddress, int port) {
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    if (peer.ss_family == AF_INET && rawAddress.size() == 4) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        return ntohs(in->sin_port) == port && std::memcmp(&in->sin_addr, rawAddress.data(), 4) == 0;
    }
    if (peer.ss_family == AF_INET6 && rawAddress.size() == 16) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        return ntohs(in6->sin6_port) == port && std::memcmp(&in6->sin6_addr, rawAddress.data(), 16) == 0;
    }
    return false;
}

}  // namespace

std::set<int> connectedTo(const std::string& rawAddress, int port) {
    std::set<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return found;
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        if (isPeer(static_cast<int>(fd), rawAddress, port)) found.insert(static_cast<int>(fd));
    }
    closedir(dir);
    return found;
}

bool limitSends(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

void shutdownBoth(int fd) { shutdown(fd, SHUT_RDWR); }

}  // namespace ZeltrovaSockets
