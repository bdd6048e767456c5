/*
 * Fills one option store from several sources and answers reads and changes of single keys from
 * it. Loading runs in a fixed order, because the system options name the program folder from which
 * the first two files are read. Reads touch only the store in memory. A change is made in the
 * store first and goes to disk only when the key belongs to the user layer; the file is then
 * rebuilt from the store, so store and file have to agree again before the call returns.
 */
#include "SharedConfigImpl.h"

#include <cerrno>

#include "Logs.h"
#include "ZeltrovaException.h"
#include "qmdisk.h"
#include "qmxml.h"

SharedConfigImpl::SharedConfigImpl(qmdisk::Env* fileEnv) : env(fileEnv) {
    appDataDir = makeUserFolder(env, CSIDL_APPDATA);
    localAppDataDir = makeUserFolder(env, CSIDL_LOCAL_APPDATA);
}

// With /data as the known folder the rounds make /data/Quennmark, then /data/Quennmark/Zeltrova,
// then the version folder below that. The last level comes from getRegistryVersion(), whereas
// settings.xml lives under the fixed kUserLayerVersion, so the two paths can differ.
Zeltrova::pstring SharedConfigImpl::makeUserFolder(qmdisk::Env* env, int csidl) {
    Zeltrova::u8string known;
    if (!getDisplayName(env, csidl, known)) return {};
    std::string path = known;
    for (const char* level : {kMakerFolder, kProductFolder, getRegistryVersion()}) {
        qmdisk::addLastSlash(path);
        path += level;
        // An existing folder is no failure, and a failed one shows only when the folder is used.
        qmdisk::File(path).mkdir(env);
    }
    return Zeltrova::pstring(path);
}

bool SharedConfigImpl::init(const Overrides& overrides, ZeltrovaException& ex) {
    if (!addSystemOptions(ex)) {
        ZEX_ADD(ex, "Failed to add system options");
        return false;
    }
    Zeltrova::u8string bin;
    // This lookup depends on addSystemOptions having run: no file is loaded yet, so the store has
    // no other source for the key.
    if (!getValue("Zeltrova.Directory.Bin", bin)) {
        ZEX_ADD(ex, "Failed to get binary path");
        return false;
    }
    std::string binPath = bin;
    qmdisk::addLastSlash(binPath);

    const std::string systemFile = binPath + "Zeltrova.xml";
    if (!config.load(env, "System", systemFile, ex)) {
        ZEX_ADD(ex, "Failed to read configuration: " + systemFile);
        return false;
    }
    const std::string vendorFile = binPath + "Vendor.xml";
    // Vendor.xml may be absent, unlike Zeltrova.xml above, but one that exists and cannot be
    // loaded ends init.
    if (qmdisk::fileExists(env, vendorFile) && !config.load(env, "Vendor", vendorFile, ex)) {
        ZEX_ADD(ex, "Failed to read configuration: " + vendorFile);
        return false;
    }

    Zeltrova::u8string roaming;
    if (!getDisplayName(env, CSIDL_APPDATA, roaming)) {
        ZEX_ADD(ex, "Failed to get CSIDL_APPDATA");
        return false;
    }
    std::string roamingPath = roaming;
    qmdisk::addLastSlash(roamingPath);
    qmdisk::File folder(roamingPath);
    for (const char* level : {kMakerFolder, kProductFolder, kUserLayerVersion}) {
        folder.append(level);
        if (!folder.isDirectory(env)) {
            folder.mkdir(env);
            // The folder is looked at again instead of trusting mkdir's answer, so one that
            // another process created in the meantime counts as success.
            if (!folder.isDirectory(env)) {
                ZEX_ADD(ex, "Failed to create: " + folder.getPath());
                return false;
            }
        }
    }
    qmdisk::File settings(folder.getPath());
    settings.append("settings.xml");
    if (settings.exists(env) && !config.load(env, "User", settings.getPath(), ex)) {
        ZEX_ADD(ex, "Failed to load settings.xml");
        return false;
    }

    // Overrides go to the runtime layer, above every file layer and never saved: setting them in place would
    // put them into the user layer, and the next write-back would replace the user's own values for good.
    for (const auto& [key, value] : overrides) {
        // Looked up before addItem, since afterwards the key would be found either way; it only
        // picks the wording of the error.
        const bool known = config.findItem(key) != nullptr;
        if (!config.addItem(key, value)) {
            ZEX_ADD(ex, (known ? "Failed to set: " : "Failed to add: ") + key + "=" + value);
            return false;
        }
    }
    return true;
}

