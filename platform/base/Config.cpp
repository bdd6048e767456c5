/*
 * Keeps options by key, with one value per layer, and answers reads with the value of the lowest
 * layer number. Both load and addItem store through put, which creates a key on first use, while
 * setValue changes only keys that exist. saveSettings writes one layer back out in the format that
 * load reads.
 */
#include "Config.h"

namespace qmutils {

int Config::layerNumber(std::string_view name) {
    if (name == "System") return kSystemLayer;
    if (name == "Vendor") return kVendorLayer;
    if (name == "User") return kUserLayer;
    return -1;
}

bool Config::load(qmdisk::Env* env, std::string_view layerName, const std::string& path, ZeltrovaException& ex) {
    const int layer = layerNumber(layerName);
    if (layer < 0) {
        ZEX_ADD(ex, "Unknown configuration layer: " + std::string(layerName));
        return false;
    }
    qmxml::XMLDocPtr doc;
    if (!doc.loadFile(env, path, ex)) {
        ZEX_ADD(ex, "Cannot parse configuration file: " + path);
        return false;
    }
    qmxml::Node root = doc.getRootElement();
    if (!root.isName("Config")) {
        ZEX_ADD(ex, "Not a configuration file: " + path);
        return false;
    }
    // Check the whole file before taking any of it, so a bad file leaves the layer as it was.
    std::map<Zeltrova::u8string, Zeltrova::u8string> read;
    // Collects into a local map, so an early return here changes nothing in items_. When a name
    // occurs twice in the file, the later entry wins.
    for (qmxml::Node item = root.getChildElement("Item"); item; item = item.getNextElement("Item")) {
        Zeltrova::u8string name, value;
        if (!item.getPropertyString("name", name)) {
            ZEX_ADD(ex, "Configuration item without a name in: " + path);
            return false;
        }
        item.getPropertyString("value", value);
        read[name] = value;
    }
    // Merges into the layer: keys that an earlier load put there and this file lacks keep their
    // values.
    for (const auto& [name, value] : read) put(name, layer, value);
    return true;
}

const Config::Item* Config::findItem(std::string_view key) const {
    const auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second;
}

bool Config::getValue(std::string_view key, Zeltrova::u8string& value) const {
    const Item* item = findItem(key);
    if (!item) return false;
    value = item->value();
    return true;
}

bool Config::setValue(std::string_view key, std::string_view value) {
    const auto it = items_.find(key);
    if (it == items_.end()) return false;
    // values_ is sorted by layer number, so begin() is the layer being seen. With values in User
    // (1) and System (3), only the User one changes; with a runtime value (0) present, that one
    // changes and a saved User layer doesn't show it.
    it->second.values_.begin()->second.assign(value);
    return true;
}

const Config::Item* Config::addItem(std::string_view key, std::string_view value) {
    return put(key, kRuntimeLayer, value);
}

const Config::Item* Config::addItem(std::string_view key, std::string_view layerName, std::string_view value) {
    const int layer = layerNumber(layerName);
    return layer < 0 ? nullptr : put(key, layer, value);
}

const Config::Item* Config::put(std::string_view key, int layer, std::string_view value) {
    auto it = items_.find(key);
    if (it == items_.end()) {
        it = items_.emplace(Zeltrova::u8string(key), Item()).first;
        it->second.key_ = it->first;
    }
    // Gives a new item its first value, which Item::value() relies on, as it reads begin()
    // unchecked.
    it->second.values_[layer].assign(value);
    return &it->second;
}

bool Config::saveSettings(qmxml::XMLDocPtr& doc, int layer) const {
    // The runtime layer is refused before create, so doc is left untouched in that case.
    if (layer == kRuntimeLayer || !doc.create("Config")) return false;
    qmxml::Node root = doc.getRootElement();
    for (const auto& [key, item] : items_) {
        // Takes this layer's own value, even where a higher layer hides it.
        const auto value = item.values_.find(layer);
        if (value == item.values_.end()) continue;
        qmxml::Node node = root.addChild("Item");
        if (!node || !node.setPropertyString("name", key) || !node.setPropertyString("value", value->second)) {
            return false;
        }
    }
    return true;
}

}  // namespace qmutils
