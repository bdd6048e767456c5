// What the crash worker writes beside every content: its size and FNV-1a hash, to check it after a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace crashcheck {

// "<size>-<fnv1a64 in hex>". A plain loop over the bytes: the tables describe every store thousands of times, and
// the unoptimised test build pays for each string iterator call.
inline std::string describe(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ull;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0, n = bytes.size(); i < n; ++i) {
        hash ^= data[i];
        hash *= 1099511628211ull;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%zu-%016llx", bytes.size(), static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace crashcheck
