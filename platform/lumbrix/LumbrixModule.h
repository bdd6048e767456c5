// The module registry: the communication modules this process offers, by name, with their operation tables.
// Modules are linked into the library; the registry's folder is the modules' working folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "LumbrixClient.h"

struct LumbrixModuleInstance;

struct LumbrixModule {
    const char* name;
    int32_t (*init)(const char* connection, const LumbrixHelloData* hello, LumbrixEventCallback callback,
                    void* context, LumbrixHandle* handle);
    int32_t (*send)(LumbrixHandle handle, LumbrixDocumentI* document, LumbrixDocumentSendStatus* status);
    int32_t (*close)(LumbrixHandle handle);
    const char* (*getName)();
    int32_t (*requestFile)(LumbrixHandle handle, const char* request, const char* path);
    int32_t (*requestConfig)(LumbrixHandle handle, const char* name, const char* path);
    int32_t (*requestConfig2)(LumbrixHandle handle, const char* name, const char* path, const char* hashType,
                              char* hash, size_t hashSize);
    int32_t (*setState)(LumbrixHandle handle, int32_t state);
    int32_t (*requestTaskList)(LumbrixHandle handle, LumbrixAttributes* tasks);
    int32_t (*requestTask)(LumbrixHandle handle, const char* name, const char* path);
    int32_t (*pushObject)(LumbrixHandle handle, const LumbrixRoutedObject* object);
    int32_t (*cleanCache)(LumbrixHandle handle);
    // The registry's record of this module; valid until the registry is destroyed.
    LumbrixModuleInstance* instance;
};

struct LumbrixModuleInstance {
    const char* folder;  // the module's working folder
};

// The module name of the QDX2 client.
constexpr const char* LUMBRIX_MODULE_QDX2 = "ZELTROVA_QDX2";

// Sets up the registry on folder; null means the default folder ($XDG_DATA_HOME/lumbrix, else
// ~/.local/share/lumbrix), which need not exist yet. A given folder must be an existing directory, else
// LUMBRIX_E_MODULE and no module is offered. A registry set up before is replaced.
int32_t lumbrixModulesInit(const char* folder);
// The module called name, or null when the registry is not set up or has no such module.
const LumbrixModule* lumbrixModulesGet(const char* name);
// Drops the registry; modules from it must no longer be used.
void lumbrixModulesDestroy();
