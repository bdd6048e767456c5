/*
 * Keeps the keys of one store file in memory as a flat list and converts that list from and to
 * text. A load forgets the previous keys, opens, checks and reads the file, then hands its text to
 * the parser, which adds keys through the same routine as later edits. Edits stay in memory until
 * save, which writes to the path recorded by the last load, so a load has to come first. Nothing
 * here locks, so threads sharing a store must take turns.
 */
#include "Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qmbase {

namespace {

// Folds ASCII letters only, whatever the locale, so the bytes of a UTF-8 character compare
// exactly.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// True when key is parent itself or lies below it.
bool isAtOrBelow(std::string_view key, std::string_view parent) {
    if (key.size() < parent.size() || !equalNoCase(key.substr(0, parent.size()), parent)) return false;
    // A longer key must continue with a separator: below "Soft\App", "soft\app\Run" matches but
    // "Soft\Apple" does not.
    return key.size() == parent.size() || key[parent.size()] == '\\';
}

// An unset variable reads as empty, so callers fall back in the same way for unset and empty ones.
std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

std::string registryStorePath(RegistryHive hive) {
    if (hive == RegistryHive::LocalMachine) {
        const std::string path = envValue("ZELTROVA_REGISTRY_MACHINE");
        return path.empty() ? "/etc/zeltrova/registry" : path;
    }
    std::string path = envValue("ZELTROVA_REGISTRY_USER");
    if (!path.empty()) return path;
    std::string configHome = envValue("XDG_CONFIG_HOME");
    if (configHome.empty()) {
        const std::string home = envValue("HOME");
        // Without a home there is no path: a load then succeeds with an empty store, and save
        // reports an error.
        if (home.empty()) return std::string();
        configHome = home + "/.config";
    }
    return configHome + "/zeltrova/registry";
}

bool RegistryStore::load(RegistryHive hive, ZeltrovaException& ex) {
    return loadFile(registryStorePath(hive), hive == RegistryHive::CurrentUser, ex);
}

bool RegistryStore::loadFile(const std::string& path, bool userStore, ZeltrovaException& ex) {
    // Reset before any check, so a failed load leaves no keys of an earlier file behind; path_
    // names the new file even then.
    keys_.clear();
    ignored_ = false;
    path_ = path;
    if (path.empty()) return true;

    // The owner is checked on the open file, so the file cannot be swapped between the check and the read.
    FILE* file = qmdisk::openRegularFile(path);
    if (!file) {
        const int err = errno;
        // ENOTDIR means that something above the file is not a folder, so the store is as absent
        // as with ENOENT.
        if (err == ENOENT || err == ENOTDIR) return true;
        if (err == ELOOP) {
            ZEX_ADD(ex, "Refused to read a symbolic link: " + path);
        } else if (err == EINVAL) {
            ZEX_ADD(ex, "Refused to read what is not a regular file: " + path);
        } else {
            ZEX_ADD(ex, failedStep("Cannot open registry store", path, err));
        }
        return false;
    }
    struct stat st;
    if (::fstat(::fileno(file), &st) != 0) {
        const int err = errno;
        std::fclose(file);
        ZEX_ADD(ex, failedStep("Cannot read registry store", path, err));
        return false;
    }
    // A root process must not take settings from a file that an ordinary user controls.
    if (userStore && ::geteuid() == 0 && st.st_uid != 0) {
        std::fclose(file);
        // The list stays empty, and the flag makes save refuse, which keeps the user's file from
        // being replaced by keys set in this process.
        ignored_ = true;
        return true;
    }
    std::string text;
    const bool read = qmdisk::readAtMost(file, kRegistryStoreMaxBytes, text);
    // Taken before fclose, which may change errno; the size limit is told from other read errors
    // by EFBIG.
    const int err = errno;
    std::fclose(file);
    if (!read && err == EFBIG) {
        ZEX_ADD(ex, "Refused to read a file larger than " + std::to_string(kRegistryStoreMaxBytes) + " bytes: " + path);
        return false;
    }
    if (!read) {
        ZEX_ADD(ex, failedStep("Cannot read registry store", path, err));
        return false;
    }
    parse(text);
    return true;
}

void RegistryStore::parse(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed consumes the rest; npos + 1 would wrap to 0, remove
        // nothing and loop forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        // The first "=" splits the line, so "A\B=x=y" gives key "A\B" with value "x=y". "A\B=" has
        // an empty value, which differs from "A\B" with none. Spaces are kept on both sides.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            put(line, false, std::string_view());
        } else {
            put(line.substr(0, eq), true, line.substr(eq + 1));
        }
    }
}

