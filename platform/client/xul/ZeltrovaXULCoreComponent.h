// The XUL library's core component: registered once at start-up with the shared configuration.
#pragma once

#include "Env.h"
#include "ZeltrovaSharedConfiguration.h"

class ZeltrovaXULCoreComponent {
public:
    // Takes the shared configuration (not owned) and prepares the XUL profile folder in the local per-user
    // folder through env. False when there is no configuration or no profile folder can be made.
    bool onRegister(qmdisk::Env* env, ZeltrovaSharedConfiguration* configuration);
    ZeltrovaSharedConfiguration* getConfiguration() const { return configuration; }
    // The profile folder, empty before a successful registration.
    const Zeltrova::u8string& getProfileFolder() const { return profileFolder; }

private:
    ZeltrovaSharedConfiguration* configuration = nullptr;
    Zeltrova::u8string profileFolder;
};
