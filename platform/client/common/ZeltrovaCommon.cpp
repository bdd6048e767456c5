/*
 * Supplies shared client pieces: a domain's work folder path, a list of failed component
 * registrations, a task run that keeps itself alive, and a page's starting attributes.
 */
#include "ZeltrovaCommon.h"

#include "EarthTime.h"
#include "qmdisk.h"

// Gives an empty string when the application, its shared configuration or the local data folder is
// missing, so test for that before building on the path.
Zeltrova::u8string ZeltrovaDomain::getWorkFolder() {
    ZeltrovaApplication* application = getApplication();
    ZeltrovaSharedConfiguration* shared = application ? application->getSharedConfiguration() : nullptr;
    if (!shared || shared->getLocalAppDataDir().empty()) return {};
    return Zeltrova::u8string(qmdisk::joinPath(shared->getLocalAppDataDir(), getName()));
}

void ZeltrovaDomainComponentManager::registrationFailed(ZeltrovaDomainComponent* component,
                                                        const Zeltrova::u8string& message, ActivationStatus status) {
    failed.emplace_back(component, message, status);
}

const ZeltrovaDomainFailedComponent* ZeltrovaDomainComponentManager::getFailedComponent(int index) const {
    // Negatives must be refused before the cast below, which would turn -1 into a huge position.
    if (index < 0 || index >= getFailedComponentCount()) return nullptr;
    return &failed[static_cast<size_t>(index)];
}

namespace ZeltrovaCommon {

void TaskWithWaitDialog::execute(const Zeltrova::u8string&) {
    // The caller's reference may be the last: hold one of our own while the work runs.
    addRef();
    run();
    // This may delete the task, so touch no member after it.
    release();
}

PageAttributes::PageAttributes(const Zeltrova::u8string& fileName, const Zeltrova::u8string& mimeType) {
    qmbase::EarthTime now;
    now.setNowLocal();
    attributes["Page.mimetype"] = mimeType;
    attributes["Page.origName"] = fileName;
    attributes["Page.showed"] = "0";
    attributes["Page.data"] = "1";
    attributes["Page.number"] = "0";
    attributes["Page.modified"] = "3";
    // Date and time share one clock reading, so they cannot straddle midnight.
    attributes["Page.creationtime"] = now.formatDate() + " " + now.formatTime(true);
}

// An absent key leaves value untouched, so a preset default survives.
bool PageAttributes::getAttribute(const Zeltrova::u8string& key, Zeltrova::u8string& value) const {
    const auto it = attributes.find(key);
    if (it == attributes.end()) return false;
    value = it->second;
    return true;
}

}  // namespace ZeltrovaCommon
