/*
 * Finds this process's stream sockets by walking /proc/self/fd, and limits or shuts down the ones
 * a caller picks. connectedTo hands out ids holding descriptor and inode; limitSends and
 * shutdownBoth take such an id and first ask stillIs whether the descriptor still leads to that
 * inode. The table keeps no state of its own, so ids live with the caller.
 */
#include "ZeltrovaSockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ZeltrovaSockets {

namespace {

// Listening and unconnected sockets have no peer and drop out at getpeername. A 4-byte address
// matches only an AF_INET peer, a 16-byte one only AF_INET6.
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

// The socket that fd names now; false when fd names no socket. Read from the descriptor's link in /proc, which
// leaves the descriptor itself alone: it may be another thread's, in use at this moment.
bool identify(int fd, SocketId& id) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // "socket:[" plus at most 20 digits and "]" fits easily. readlink writes no terminator, hence
    // the byte kept back for it.
    char target[64];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    unsigned long long inode = 0;
    char end = 0;
    // Reading the character after the number proves the closing bracket: "socket:[12345]" yields 2
    // items, "pipe:[77]" none.
    if (std::sscanf(target, "socket:[%llu%c", &inode, &end) != 2 || end != ']') return false;
    id.fd = fd;
    id.inode = inode;
    return true;
}

class ProcTable : public Table {
public:
    bool connectedTo(const std::string& rawAddress, int port, std::vector<SocketId>& found) override {
        found.clear();
        DIR* dir = opendir("/proc/self/fd");
        if (!dir) return false;
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            // Skips "." and "..", which hold no number, and the descriptor opened for this
            // listing.
            if (end == entry->d_name || *end != '\0' || fd == own) continue;
            SocketId id;
            // The inode is read before the peer is checked, so if the number passes to another
            // socket in between, stillIs later rejects the id.
            if (identify(static_cast<int>(fd), id) && isPeer(id.fd, rawAddress, port)) found.push_back(id);
        }
        closedir(dir);
        return true;
    }

    bool stillIs(const SocketId& id) override {
        SocketId now;
        return identify(id.fd, now) && now.sameSocket(id);
    }

    bool limitSends(const SocketId& id, std::chrono::milliseconds limit) override {
        if (!stillIs(id)) return false;
        // 2500 ms becomes 2 s and 500000 µs. A limit of 0 turns the timeout off, as a zero
        // SO_SNDTIMEO means waiting without end.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
        return setsockopt(id.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    }

    bool shutdownBoth(const SocketId& id) override {
        if (!stillIs(id)) return false;
        shutdown(id.fd, SHUT_RDWR);
        return true;
    }
};

}  // namespace

Table* Table::Default() {
    static ProcTable table;
    return &table;
}

}  // namespace ZeltrovaSockets
