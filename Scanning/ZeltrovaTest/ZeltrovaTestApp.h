// The client self-check program: its objects that the suites reach.
#pragma once

#include <string>

#include "ZeltrovaSharedConfiguration.h"

namespace ZeltrovaTestApp {
// The program's scratch folder ($TMPDIR or /tmp, then "ZeltrovaTestRepository/"), emptied at start-up.
const std::string& scratchFolder();
// The program's shared configuration, initialised at start-up.
ZeltrovaSharedConfiguration& sharedConfiguration();
}  // namespace ZeltrovaTestApp
