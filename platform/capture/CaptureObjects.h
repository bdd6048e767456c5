// The simulated capture application's automation objects on a world.
#pragma once

#include <memory>

#include "CaptureWorld.h"
#include "zcomCapture.h"

namespace zcapture {

// A new application object on world.
ReferencedPtr<zcomIApplication> createApplication(const std::shared_ptr<World>& world);

}  // namespace zcapture
