/*
 * Turns values into frame bytes and back, and moves whole frames over a socket. Outgoing fields
 * are appended to a builder, and sendFrame puts the length and type in front. Incoming frames all
 * pass through readFrameWith, which checks the length before it makes room for the payload; a
 * parser then consumes that payload from the front, in the order the fields were written. Builder
 * and parser must agree on the layout, because the bytes carry no field types.
 */
#include "Frame.h"

#include <openssl/crypto.h>

namespace lumbrix::net {

FrameBuilder& FrameBuilder::u8(uint8_t v) {
    payload_.push_back(static_cast<char>(v));
    return *this;
}

FrameBuilder& FrameBuilder::u32(uint32_t v) {
    // Highest byte first: 0x00010203 is appended as 00 01 02 03.
    for (int shift = 24; shift >= 0; shift -= 8) payload_.push_back(static_cast<char>((v >> shift) & 0xFF));
    return *this;
}

FrameBuilder& FrameBuilder::u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
}

FrameBuilder& FrameBuilder::str(std::string_view v) {
    u32(static_cast<uint32_t>(v.size()));
    payload_.append(v);
    return *this;
}

FrameBuilder& FrameBuilder::map(const std::map<std::string, std::string>& v) {
    u32(static_cast<uint32_t>(v.size()));
    // std::map iterates in ascending name order, which is the order readMap insists on.
    for (const auto& [name, value] : v) str(name).str(value);
    return *this;
}

FrameBuilder& FrameBuilder::append(const FrameBuilder& other) {
    payload_ += other.payload_;
    return *this;
}

void FrameBuilder::wipe() {
    // A plain memset just before clear() could be optimised away; OPENSSL_cleanse is not.
    if (!payload_.empty()) OPENSSL_cleanse(payload_.data(), payload_.size());
    payload_.clear();
}

std::string_view FrameParser::take(size_t n) {
    // Failure sticks: after one short read every later one yields nothing, so a caller can read
    // all its fields and test ok() or complete() once.
    if (!ok_ || rest_.size() < n) {
        ok_ = false;
        return std::string_view();
    }
    const std::string_view part = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return part;
}

uint8_t FrameParser::u8() {
    const std::string_view b = take(1);
    return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
}

uint32_t FrameParser::u32() {
    const std::string_view b = take(4);
    uint32_t v = 0;
    // The cast keeps a byte such as 0xFF from being sign-extended over the higher bits. A failed
    // take gives an empty view, leaving v at 0.
    for (const char c : b) v = (v << 8) | static_cast<uint8_t>(c);
    return v;
}

uint64_t FrameParser::u64() {
    // The high half is read in its own statement, since the operands of | have no fixed evaluation
    // order.
    const uint64_t high = u32();
    return (high << 32) | u32();
}

std::string FrameParser::str() { return std::string(view()); }

std::string_view FrameParser::view() {
    const uint32_t n = u32();
    return take(n);
}

template <class Each>
bool FrameParser::readMap(Each each) {
    const uint32_t count = u32();
    // Each pair takes at least 8 bytes, so a count the payload cannot hold fails before any work.
    if (count > rest_.size() / 8) ok_ = false;
    std::string_view last;
    for (uint32_t i = 0; i < count && ok_; ++i) {
        const std::string_view name = view();
        // Strictly ascending names: no name twice, and one byte sequence for one map.
        if (i > 0 && !(last < name)) ok_ = false;
        const std::string_view value = view();
        // Checked after both reads, so a pair that is cut short or out of order never reaches
        // each.
        if (ok_) each(name, value);
        last = name;
    }
    return ok_;
}

std::map<std::string, std::string> FrameParser::map() {
    std::map<std::string, std::string> result;
    const bool sound = readMap([&result](std::string_view name, std::string_view value) {
        // Names arrive ascending, so the end is always the right hint and no search is needed.
        result.emplace_hint(result.end(), std::string(name), std::string(value));
    });
    // Returned as it is, not copied by a conditional: a large map is never held twice.
    if (!sound) result.clear();
    return result;
}

uint64_t FrameParser::mapBytes(uint64_t perEntry) {
    uint64_t bytes = 0;
    const bool sound = readMap([&bytes, perEntry](std::string_view name, std::string_view value) {
        // With perEntry 16, the pair "ab" and "xyz" adds 16 + 2 + 3 = 21.
        bytes += perEntry + name.size() + value.size();
    });
    // An empty map also gives 0; ok() tells the two apart.
    return sound ? bytes : 0;
}

Socket::IoStatus sendFrame(Socket& socket, uint8_t type, const FrameBuilder& payload) {
    return sendFrame(socket, type, payload, std::string_view());
}

Socket::IoStatus sendFrame(Socket& socket, uint8_t type, const FrameBuilder& payload, std::string_view tail) {
    const std::string& body = payload.payload();
    FrameBuilder head;
    // The length counts the type byte but not itself: a body of 10 and a tail of 3 give 14.
    head.u32(static_cast<uint32_t>(body.size() + tail.size() + 1)).u8(type);
    // The body (or the tail) is written where it lies, not copied behind the head.
    if (tail.empty()) return socket.write(head.payload(), body);
    return socket.write(head.payload() + body, tail);
}

bool writeFrame(Socket& socket, uint8_t type, const FrameBuilder& payload) {
    return sendFrame(socket, type, payload) == Socket::IoStatus::Ok;
}

uint32_t frameLength(const unsigned char head[5]) {
    const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    // A length of 0 passes through unchanged, so 0 covers both the empty and the oversized case.
    return length <= kMaxFrameLength ? length : 0;
}

namespace {

// Reads a frame through read(buffer, n), which answers a Socket::IoStatus.
template <typename Read>
ReadStatus readFrameWith(Frame& frame, Read read) {
    const auto status = [](Socket::IoStatus s) {
        return s == Socket::IoStatus::TimedOut ? ReadStatus::TimedOut : ReadStatus::Closed;
    };
    unsigned char head[5];
    if (const auto s = read(head, sizeof(head)); s != Socket::IoStatus::Ok) return status(s);
    const uint32_t length = frameLength(head);
    if (length == 0) return ReadStatus::Malformed;
    frame.type = head[4];
    // The length is already bounded here, so a peer cannot force a larger allocation. A length of
    // 1 is a bare type with an empty payload.
    frame.payload.resize(length - 1);
    if (length > 1) {
        if (const auto s = read(frame.payload.data(), length - 1); s != Socket::IoStatus::Ok) return status(s);
    }
    return ReadStatus::Ok;
}

}  // namespace

ReadStatus readFrame(Socket& socket, Frame& frame) {
    return readFrameWith(frame, [&socket](void* buffer, size_t n) {
        // This readAll reports only success or failure, so TimedOut cannot come from this
        // overload.
        return socket.readAll(buffer, n) ? Socket::IoStatus::Ok : Socket::IoStatus::Closed;
    });
}

ReadStatus readFrame(Frame& frame, const std::function<Socket::IoStatus(void* buffer, size_t n)>& read) {
    return readFrameWith(frame, read);
}

ReadStatus readFrame(Socket& socket, Frame& frame, Socket::Deadline deadline) {
    return readFrameWith(frame, [&socket, deadline](void* buffer, size_t n) { return socket.readAll(buffer, n, deadline); });
}

}  // namespace lumbrix::net
