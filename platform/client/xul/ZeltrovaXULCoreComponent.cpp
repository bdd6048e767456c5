#include "ZeltrovaXULCoreComponent.h"

#include "qmdisk.h"

bool ZeltrovaXULCoreComponent::onRegister(ZeltrovaSharedConfiguration* shared) {
    if (!shared) return false;
    const Zeltrova::pstring local = shared->getLocalAppDataDir();
    if (local.empty()) return false;
    const std::string profile = qmdisk::joinPath(local, "xul");
    if (!qmdisk::createDirectories(profile)) return false;
    configuration = shared;
    profileFolder = profile;
    return true;
}
