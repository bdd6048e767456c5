// What the crash worker writes beside every content: its size and FNV-1a hash, to check it after a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace crashcheck {

// "<size>-<fnv1a64 in hex>"
inline std::string describe(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%zu-%016llx", bytes.size(), static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace crashcheck
