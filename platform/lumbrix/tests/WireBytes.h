// Whole QDX2 frames as bytes, for tests that put on the wire what a client of their own may send.
#pragma once

#include <cstdint>
#include <string>

#include "Protocol.h"
#include "net/Frame.h"

namespace lumbrix_test {

// The frame of type with payload: its length, its type and the payload.
inline std::string frameBytes(uint8_t type, const lumbrix::net::FrameBuilder& payload) {
    const std::string head =
        lumbrix::net::FrameBuilder().u32(static_cast<uint32_t>(payload.payload().size() + 1)).payload();
    return head + static_cast<char>(type) + payload.payload();
}

// A LOGIN of user with password, without a method or hello data.
inline std::string loginBytes(const std::string& user, const std::string& password) {
    return frameBytes(lumbrix::proto::kLogin, lumbrix::net::FrameBuilder()
                                                  .u32(lumbrix::proto::kMagic)
                                                  .u32(lumbrix::proto::kVersion)
                                                  .str(user)
                                                  .str(password)
                                                  .u8(0)
                                                  .str("")
                                                  .u8(0));
}

}  // namespace lumbrix_test
