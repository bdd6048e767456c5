#include <cstdlib>
#include <memory>

#include "CaptureObjects.h"
#include "Logs.h"
#include "zcomFactory.h"

namespace {

// The world folder of the installed application; empty when none is installed.
std::string installedRoot() {
    const char* root = std::getenv("ZELTROVA_CAPTURE_ROOT");
    return root ? root : "";
}

// The running application, as the running-object table would know it: its world lives while any of its objects
// does.
qmbase::ThreadMutex runningMutex;
std::weak_ptr<zcapture::World> running;

}  // namespace

HRESULT zcomCLSIDFromProgID(std::string_view progId, zcomCLSID* clsid) {
    if (!clsid) return E_POINTER;
    if (progId != kZeltrovaCaptureProgId || installedRoot().empty()) return CO_E_CLASSSTRING;
    *clsid = CLSID_ZeltrovaCapture;
    return S_OK;
}

HRESULT zcomGetActiveObject(const zcomCLSID& clsid, zcomIUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const std::string root = installedRoot();
    if (!(clsid == CLSID_ZeltrovaCapture) || root.empty()) return MK_E_UNAVAILABLE;
    qmbase::ThreadMutexGuard guard(runningMutex);
    const std::shared_ptr<zcapture::World> world = running.lock();
    if (!world || world->root() != root) return MK_E_UNAVAILABLE;
    void* raw = nullptr;
    const HRESULT hr = zcapture::createApplication(world)->queryInterface(IID_IUnknown, &raw);
    *out = static_cast<zcomIUnknown*>(raw);
    return hr;
}

HRESULT zcomCreateInstance(const zcomCLSID& clsid, const zcomIID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const std::string root = installedRoot();
    if (!(clsid == CLSID_ZeltrovaCapture) || root.empty()) return REGDB_E_CLASSNOTREG;
    qmbase::ThreadMutexGuard guard(runningMutex);
    std::shared_ptr<zcapture::World> world = running.lock();
    if (!world || world->root() != root) {
        // A COM-style entry, made by class id, has no place for an Env: the simulation runs on the process's own.
        qmdisk::Env* const env = qmdisk::Env::Default();
        if (!env->isDirectory(root)) {
            ZSYSLOG(1, "Capture simulation: the world folder " + root + " is not a folder");
            return CO_E_SERVER_EXEC_FAILURE;
        }
        world = std::make_shared<zcapture::World>(root, env);
        running = world;
    }
    return zcapture::createApplication(world)->queryInterface(iid, out);
}

HRESULT zcomCreateCaptureSimulation(const std::string& root, qmdisk::Env* env, zcomIApplication** out) {
    if (!out || !env) return E_POINTER;
    *out = nullptr;
    if (!env->isDirectory(root)) return CO_E_SERVER_EXEC_FAILURE;
    ReferencedPtr<zcomIApplication> app = zcapture::createApplication(std::make_shared<zcapture::World>(root, env));
    app->addRef();
    *out = app.get();
    return S_OK;
}