// The pointer leads into keys_, so it holds only until a key is added or removed.
const RegistryStore::Key* RegistryStore::find(std::string_view keyPath) const {
    for (const Key& key : keys_) {
        if (equalNoCase(key.path, keyPath)) return &key;
    }
    return nullptr;
}

bool RegistryStore::hasKey(std::string_view keyPath) const {
    if (find(keyPath)) return true;
    // A key that only has keys below it exists as well, as in the system registry.
    for (const Key& key : keys_) {
        if (key.path.size() > keyPath.size() && isAtOrBelow(key.path, keyPath)) return true;
    }
    return false;
}

bool RegistryStore::getDefaultValue(std::string_view keyPath, std::string& value) const {
    const Key* key = find(keyPath);
    if (!key || !key->hasValue) return false;
    value = key->value;
    return true;
}

bool RegistryStore::setDefaultValue(std::string_view keyPath, std::string_view value) {
    constexpr std::string_view kLineBreaks = "\r\n";
    // Each refused path or break would read back as something else: a leading "#" as a comment,
    // "=" as the start of the value, a break as the end of the line. "=" within value is fine,
    // since parsing splits at the first one.
    if (keyPath.empty() || keyPath.front() == '#' || keyPath.find('=') != std::string_view::npos ||
        keyPath.find_first_of(kLineBreaks) != std::string_view::npos ||
        value.find_first_of(kLineBreaks) != std::string_view::npos) {
        return false;
    }
    put(keyPath, true, value);
    return true;
}

void RegistryStore::put(std::string_view keyPath, bool hasValue, std::string_view value) {
    for (Key& key : keys_) {
        if (equalNoCase(key.path, keyPath)) {
            // An existing key keeps its place and the spelling it was first given. A later line
            // without "=" also clears an earlier value.
            key.hasValue = hasValue;
            key.value.assign(value);
            return;
        }
    }
    keys_.push_back(Key{std::string(keyPath), hasValue, std::string(value)});
}

bool RegistryStore::deleteKey(std::string_view keyPath) {
    const size_t before = keys_.size();
    std::erase_if(keys_, [&](const Key& key) { return isAtOrBelow(key.path, keyPath); });
    return keys_.size() != before;
}

bool RegistryStore::save(ZeltrovaException& ex) const {
    if (path_.empty()) {
        ZEX_ADD(ex, "No registry store to save to");
        return false;
    }
    if (ignored_) {
        ZEX_ADD(ex, "Registry store not owned by root is not written: " + path_);
        return false;
    }
    // Built from the keys alone, so comments, empty lines and repeated keys of the loaded file are
    // not carried over.
    std::string text;
    for (const Key& key : keys_) {
        text += key.path;
        // The "=" is written even for an empty value, so that hasValue survives the next load.
        if (key.hasValue) text += "=" + key.value;
        text += '\n';
    }
    // Create the missing folders above the store, outermost first. Whatever stands already is left to the write,
    // which refuses a link in the place of the store's own folder.
    for (size_t slash = path_.find('/', 1); slash != std::string::npos; slash = path_.find('/', slash + 1)) {
        // The search starts at 1 to skip the root slash: "/etc/zeltrova/registry" yields "/etc",
        // then "/etc/zeltrova", and not the file itself.
        const std::string folder = path_.substr(0, slash);
        if (!env_->exists(folder) && !env_->createDir(folder)) {
            ZEX_ADD(ex, failedStep("Cannot create folder", folder));
            return false;
        }
    }
    bool opened = false;
    if (!qmdisk::writeFileAtomically(env_, text, path_, 0644, &opened)) {
        const int err = errno;
        // ELOOP before anything was opened is put down to the store's folder, so the message names
        // the folder and not the file.
        if (!opened && err == ELOOP) {
            ZEX_ADD(ex, "Refused to write into a symbolic link: " + qmdisk::parentFolder(path_));
        } else {
            ZEX_ADD(ex, failedStep("Cannot write registry store", path_, err));
        }
        return false;
    }
    return true;
}

}  // namespace qmbase
