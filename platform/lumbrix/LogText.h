// Text from a peer made safe for a log line.
#pragma once

#include <string>
#include <string_view>

namespace lumbrix {

// text with control characters, backslashes, double quotes and bytes that are not UTF-8 escaped (\n, \", \xNN),
// so that it stays on its line and inside its quotes; cut after maxBytes of input, marked by "...".
std::string logText(std::string_view text, size_t maxBytes = 256);

}  // namespace lumbrix
