/*
 * Answers font settings, folders and system options on top of the text store that a derived class
 * supplies through getValue and addSystemValue. The readers look up a key and fall back to zero,
 * empty text or false. The folder functions are static and start from environment variables
 * instead of the store. addSystemOptions joins both sides by storing the program folder it found,
 * so a derived class must be ready to take values before calling it.
 */
#include "ZeltrovaSharedConfiguration.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "qmdisk.h"

namespace {

// Negative numbers become 0 instead of wrapping to a huge unsigned value.
unsigned toUnsigned(const Zeltrova::u8string& text) {
    const int v = text.toInt();
    return v > 0 ? static_cast<unsigned>(v) : 0;
}

}  // namespace

unsigned int ZeltrovaSharedConfiguration::getCustomFontHeight() {
    Zeltrova::u8string v;
    return getValue("Zeltrova.Font.Height", v) ? toUnsigned(v) : 0;
}

Zeltrova::u8string ZeltrovaSharedConfiguration::getCustomFontName() {
    Zeltrova::u8string v;
    getValue("Zeltrova.Font.Name", v);
    return v;
}

unsigned int ZeltrovaSharedConfiguration::getCustomFontCharset() {
    Zeltrova::u8string v;
    return getValue("Zeltrova.Font.Charset", v) ? toUnsigned(v) : 0;
}

bool ZeltrovaSharedConfiguration::getRegPath(const Zeltrova::u8string& base, const Zeltrova::u8string& key,
                                             Zeltrova::u8string& value) {
    // Base "Zeltrova.Font" with key "Height" reads "Zeltrova.Font.Height"; an empty base uses the
    // key alone, without a leading dot.
    return getValue(base.empty() ? key : Zeltrova::u8string(base + "." + key), value);
}

bool ZeltrovaSharedConfiguration::getUseCustomFont() {
    Zeltrova::u8string v;
    return getValue("Zeltrova.Font.UseCustom", v) && v.toInt() == 1;
}

Zeltrova::u8string ZeltrovaSharedConfiguration::getRepository() {
    Zeltrova::u8string v;
    getValue("Zeltrova.Directory.Repository", v);
    return v;
}

bool ZeltrovaSharedConfiguration::getDisplayName(qmdisk::Env* env, int csidl, Zeltrova::u8string& path) {
    const char* variable = nullptr;
    const char* fallback = nullptr;
    if (csidl == CSIDL_APPDATA) {
        variable = "XDG_CONFIG_HOME";
        fallback = ".config";
    } else if (csidl == CSIDL_LOCAL_APPDATA) {
        variable = "XDG_DATA_HOME";
        fallback = ".local/share";
    } else {
        return false;
    }
    std::string folder;
    const char* xdg = std::getenv(variable);
    // The XDG rules ignore relative values.
    if (xdg && xdg[0] == '/') {
        folder = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return false;
        folder = qmdisk::joinPath(home, fallback);
    }
    // path is set only after this succeeds, so a failed call leaves the caller's text alone.
    if (!qmdisk::createDirectories(env, folder)) return false;
    path = folder;
    return true;
}

Zeltrova::u8string ZeltrovaSharedConfiguration::getProgramFolder() {
    std::string folder;
    const char* configured = std::getenv("ZELTROVA_BIN_DIR");
    if (configured && *configured) {
        folder = configured;
    } else {
        char buf[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        // readlink writes no terminating null, so the length has to come from n.
        folder.assign(buf, static_cast<size_t>(n));
        // Cuts the file name but keeps the slash: "/opt/z/bin/app" becomes "/opt/z/bin/".
        folder.erase(folder.find_last_of('/') + 1);
    }
    qmdisk::addLastSlash(folder);
    return Zeltrova::u8string(folder);
}

bool ZeltrovaSharedConfiguration::addSystemOptions(ZeltrovaException& ex) {
    const Zeltrova::u8string bin = getProgramFolder();
    if (bin.empty()) {
        ZEX_ADD(ex, "Cannot find the program folder");
        return false;
    }
    if (!addSystemValue("Zeltrova.Directory.Bin", bin)) {
        ZEX_ADD(ex, "Cannot add option Zeltrova.Directory.Bin");
        return false;
    }
    return true;
}
