// A file-backed key store in place of the system registry. One store file per hive, one line per key:
//   <key path>=<default value>     a key with its default (unnamed) value; the value runs to the end of the line
//   <key path>                     a key without a default value
// Key paths use "\" between levels and compare without regard to the case of A to Z. Empty lines and lines
// beginning with "#" are ignored; a CR before the line feed is dropped. When a key appears twice the last line holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Env.h"
#include "ZeltrovaException.h"

namespace qmbase {

enum class RegistryHive { LocalMachine, CurrentUser };

// The largest store file that is read, far above any real one: a store is a few lines.
constexpr size_t kRegistryStoreMaxBytes = 1 << 20;

// The store file of a hive: $ZELTROVA_REGISTRY_MACHINE, else /etc/zeltrova/registry; $ZELTROVA_REGISTRY_USER, else
// $XDG_CONFIG_HOME/zeltrova/registry (the config home falling back to $HOME/.config). Empty when there is none.
std::string registryStorePath(RegistryHive hive);

class RegistryStore {
public:
    explicit RegistryStore(qmdisk::Env* env) : env_(env) {}

    // Reads the store of hive. A store that does not exist reads as empty. A user store is ignored (read as empty)
    // when the process runs as root and the file does not belong to root. False, with an entry in ex naming the
    // file, when it exists but cannot be read, or is refused: a symbolic link, anything but a regular file (opened
    // without waiting, so a FIFO cannot block), or larger than kRegistryStoreMaxBytes.
    bool load(RegistryHive hive, ZeltrovaException& ex);
    // As load, for the store file at path; userStore selects the ownership rule of the user hive.
    bool loadFile(const std::string& path, bool userStore, ZeltrovaException& ex);
    // True when the last load skipped a user store for its owner.
    bool ignored() const { return ignored_; }

    // True when the key exists (with or without a default value).
    bool hasKey(std::string_view keyPath) const;
    // The key's default value; false when the key does not exist or has no default value.
    bool getDefaultValue(std::string_view keyPath, std::string& value) const;
    // Creates the key when needed and sets its default value. False, changing nothing, when the key path is empty,
    // begins with "#" or holds "=", or either text holds a line break (it could not be stored as one line).
    bool setDefaultValue(std::string_view keyPath, std::string_view value);
    // Removes the key and every key below it; false when none existed.
    bool deleteKey(std::string_view keyPath);

    // Writes the store back to the file it was loaded from, whole or not at all (qmdisk::writeFileAtomically),
    // creating missing folders. False, with an entry in ex, on failure, when nothing was loaded, or when the store's
    // folder is a symbolic link (refused by its name).
    bool save(ZeltrovaException& ex) const;

private:
    struct Key {
        std::string path;
        bool hasValue = false;
        std::string value;
    };

    const Key* find(std::string_view keyPath) const;
    void put(std::string_view keyPath, bool hasValue, std::string_view value);
    void parse(std::string_view text);

    qmdisk::Env* env_;
    std::string path_;
    bool ignored_ = false;
    std::vector<Key> keys_;  // in file order
};

}  // namespace qmbase
