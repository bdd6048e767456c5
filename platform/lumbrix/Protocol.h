// Message types and fixed values of the QDX2 wire protocol (docs/qdx2-protocol.md).
#pragma once

#include <cstdint>

namespace lumbrix::proto {

// First field of a login: "QDX2" in ASCII, then the protocol version.
constexpr uint32_t kMagic = 0x51445832;
constexpr uint32_t kVersion = 1;

enum Message : uint8_t {
    // client to server
    kLogin = 0x01,
    kSetState = 0x02,
    kPing = 0x03,
    kDocBegin = 0x04,
    kPageBegin = 0x05,
    kPageData = 0x06,
    kPageEnd = 0x07,
    kDocEnd = 0x08,
    kDocAbort = 0x09,
    kConfigRequest = 0x0A,
    kFileRequest = 0x0B,
    kTaskListRequest = 0x0C,
    kTaskRequest = 0x0D,
    kPushObject = 0x0E,
    kFunctionCall = 0x0F,
    // server to client
    kLoginReply = 0x81,
    kReply = 0x82,
    kObject = 0x83,
    kDisconnect = 0x84,
};

// Hello options the server understands and echoes back when a client offers them.
constexpr const char* kOptionStoreDocument = "STOREDOCUMENT";
constexpr const char* kOptionFileAttributes = "FILEATTRIBUTES";

}  // namespace lumbrix::proto
