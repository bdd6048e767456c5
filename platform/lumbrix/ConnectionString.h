// The client's connection string, parsed (see LumbrixClient.h for its keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumbrix {

struct ConnectionSettings {
    std::string server = "127.0.0.1";
    uint16_t port = 7723;
    std::string user;
    std::string password;
    std::optional<std::string> method;
    int pingIntervalSeconds = 0;
    int timeoutSeconds = 30;

    ConnectionSettings() = default;
    ConnectionSettings(const ConnectionSettings&) = default;
    ConnectionSettings& operator=(const ConnectionSettings&) = default;
    ~ConnectionSettings();
};

// False when text is null, holds no known key, has no user, or a number out of range.
bool parseConnectionString(const char* text, ConnectionSettings& settings);

}  // namespace lumbrix
