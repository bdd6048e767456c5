#include "ZeltrovaXULCoreComponent.h"

#include "qmdisk.h"

bool ZeltrovaXULCoreComponent::onRegister(ZeltrovaSharedConfiguration* shared) {
    if (!shared) return false;
    const Zeltrova::pstring local = shared->getLocalAppDataDir();
    if (local.empty()) return false;
    const std::string profile = qmdisk::joinPath(local, "xul");
    // Registration is where the component starts: its profile folder is made through the process's own Env.
    if (!qmdisk::createDirectories(qmdisk::Env::Default(), profile)) return false;
    configuration = shared;
    profileFolder = profile;
    return true;
}
