/*
 * Converts service settings to "Service" elements and back. Saving leaves optional attributes out
 * while they hold their defaults, and loading starts from those same defaults. A failure returns
 * false and adds a line to the exception, to which the list's save adds one of its own, so the
 * text runs from cause to context.
 */
#include "ScanWSServiceConfig.h"

#include "qmxml.h"

ScanWSServiceConfig::ScanWSServiceConfig(const Zeltrova::u8string& caption_, const Zeltrova::u8string& server_,
                                         int32_t port_, const Zeltrova::u8string& path_, bool uploadOnlyActive_)
    : caption(caption_), server(server_), port(port_), path(path_), uploadOnlyActive(uploadOnlyActive_) {}

bool ScanWSServiceConfig::save(xmlNodePtr parent, ZeltrovaException& ex) const {
    if (!parent) {
        ZEX_ADD(ex, "NULL pointer");
        return false;
    }
    // The element hangs on parent before anything is checked, so a failure further down leaves it
    // there partly filled. A caller that wants all or nothing must drop the tree itself.
    qmxml::Node node = qmxml::Node(parent).addChild("Service");
    if (!node) {
        ZEX_ADD(ex, "Failed to create node");
        return false;
    }
    if (caption.empty()) {
        ZEX_ADD(ex, "Service without name");
        return false;
    }
    node.setPropertyString("caption", caption);
    node.setPropertyString("address", server);
    if (!node.setPropertyNumber("port", port)) {
        ZEX_ADD(ex, "Failed to set port");
        return false;
    }
    // From here on an attribute is written only when it differs from its default; a block size of
    // 0, for instance, writes no "blockSize" at all.
    if (!path.empty() && !node.setPropertyString("prefix", path)) {
        ZEX_ADD(ex, "failed to set prefix");
        return false;
    }
    if (uploadOnlyActive && !node.setPropertyString("onlyActive", "1")) {
        ZEX_ADD(ex, "failed to set onlyActive");
        return false;
    }
    if (blockSize != 0 && !node.setPropertyNumber("blockSize", blockSize)) {
        ZEX_ADD(ex, "failed to set blockSize");
        return false;
    }
    // The digits must match the switch in load(): "1" is AM_REQUIRED and "2" is AM_REQUEST.
    // AM_NONE writes nothing.
    if ((attrMode == AM_REQUIRED || attrMode == AM_REQUEST) &&
        !node.setPropertyString("attrMode", attrMode == AM_REQUIRED ? "1" : "2")) {
        ZEX_ADD(ex, "failed to set attrMode");
        return false;
    }
    if (!mainAttribute.empty() && !node.setPropertyString("mainAttribute", mainAttribute)) {
        ZEX_ADD(ex, "failed to set mainAttribute");
        return false;
    }
    if (!splitAttribute.empty() && !node.setPropertyString("splitAttribute", splitAttribute)) {
        ZEX_ADD(ex, "failed to set splitAttribute");
        return false;
    }
    return true;
}

bool ScanWSConfigHelper::load(xmlNodePtr node, ZeltrovaException& ex) {
    if (!node) {
        ZEX_ADD(ex, "NULL pointer");
        return false;
    }
    Zeltrova::u8string caption, server, portText, prefix, text;
    if (!qmxml::getPropertyString(node, "caption", caption)) {
        ZEX_ADD(ex, "Missing attribute 'caption'");
        return false;
    }
    // The caption must be present but may be empty; the substitute keeps the loaded entry
    // acceptable to save(), which refuses an empty caption.
    if (caption.empty()) caption = "Web service";
    // The address is optional here: its result is ignored and loading goes on without it.
    qmxml::getPropertyString(node, "address", server);
    if (!qmxml::getPropertyString(node, "port", portText)) {
        ZEX_ADD(ex, "Missing attribute 'port'");
        return false;
    }
    if (portText.empty()) {
        ZEX_ADD(ex, "'port' is empty");
        return false;
    }
    int port = portText.toInt();
    // Numbers below 20 are replaced by 80: "19" loads as 80, while "20" and "8034" stay as they
    // are.
    if (port < 20) port = 80;
    qmxml::getPropertyString(node, "prefix", prefix);
    // The same buffer serves several attributes, so it is emptied before each unchecked read;
    // otherwise an "onlyActive" of 1 could pass for a block size of 1 when "blockSize" is absent.
    text.clear();
    qmxml::getPropertyString(node, "onlyActive", text);
    ScanWSServiceConfig config(caption, server, port, prefix, text.toInt() == 1);

    text.clear();
    qmxml::getPropertyString(node, "blockSize", text);
    config.setBlockSize(text.toInt());
    text.clear();
    if (qmxml::getPropertyString(node, "attrMode", text)) {
        switch (text.toInt()) {
            case 1: config.setAttrMode(ScanWSServiceConfig::AM_REQUIRED); break;
            case 2: config.setAttrMode(ScanWSServiceConfig::AM_REQUEST); break;
            default: config.setAttrMode(ScanWSServiceConfig::AM_NONE); break;
        }
    }
    if (qmxml::getPropertyString(node, "mainAttribute", text)) config.setMainAttribute(text);
    if (qmxml::getPropertyString(node, "splitAttribute", text)) config.setSplitAttribute(text);
    // Appended only once everything has been read, so an early return leaves the list as it was.
    configs.push_back(config);
    return true;
}

bool ScanWSConfigHelper::save(xmlNodePtr parent, ZeltrovaException& ex) {
    for (const ScanWSServiceConfig& config : configs) {
        // Elements of the configurations saved before the failing one stay under parent.
        if (!config.save(parent, ex)) {
            ZEX_ADD(ex, "Failed to save configuration");
            return false;
        }
    }
    return true;
}

void ScanWSConfigHelper::add(const ScanWSServiceConfig& config) { configs.push_back(config); }

// Matches by address and not by content, so of two equal entries the right one goes. The pointer
// must come from getConfig() with no list change since; a copy of an entry matches nothing.
void ScanWSConfigHelper::remove(const ScanWSServiceConfig* config) {
    for (auto it = configs.begin(); it != configs.end(); ++it) {
        if (&*it == config) {
            configs.erase(it);
            return;
        }
    }
}

ScanWSServiceConfig* ScanWSConfigHelper::getConfig(int index) {
    if (index < 0 || index >= getCount()) return nullptr;
    return &configs[static_cast<size_t>(index)];
}
