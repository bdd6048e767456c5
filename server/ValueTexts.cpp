/*
 * Formats 32-bit values as unsigned decimals, so -1 reads 4294967295, and times as text.
 */
#include "ValueTexts.h"

namespace ZeltrovaServer {

std::string unsignedText(int32_t value) { return std::to_string(static_cast<uint32_t>(value)); }

std::string timeText(const qmbase::EarthTime& time) { return time.formatDate() + " " + time.formatTime(true); }

}  // namespace ZeltrovaServer
