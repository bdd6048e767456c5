// Process-wide set-up of NSPR and NSS (no certificate database) before the first connection.
#pragma once

namespace docfeeder {

// Starts NSPR, initialises NSS without a database and sets the default cipher preferences and the domestic
// policy. False when NSS cannot be initialised.
bool initSecurity();

}  // namespace docfeeder
