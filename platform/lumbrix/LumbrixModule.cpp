/*
 * Keeps one registry for the whole process and fills its single module entry with the client's
 * functions. Set-up, lookup and teardown take the same mutex, but a lookup hands out a pointer
 * into the registry itself. That pointer therefore lasts only until the next set-up or teardown.
 */
#include "LumbrixModule.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "qmdisk.h"

namespace {

struct Registry {
    std::string folder;
    LumbrixModuleInstance qdx2Instance{};
    LumbrixModule qdx2{};
};

// The process's one registry, as the module calls expect.
std::mutex registryMutex;
std::unique_ptr<Registry> registry;

std::string defaultFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data) return qmdisk::joinPath(data, "lumbrix");
    const char* home = std::getenv("HOME");
    return qmdisk::joinPath(qmdisk::joinPath(home && *home ? home : "/", ".local/share"), "lumbrix");
}

}  // namespace

int32_t lumbrixModulesInit(const char* folder) {
    std::lock_guard<std::mutex> lock(registryMutex);
    // Dropped before the folder is checked, so a failed set-up leaves no registry instead of the
    // former one.
    registry.reset();
    // The modules' entry point: the process's own Env.
    if (folder && !qmdisk::isDirectory(qmdisk::Env::Default(), folder)) return LUMBRIX_E_MODULE;
    auto r = std::make_unique<Registry>();
    r->folder = folder ? folder : defaultFolder();
    // Points into the registry's own string; moving the unique_ptr leaves the Registry where it
    // is, so the pointer holds while folder stays unchanged.
    r->qdx2Instance.folder = r->folder.c_str();
    // Filled by position: several entries share a signature, so swapped ones would still compile.
    r->qdx2 = LumbrixModule{LUMBRIX_MODULE_QDX2,    lumbrixInit,           lumbrixSend,       lumbrixClose,
                            lumbrixGetName,         lumbrixRequestFile,    lumbrixRequestConfig,
                            lumbrixRequestConfig2,  lumbrixSetState,       lumbrixRequestTaskList,
                            lumbrixRequestTask,     lumbrixPushObject,     lumbrixCleanCache,
                            &r->qdx2Instance};
    registry = std::move(r);
    return LUMBRIX_OK;
}

const LumbrixModule* lumbrixModulesGet(const char* name) {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!registry || !name || std::string_view(name) != LUMBRIX_MODULE_QDX2) return nullptr;
    return &registry->qdx2;
}

void lumbrixModulesDestroy() {
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.reset();
}
