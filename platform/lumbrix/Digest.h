// Digests: MD5 as hex text for content checks (not for secrets), and a constant-time comparison for secrets.
#pragma once

#include <string>
#include <string_view>

namespace lumbrix {

// 32 lower-case hex digits.
std::string md5Hex(std::string_view data);
// True when a and b are equal; the time taken does not depend on where they differ or on their lengths.
bool secretEquals(std::string_view a, std::string_view b);

}  // namespace lumbrix
