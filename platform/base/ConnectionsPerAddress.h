// Counts the connections that each client address holds at once, so that one address cannot take every connection
// (or thread) that a server has: past its limit, further connections from that address are refused until some of its
// own have ended, and other addresses go on being served. For every server that accepts connections.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qmbase {

class ConnectionsPerAddress {
public:
    using Log = std::function<void(const std::string& line)>;

    // One connection's place in its address's count. An empty slot counts nothing: it is what a refused connection
    // gets, and what a slot is once released or moved from.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // Releases the place.
        ~Slot() { release(); }

        // True while the slot counts a connection.
        bool held() const { return owner_ != nullptr; }
        // Gives the place back; the slot is empty afterwards (releasing an empty slot does nothing).
        void release();

    private:
        friend class ConnectionsPerAddress;
        Slot(ConnectionsPerAddress* owner, std::string address) : owner_(owner), address_(std::move(address)) {}

        ConnectionsPerAddress* owner_ = nullptr;
        std::string address_;
    };

    // limit: connections one address may hold at once, 0 for no limit. what names them in log lines ("web
    // connections"). log (may be empty) gets a line at the first refusal of an address, and one with the number
    // refused once that address holds no connection any more.
    ConnectionsPerAddress(size_t limit, std::string what, Log log = Log());
    // Every slot must have been released before.
    ~ConnectionsPerAddress();
    ConnectionsPerAddress(const ConnectionsPerAddress&) = delete;
    ConnectionsPerAddress& operator=(const ConnectionsPerAddress&) = delete;

    // A place for a new connection from address; an empty slot (the refusal counted) when address holds limit
    // connections already.
    Slot admit(std::string_view address);
    // Counts that the connection of slot (held) is being cut off to make room for other clients. Logged as refusals
    // are: the first of its address at once, the number once the address holds no connection.
    void noteCutOff(const Slot& slot);
    // The connections that address holds now.
    size_t held(std::string_view address) const;
    size_t limit() const { return limit_; }

private:
    struct Entry {
        size_t held = 0;
        size_t refused = 0;  // since the address last held no connection
        size_t cutOff = 0;   // likewise
    };
    void release(const std::string& address);
    // Hands lines to the log, outside the lock.
    void write(const std::vector<std::string>& lines) const;

    const size_t limit_;
    const std::string what_;
    const Log log_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;  // only addresses that hold a connection
};

}  // namespace qmbase
