// The texts of ids, durations and times that the web pages, the console and the domain logs write alike.
#pragma once

#include <cstdint>
#include <string>

#include "EarthTime.h"

namespace ZeltrovaServer {

// A 32-bit value that the capture application counts unsigned (document ids, milliseconds), as a decimal.
std::string unsignedText(int32_t value);
// A time as "date time", the time with seconds.
std::string timeText(const qmbase::EarthTime& time);

}  // namespace ZeltrovaServer
