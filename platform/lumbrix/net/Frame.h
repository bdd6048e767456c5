// Frames of the QDX2 wire protocol (docs/qdx2-protocol.md): a 4-byte big-endian length, a 1-byte type and
// the payload, whose fields are big-endian integers and length-prefixed byte strings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "Socket.h"

namespace lumbrix::net {

// Largest length field a peer may send: type byte plus payload.
constexpr uint32_t kMaxFrameLength = (1u << 20) + 4096;
// Largest content (configuration, file, task, object body, function data) carried in one frame.
constexpr uint32_t kMaxContent = 1u << 20;
// Page data goes in chunks of at most this many bytes.
constexpr uint32_t kPageChunk = 64 * 1024;

// Builds a payload.
class FrameBuilder {
public:
    FrameBuilder& u8(uint8_t v);
    FrameBuilder& u32(uint32_t v);
    FrameBuilder& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    FrameBuilder& u64(uint64_t v);
    FrameBuilder& str(std::string_view v);
    FrameBuilder& map(const std::map<std::string, std::string>& v);
    // Appends another builder's fields.
    FrameBuilder& append(const FrameBuilder& other);
    const std::string& payload() const { return payload_; }
    // Overwrites and empties the payload (it held a secret).
    void wipe();

private:
    std::string payload_;
};

// Reads a payload. A read past the end or a bad length marks it failed and yields zero or empty values.
class FrameParser {
public:
    explicit FrameParser(std::string_view payload) : rest_(payload) {}
    uint8_t u8();
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64();
    std::string str();
    // A byte string as a view into the payload (valid while the payload is).
    std::string_view view();
    // A map whose names are not unique and in ascending byte order fails.
    std::map<std::string, std::string> map();
    // Reads a map as map() does without building it: the bytes of its names and values plus perEntry for each.
    uint64_t mapBytes(uint64_t perEntry);
    bool ok() const { return ok_; }
    // What has not been read yet.
    std::string_view remaining() const { return rest_; }
    // True when every read succeeded and the payload is used up.
    bool complete() const { return ok_ && rest_.empty(); }

private:
    std::string_view take(size_t n);
    // Reads a map's pairs, each(name, value) on each while they are sound; false when the map fails.
    template <class Each>
    bool readMap(Each each);

    std::string_view rest_;
    bool ok_ = true;
};

struct Frame {
    uint8_t type = 0;
    std::string payload;
};

enum class ReadStatus { Ok, Closed, Malformed, TimedOut };

// Writes one frame. The caller serialises writers.
bool writeFrame(Socket& socket, uint8_t type, const FrameBuilder& payload);
// Reads one frame. Closed at the end of the stream or on an I/O error; Malformed for a length of 0 or above
// kMaxFrameLength, after which the stream cannot be trusted.
ReadStatus readFrame(Socket& socket, Frame& frame);
// Reads one frame that must arrive whole before deadline; TimedOut when it does not.
ReadStatus readFrame(Socket& socket, Frame& frame, Socket::Deadline deadline);
// Reads one frame through read, which fills the n bytes at buffer or answers why it could not.
ReadStatus readFrame(Frame& frame, const std::function<Socket::IoStatus(void* buffer, size_t n)>& read);
// The length field of a frame's first bytes (length, then type), when it is one a peer may send; 0 when it is not.
uint32_t frameLength(const unsigned char head[5]);
// Writes one frame; TimedOut when the socket's send time-out passed without progress.
Socket::IoStatus sendFrame(Socket& socket, uint8_t type, const FrameBuilder& payload);
// Writes one frame whose payload is payload's bytes followed by tail, which is not copied (page data).
Socket::IoStatus sendFrame(Socket& socket, uint8_t type, const FrameBuilder& payload, std::string_view tail);
// The bytes a frame with this payload takes on the wire, length field included.
inline size_t frameSize(const FrameBuilder& payload) { return payload.payload().size() + 5; }

}  // namespace lumbrix::net
