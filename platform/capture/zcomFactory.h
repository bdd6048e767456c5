// Creating the capture application by its ProgID. It is installed when ZELTROVA_CAPTURE_ROOT names its world
// folder (see docs/capture-world.md); otherwise every step fails as it does where no application is installed.
#pragma once

#include <string>
#include <string_view>

#include "Env.h"
#include "zcomCapture.h"

inline constexpr const char* kZeltrovaCaptureProgId = "Quennmark.Zeltrova";
inline constexpr zcomCLSID CLSID_ZeltrovaCapture = zcomMakeIID("{E6C669F4-31F2-47F6-8F84-720AFBB8424F}");

// The class of a ProgID: CO_E_CLASSSTRING unless it is the capture application's and that is installed.
HRESULT zcomCLSIDFromProgID(std::string_view progId, zcomCLSID* clsid);
// The running application of the class (IUnknown), or MK_E_UNAVAILABLE when none runs.
HRESULT zcomGetActiveObject(const zcomCLSID& clsid, zcomIUnknown** out);
// Attaches to the running application of the class or starts one, and asks it for iid.
// REGDB_E_CLASSNOTREG when the class is unknown or not installed; CO_E_SERVER_EXEC_FAILURE when the world
// folder is not a folder.
HRESULT zcomCreateInstance(const zcomCLSID& clsid, const zcomIID& iid, void** out);

// Starts an application on the world folder root with its file access through env (which must outlive it),
// bypassing the environment variable and the running-object lookup. The calling thread owns it.
HRESULT zcomCreateCaptureSimulation(const std::string& root, qmdisk::Env* env, zcomIApplication** out);
