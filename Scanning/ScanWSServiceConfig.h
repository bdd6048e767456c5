// The settings of one scan web service, and the list of them kept as "Service" elements under "ScanWebServices".
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <vector>

#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

class ScanWSServiceConfig {
public:
    enum AttrMode : int32_t {
        AM_NONE = 0,      // no main attribute is used
        AM_REQUIRED = 1,  // every document carries the main attribute with a value
        AM_REQUEST = 2,   // no document carries it; the values are requested from the server
    };

    ScanWSServiceConfig(const Zeltrova::u8string& caption, const Zeltrova::u8string& server, int32_t port,
                        const Zeltrova::u8string& path, bool uploadOnlyActive);

    const Zeltrova::u8string& getCaption() const { return caption; }
    const Zeltrova::u8string& getServer() const { return server; }
    int32_t getPort() const { return port; }
    // In KB; 0 sends the packed batches in one request.
    int32_t getBlockSize() const { return blockSize; }
    void setBlockSize(int32_t value) { blockSize = value; }
    // The request path on the server.
    const Zeltrova::u8string& getPath() const { return path; }
    bool getUploadOnlyActive() const { return uploadOnlyActive; }
    const Zeltrova::u8string& getMainAttribute() const { return mainAttribute; }
    void setMainAttribute(const Zeltrova::u8string& value) { mainAttribute = value; }
    const Zeltrova::u8string& getSplitAttribute() const { return splitAttribute; }
    void setSplitAttribute(const Zeltrova::u8string& value) { splitAttribute = value; }
    AttrMode getAttrMode() const { return attrMode; }
    void setAttrMode(AttrMode value) { attrMode = value; }

    // Appends one "Service" element for this configuration to parent. False with an entry in ex when parent is
    // null, the caption is empty (the empty element stays) or an attribute cannot be set.
    bool save(xmlNodePtr parent, ZeltrovaException& ex) const;

private:
    Zeltrova::u8string caption;
    Zeltrova::u8string server;
    int32_t port;
    int32_t blockSize = 0;
    Zeltrova::u8string path;
    bool uploadOnlyActive;
    Zeltrova::u8string mainAttribute;
    Zeltrova::u8string splitAttribute;
    AttrMode attrMode = AM_NONE;
};

// The configured services in list order.
class ScanWSConfigHelper {
public:
    virtual ~ScanWSConfigHelper() = default;

    // Reads one "Service" element and appends its configuration; false with an entry in ex (nothing appended)
    // when it lacks its caption or port.
    virtual bool load(xmlNodePtr node, ZeltrovaException& ex);
    // Appends one "Service" element per configuration, in list order; stops at the first failure.
    virtual bool save(xmlNodePtr parent, ZeltrovaException& ex);
    virtual void add(const ScanWSServiceConfig& config);
    // Erases the configuration that lies at that address; nothing when none does.
    virtual void remove(const ScanWSServiceConfig* config);

    int getCount() const { return static_cast<int>(configs.size()); }
    // The configuration at index; null when the index is out of range. Valid until the list changes.
    ScanWSServiceConfig* getConfig(int index);

private:
    std::vector<ScanWSServiceConfig> configs;
};
