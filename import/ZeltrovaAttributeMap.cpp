/*
 * Converts an attribute map to XML text and back, and merges maps without overwriting. load does
 * not clear the map first, so loading into a filled map behaves like merge.
 */
#include "ZeltrovaAttributeMap.h"

#include "qmxml.h"

void ZeltrovaAttributeMap::merge(const std::map<Zeltrova::u8string, Zeltrova::u8string>& other) {
    insert(other.begin(), other.end());
}

bool ZeltrovaAttributeMap::save(Zeltrova::u8string& text) {
    qmxml::XMLDocPtr xml;
    if (!xml.create("Values")) return false;
    qmxml::Node root = xml.getRootElement();
    for (const auto& [name, value] : *this) {
        qmxml::Node item = root.addChild("Item");
        // Returning here leaves text untouched, since only the final saveBuffer writes to it.
        if (!item || !item.setPropertyString("name", name) || !item.setPropertyString("value", value)) return false;
    }
    return xml.saveBuffer(text, false);
}

bool ZeltrovaAttributeMap::load(const Zeltrova::u8string& text) {
    qmxml::XMLDocPtr xml;
    if (!xml.loadBuffer(text.data(), text.size())) return false;
    const qmxml::Node root = xml.getRootElement();
    if (!root || !root.isName("Values")) return false;
    for (qmxml::Node item = root.getChildElement("Item"); item; item = item.getNextElement("Item")) {
        Zeltrova::u8string name, value;
        if (!item.getPropertyString("name", name) || !item.getPropertyString("value", value)) return false;
        // emplace keeps an existing key, so of two Items with one name the first wins.
        emplace(std::move(name), std::move(value));
    }
    return true;
}
