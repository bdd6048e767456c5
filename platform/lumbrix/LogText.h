// Text from a peer made safe for a log line (the base layer's logText).
#pragma once

#include "Logs.h"

namespace lumbrix {

using qmutils::logText;

}  // namespace lumbrix
