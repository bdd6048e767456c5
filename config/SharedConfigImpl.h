// The client's shared configuration: options from the system layer (Zeltrova.xml), the vendor layer (Vendor.xml)
// of the program folder and the user layer (settings.xml) of the roaming per-user folder, plus overrides.
#pragma once

#include <map>

#include "Config.h"
#include "Env.h"
#include "ZeltrovaSharedConfiguration.h"

class SharedConfigImpl : public ZeltrovaSharedConfiguration {
public:
    using Overrides = std::map<Zeltrova::u8string, Zeltrova::u8string>;

    // Finds and creates the per-user folders (roaming and local) "Quennmark/Zeltrova/<version>"; a folder that
    // cannot be found leaves its path empty. Never fails. settings.xml is written through env.
    explicit SharedConfigImpl(qmdisk::Env* env);
    ~SharedConfigImpl() override = default;
    SharedConfigImpl(const SharedConfigImpl&) = delete;
    SharedConfigImpl& operator=(const SharedConfigImpl&) = delete;

    // Loads the three layers, then applies the overrides in key order, in a layer above them that is never saved. False
    // with one entry in ex at the first failure; what was loaded before it stays.
    bool init(const Overrides& overrides, ZeltrovaException& ex);

    bool hasValue(const Zeltrova::u8string& key) override;
    bool getValue(const Zeltrova::u8string& key, Zeltrova::u8string& value) override;
    // False for an unknown key. When the key's value lives in the user layer, the whole user layer is written back
    // to settings.xml; a failed write is logged, the old value is kept and the answer is false.
    bool setValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) override;
    // Creates key in the user layer; nothing is written.
    bool addValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) override;
    Zeltrova::pstring getLocalAppDataDir() override { return localAppDataDir; }
    Zeltrova::pstring getAppDataDir() override { return appDataDir; }
    bool getItemSource(const Zeltrova::u8string& key, int& layer) override;

protected:
    bool addSystemValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) override;

private:
    static constexpr const char* kMakerFolder = "Quennmark";
    static constexpr const char* kProductFolder = "Zeltrova";
    static constexpr const char* kUserLayerVersion = "5.0";

    // The per-user folder below the known folder csidl, created level by level through env; empty when not found.
    static Zeltrova::pstring makeUserFolder(qmdisk::Env* env, int csidl);
    // Writes the user layer to settings.xml, creating its folders; false, with the reason logged, when it cannot.
    bool writeUserLayer();

    qmdisk::Env* env;
    Zeltrova::pstring appDataDir;
    Zeltrova::pstring localAppDataDir;
    qmutils::Config config;
};
