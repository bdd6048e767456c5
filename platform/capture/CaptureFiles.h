// The files of the simulated capture application's world folder: a domain's domain.xml and config, and the
// received documents of its inbox. All access goes through the given Env.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Env.h"
#include "ZeltrovaString.h"

namespace zcapture {

// The state of one domain as domain.xml holds it.
struct DomainState {
    Zeltrova::u8string user;  // the login that connect accepts
    Zeltrova::u8string password;
    int32_t status = 0;                // 0 offline, 1 connecting, else online
    Zeltrova::u8string connectedUser;  // who the domain is connected with
    bool connected = true;             // while online: false when the link to the server is lost
    bool reachable = true;             // false: connect and reconnect cannot reach the server
    bool visible = false;              // the main window

    bool isOnline() const { return status != 0 && status != 1; }
    bool isConnected() const { return isOnline() && connected; }
};

// Reads domain.xml; a missing file gives the defaults (no login accepted). False with a reason when the file
// cannot be read or holds a malformed value.
bool readDomainState(qmdisk::Env* env, const std::string& path, DomainState& state, std::string& error);
// Writes the attributes the application changes (status, connectedUser, connected, visible), keeping everything
// else in the file. False with a reason on failure.
bool writeDomainState(qmdisk::Env* env, const std::string& path, const DomainState& state, std::string& error);

// The config file: "key=value" lines. Lines without "=" are kept but hold no value.
class ConfigFile {
public:
    // A missing file reads as empty; false only when it exists and cannot be read.
    bool load(qmdisk::Env* env, const std::string& path);
    // The value of the last line with the key; false when no line has it.
    bool get(const std::string& key, std::string& value) const;
    // Replaces the value on every line with the key, or appends a line.
    void set(const std::string& key, const std::string& value);
    bool save(qmdisk::Env* env, const std::string& path) const;

private:
    std::vector<std::string> lines_;
};

struct InboxPage {
    std::string fileName;  // as document.xml names it; must be a plain leaf name
    std::string mimeType;
};

// One received document: the folder "<inbox>/<id>" with its document.xml.
struct InboxDocument {
    uint32_t id = 0;
    std::string folder;
    // In file order; a name may repeat.
    std::vector<std::pair<Zeltrova::u8string, Zeltrova::u8string>> attributes;
    std::vector<InboxPage> pages;

    // The page file's path; empty when the name is not a plain leaf name.
    std::string pagePath(const InboxPage& page) const;
};

// Reads folder/document.xml. False with a reason when it is missing, not well-formed or not a Document.
bool readInboxDocument(qmdisk::Env* env, const std::string& folder, uint32_t id, InboxDocument& doc,
                       std::string& error);

// A document folder's name as its id: plain decimal without sign or leading zeros, fitting 32 bits.
bool parseDocumentId(const std::string& name, uint32_t& id);

// The ids of the documents waiting in an inbox, ascending: folders named by an id that hold a
// document.xml. Names that begin with "." are not looked at.
std::vector<uint32_t> listPendingDocuments(qmdisk::Env* env, const std::string& inbox);

}  // namespace zcapture
