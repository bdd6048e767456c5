// Stream sockets of this process seen from outside the library that owns them: which are connected to a peer,
// a time limit for their sends, and a shutdown that wakes a thread blocked on one. A socket is named by its
// descriptor together with its identity (its inode), since a closed socket's number goes to the next one.
// Tests wrap the Table (TableWrapper) to change what it sees between two looks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ZeltrovaSockets {

struct SocketId {
    int fd = -1;
    uint64_t inode = 0;  // in the kernel's socket file system; unique among the sockets that exist
    // The same socket, whatever descriptor names it.
    bool sameSocket(const SocketId& other) const { return inode == other.inode; }
};

class Table {
public:
    virtual ~Table() = default;
    // The process's own table (through /proc/self/fd); never deleted.
    static Table* Default();

    // This process's stream sockets connected to the peer given by its raw address (4 bytes for IPv4, 16 for
    // IPv6, network order) and port. False when the process's descriptors cannot be listed.
    virtual bool connectedTo(const std::string& rawAddress, int port, std::vector<SocketId>& found) = 0;
    // Whether id.fd still names the socket that id was taken from.
    virtual bool stillIs(const SocketId& id) = 0;
    // Makes every later send on the socket that cannot go on for limit fail instead of waiting. False when
    // refused or when id.fd no longer names that socket.
    virtual bool limitSends(const SocketId& id, std::chrono::milliseconds limit) = 0;
    // Ends both directions of the socket (when id.fd still names it): a thread blocked sending or receiving on it
    // returns at once. The descriptor stays open. False when id.fd no longer names that socket.
    virtual bool shutdownBoth(const SocketId& id) = 0;
};

// Forwards every call to another Table; subclasses override what they want to change.
class TableWrapper : public Table {
public:
    explicit TableWrapper(Table* target) : target_(target) {}
    bool connectedTo(const std::string& rawAddress, int port, std::vector<SocketId>& found) override {
        return target_->connectedTo(rawAddress, port, found);
    }
    bool stillIs(const SocketId& id) override { return target_->stillIs(id); }
    bool limitSends(const SocketId& id, std::chrono::milliseconds limit) override {
        return target_->limitSends(id, limit);
    }
    bool shutdownBoth(const SocketId& id) override { return target_->shutdownBoth(id); }

private:
    Table* target_;
};

}  // namespace ZeltrovaSockets
