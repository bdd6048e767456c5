// The records' layouts, shared by the library's own sources only.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LumbrixRecords.h"

struct LumbrixAttributes {
    std::map<std::string, std::string> entries;
};

struct LumbrixHelloData {
    std::string system, version;
    std::vector<std::pair<std::string, std::string>> options;
    bool operator==(const LumbrixHelloData&) const = default;
};

struct LumbrixAuthorizationRequest {
    std::optional<std::string> user, password, method;
    uint32_t response = 0;
    std::optional<std::string> error;
    ~LumbrixAuthorizationRequest();
};

struct LumbrixDocumentSendStatus {
    LumbrixDocumentI* document = nullptr;
    std::atomic<int32_t> state{0};
    std::optional<std::string> message, detail;
    int32_t logicalFailure = 0;
    std::atomic<bool> cancelled{false};
};

struct LumbrixRoutedObject {
    std::string messageId, type, sender, recipient, body;
};

namespace lumbrix {

// A copy of text, or nothing for null.
inline std::optional<std::string> optionalText(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}
inline const char* textOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// Overwrites s's bytes before it is freed, so secrets do not linger in freed memory.
void wipe(std::string& s);

}  // namespace lumbrix
