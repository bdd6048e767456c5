// Layered option store. Each layer is loaded from one file of the configuration-store format:
//   <?xml version="1.0"?>
//   <Config>
//    <Item name="key" value="value" />
//   </Config>
// A key seen in several layers shows the value of the highest layer: runtime over User over Vendor over System.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "Env.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"
#include "qmxml.h"

namespace qmutils {

class Config {
public:
    // Layer numbers; lower numbers win. The runtime layer is never loaded from or saved to a file.
    static constexpr int kRuntimeLayer = 0;
    static constexpr int kUserLayer = 1;
    static constexpr int kVendorLayer = 2;
    static constexpr int kSystemLayer = 3;

    class Item {
    public:
        const Zeltrova::u8string& key() const { return key_; }
        // The value as seen through the layers.
        const Zeltrova::u8string& value() const { return values_.begin()->second; }
        // The layer that the value comes from.
        int layer() const { return values_.begin()->first; }

    private:
        friend class Config;
        Zeltrova::u8string key_;
        std::map<int, Zeltrova::u8string> values_;  // never empty
    };

    // "System", "Vendor" or "User" to its number; -1 for any other name.
    static int layerNumber(std::string_view name);

    // Reads one file through env into the named layer (keys it has replace that layer's values). False, with an
    // entry in ex, when the layer name is unknown or the file is missing or not in the format.
    bool load(qmdisk::Env* env, std::string_view layerName, const std::string& path, ZeltrovaException& ex);
    // The item of key in any layer; null when no layer has it. Valid while the store lives.
    const Item* findItem(std::string_view key) const;
    // The value through the layers; false when no layer has key.
    bool getValue(std::string_view key, Zeltrova::u8string& value) const;
    // Changes the value of an existing key in the layer it is seen from; false when no layer has key.
    bool setValue(std::string_view key, std::string_view value);
    // Sets key in the runtime layer, creating it when needed; the item.
    const Item* addItem(std::string_view key, std::string_view value);
    // Sets key in the named layer, creating it when needed; null when the layer name is unknown.
    const Item* addItem(std::string_view key, std::string_view layerName, std::string_view value);
    // Replaces doc by a "Config" document holding the items of one layer, ordered by key. False for the runtime
    // layer or when the document cannot be built.
    bool saveSettings(qmxml::XMLDocPtr& doc, int layer) const;

private:
    const Item* put(std::string_view key, int layer, std::string_view value);

    std::map<Zeltrova::u8string, Item, std::less<>> items_;
};

}  // namespace qmutils
