// The client's shared configuration as the common library sees it: named options with text values, the
// per-user folders, and the system options that every program has.
#pragma once

#include "Env.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

class ZeltrovaSharedConfiguration {
public:
    // Known-folder numbers that getDisplayName understands.
    static constexpr int CSIDL_APPDATA = 26;        // roaming: $XDG_CONFIG_HOME, else ~/.config
    static constexpr int CSIDL_LOCAL_APPDATA = 28;  // local: $XDG_DATA_HOME, else ~/.local/share

    virtual ~ZeltrovaSharedConfiguration() = default;

    virtual bool hasValue(const Zeltrova::u8string& key) = 0;
    // Empties value, then fills it; false when the key is unknown.
    virtual bool getValue(const Zeltrova::u8string& key, Zeltrova::u8string& value) = 0;
    // Changes an existing key; false when it is unknown.
    virtual bool setValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) = 0;
    // Creates a key in the user's layer.
    virtual bool addValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) = 0;
    virtual Zeltrova::pstring getLocalAppDataDir() = 0;
    virtual Zeltrova::pstring getAppDataDir() = 0;
    // Font settings of the client: "Zeltrova.Font.Height", ".Name", ".Charset", ".UseCustom"; 0 / empty / false
    // when unset.
    virtual unsigned int getCustomFontHeight();
    virtual Zeltrova::u8string getCustomFontName();
    virtual unsigned int getCustomFontCharset();
    // The value of key below the option prefix base ("base.key"); false when unset.
    virtual bool getRegPath(const Zeltrova::u8string& base, const Zeltrova::u8string& key, Zeltrova::u8string& value);
    virtual bool getUseCustomFont();
    // "Zeltrova.Directory.Repository", empty when unset.
    virtual Zeltrova::u8string getRepository();
    // The layer that the key's value comes from (1 is the user's); false when the key is unknown.
    virtual bool getItemSource(const Zeltrova::u8string& key, int& layer) = 0;

    // The path of a known folder (see the numbers above), created through env when missing; false when it cannot
    // be found.
    static bool getDisplayName(qmdisk::Env* env, int csidl, Zeltrova::u8string& path);
    // The version text that names the client's per-user version folder.
    static const char* getRegistryVersion() { return "5.0"; }
    // The folder of the running program: $ZELTROVA_BIN_DIR when set, else the executable's folder; ends with "/".
    static Zeltrova::u8string getProgramFolder();

protected:
    // Puts the options that every program has into the store, through addSystemValue: Zeltrova.Directory.Bin
    // (the program folder). False with an entry in ex when the program folder cannot be found.
    bool addSystemOptions(ZeltrovaException& ex);
    // Stores one system option where the implementation keeps values that are never saved.
    virtual bool addSystemValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) = 0;
};
