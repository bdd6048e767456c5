/*
 * Prepares the profile folder, then keeps the configuration pointer and the path.
 */
#include "ZeltrovaXULCoreComponent.h"

#include "qmdisk.h"

bool ZeltrovaXULCoreComponent::onRegister(qmdisk::Env* env, ZeltrovaSharedConfiguration* shared) {
    if (!shared) return false;
    const Zeltrova::pstring local = shared->getLocalAppDataDir();
    if (local.empty()) return false;
    const std::string profile = qmdisk::joinPath(local, "xul");
    if (!qmdisk::createDirectories(env, profile)) return false;
    // Set only once the folder exists, so a failed call changes neither field.
    configuration = shared;
    profileFolder = profile;
    return true;
}