bool SharedConfigImpl::hasValue(const Zeltrova::u8string& key) { return config.findItem(key) != nullptr; }

bool SharedConfigImpl::getValue(const Zeltrova::u8string& key, Zeltrova::u8string& value) {
    // Clearing comes before the lookup, so key and value must not be the same string.
    value.clear();
    return config.getValue(key, value);
}

bool SharedConfigImpl::setValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) {
    const qmutils::Config::Item* item = config.findItem(key);
    if (!item) return false;
    // A copy, taken before the change, because the item shows the new value afterwards and the
    // rollback below needs the old one.
    const Zeltrova::u8string previous = item->value();
    config.setValue(key, value);
    // A key from another layer changes for this process only, and that counts as success.
    if (item->layer() != qmutils::Config::kUserLayer) return true;
    if (writeUserLayer()) return true;
    // The file keeps the old value, so this process must too: otherwise the value silently reverts at the
    // next start.
    config.setValue(key, previous);
    return false;
}

// Saves what the store holds at this moment, so setValue has to change the store before calling
// it.
bool SharedConfigImpl::writeUserLayer() {
    qmxml::XMLDocPtr doc;
    if (!config.saveSettings(doc, qmutils::Config::kUserLayer)) {
        ZSYSLOG(1, "Cannot save the user settings: the settings document cannot be built");
        return false;
    }
    Zeltrova::u8string roaming;
    if (!getDisplayName(env, CSIDL_APPDATA, roaming)) {
        ZSYSLOG(1, "Cannot save the user settings: no roaming application-data folder");
        return false;
    }
    std::string path = roaming;
    qmdisk::addLastSlash(path);
    qmdisk::File file(path + kMakerFolder);
    if (!file.isDirectory(env)) file.mkdir(env);
    for (const char* level : {kProductFolder, kUserLayerVersion}) {
        file.append(level);
        if (!file.isDirectory(env)) file.mkdir(env);
    }
    file.append("settings.xml");
    // The user's settings may hold credentials: the file is the user's alone.
    Zeltrova::u8string text;
    if (!doc.saveBuffer(text, true)) {
        ZSYSLOG(1, "Cannot save the user settings " + file.getPath() + ": the document cannot be serialised");
        return false;
    }
    if (!qmdisk::writeFileAtomically(env, text, file.getPath(), 0600)) {
        // errno is kept at once, before building the message or logging can overwrite it.
        const int error = errno;
        ZSYSLOG(1, qmbase::failedStep("Cannot save the user settings", file.getPath(), error));
        return false;
    }
    return true;
}

// The new key reaches settings.xml only with a later setValue on a user-layer key, which writes
// the whole layer.
bool SharedConfigImpl::addValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) {
    return config.addItem(key, "User", value) != nullptr;
}

bool SharedConfigImpl::getItemSource(const Zeltrova::u8string& key, int& layer) {
    const qmutils::Config::Item* item = config.findItem(key);
    // For an unknown key layer keeps whatever the caller had in it.
    if (!item) return false;
    layer = item->layer();
    return true;
}

bool SharedConfigImpl::addSystemValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) {
    // The two-argument addItem keeps the value in the store's runtime layer, which is never saved.
    return config.addItem(key, value) != nullptr;
}
