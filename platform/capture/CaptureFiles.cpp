/*
 * Reads and writes the world folder's files, turning them into plain structs and back, with file
 * access going through the Env passed in. Domain state and inbox documents are XML and share one
 * loader, which supplies the reason for a failure; the config file is handled as a list of text
 * lines. A domain's state is written by loading the existing file again and changing a few
 * attributes, so the rest survives. For the inbox, listPendingDocuments gives the ids,
 * readInboxDocument reads one folder, and pagePath then locates its page files. No state is kept
 * between calls except the lines inside a ConfigFile.
 */
#include "CaptureFiles.h"

#include <algorithm>

#include "qmdisk.h"
#include "qmxml.h"

namespace zcapture {

namespace {

bool loadXml(qmdisk::Env* env, const std::string& path, qmxml::XMLDocPtr& doc, std::string& error) {
    std::string bytes;
    if (!qmdisk::readFileToString(env, path, bytes)) {
        error = "cannot read " + path;
        return false;
    }
    ZeltrovaException ex;
    if (!doc.loadBuffer(bytes.data(), bytes.size(), path, ex)) {
        // The parser may fail without leaving a message, so the list is checked before its first
        // entry is used.
        error = ex.empty() ? "not well-formed XML: " + path : ex.messages().front();
        return false;
    }
    return true;
}

// An optional integer attribute; false when present but not an integer.
bool readInt(const qmxml::Node& node, const char* name, int32_t& value) {
    Zeltrova::u8string text;
    // A missing attribute counts as success and leaves value alone, so the caller's default
    // stands.
    if (!node.getPropertyString(name, text)) return true;
    long long number = 0;
    // The number is parsed in a wider type first, so 2147483648 is refused here instead of
    // wrapping in the cast below.
    if (!text.toIntStrict(number) || number < INT32_MIN || number > INT32_MAX) return false;
    value = static_cast<int32_t>(number);
    return true;
}

// An optional "0"/"1" attribute.
bool readFlag(const qmxml::Node& node, const char* name, bool& value) {
    Zeltrova::u8string text;
    if (!node.getPropertyString(name, text)) return true;
    if (text != "0" && text != "1") return false;
    value = text == "1";
    return true;
}

}  // namespace

bool readDomainState(qmdisk::Env* env, const std::string& path, DomainState& state, std::string& error) {
    // Resetting first means that attributes missing from the file take their defaults and nothing
    // of an earlier read remains. On failure state may be partly filled, so callers should use it
    // only after true.
    state = DomainState();
    if (!env->exists(path)) return true;
    qmxml::XMLDocPtr doc;
    if (!loadXml(env, path, doc, error)) return false;
    const qmxml::Node root = doc.getRootElement();
    if (!root.isName("Domain")) {
        error = "the root of " + path + " is not Domain";
        return false;
    }
    // The results are ignored because these three are optional; only the number and the flags can
    // make the file malformed.
    root.getPropertyString("user", state.user);
    root.getPropertyString("password", state.password);
    root.getPropertyString("connectedUser", state.connectedUser);
    if (!readInt(root, "status", state.status) || !readFlag(root, "connected", state.connected) ||
        !readFlag(root, "reachable", state.reachable) || !readFlag(root, "visible", state.visible)) {
        error = "malformed status, connected, reachable or visible in " + path;
        return false;
    }
    return true;
}

bool writeDomainState(qmdisk::Env* env, const std::string& path, const DomainState& state, std::string& error) {
    qmxml::XMLDocPtr doc;
    if (env->exists(path)) {
        // An existing file that cannot be parsed fails the write and is not replaced by a new one,
        // which would lose its login and other content.
        if (!loadXml(env, path, doc, error)) return false;
    } else if (!doc.create("Domain")) {
        error = "cannot build " + path;
        return false;
    }
    qmxml::Node root = doc.getRootElement();
    Zeltrova::u8string text;
    // user, password and reachable are not written, so changes to them in state do not reach the
    // file. A newly created file lacks them and reads back with their defaults.
    if (!root.isName("Domain") || !root.setPropertyNumber("status", state.status) ||
        !root.setPropertyString("connectedUser", state.connectedUser) ||
        !root.setPropertyString("connected", state.connected ? "1" : "0") ||
        !root.setPropertyString("visible", state.visible ? "1" : "0") || !doc.saveBuffer(text, false)) {
        error = "cannot update " + path;
        return false;
    }
    // Reached only once the whole document has been built in memory, so an earlier failure leaves
    // the file as it was.
    if (!qmdisk::writeFileAtomically(env, text, path)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool ConfigFile::load(qmdisk::Env* env, const std::string& path) {
    lines_.clear();
    if (!env->exists(path)) return true;
    std::string bytes;
    if (!qmdisk::readFileToString(env, path, bytes)) return false;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        // A last line without a newline still counts, and a final newline adds no empty line:
        // "a=1" and "a=1\n" both give one line.
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        // The carriage return must go or it would become part of the value. save writes plain
        // newlines, so a CRLF file is converted when saved.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(std::move(line));
        start = end + 1;
    }
    return true;
}

bool ConfigFile::get(const std::string& key, std::string& value) const {
    bool found = false;
    for (const std::string& line : lines_) {
        const size_t eq = line.find('=');
        // The key ends at the first "=", so "path=a=b" has the key "path" and the value "a=b". The
        // match is exact, blanks and case included, and the loop runs on so that the last match
        // wins.
        if (eq != std::string::npos && line.compare(0, eq, key) == 0 && eq == key.size()) {
            value = line.substr(eq + 1);
            found = true;
        }
    }
    return found;
}

// key must not contain "=", because lines are split at the first one, and neither argument may
// contain a line break, since the format has no escaping. Updating every duplicate keeps the lines
// for one key in agreement.
void ConfigFile::set(const std::string& key, const std::string& value) {
    bool found = false;
    for (std::string& line : lines_) {
        const size_t eq = line.find('=');
        if (eq == key.size() && line.compare(0, eq, key) == 0) {
            line = key + "=" + value;
            found = true;
        }
    }
    if (!found) lines_.push_back(key + "=" + value);
}

bool ConfigFile::save(qmdisk::Env* env, const std::string& path) const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return qmdisk::writeFileAtomically(env, text, path);
}

std::string InboxDocument::pagePath(const InboxPage& page) const {
    // The name comes from document.xml and is checked before it is joined to the folder.
    // readInboxDocument keeps pages with other names, so callers must handle the empty path.
    return qmdisk::isPlainLeafName(page.fileName) ? qmdisk::joinPath(folder, page.fileName) : std::string();
}

bool readInboxDocument(qmdisk::Env* env, const std::string& folder, uint32_t id, InboxDocument& doc,
                       std::string& error) {
    doc = InboxDocument();
    // Set before anything can fail, so after a false return doc still says which document was
    // meant, with no attributes or pages.
    doc.id = id;
    doc.folder = folder;
    qmxml::XMLDocPtr xml;
    if (!loadXml(env, qmdisk::joinPath(folder, "document.xml"), xml, error)) return false;
    const qmxml::Node root = xml.getRootElement();
    if (!root.isName("Document")) {
        error = "the root of " + folder + "/document.xml is not Document";
        return false;
    }
    // Every Attributes and Files element counts; incomplete entries are skipped.
    for (qmxml::Node list = root.getChildElement(); list; list = list.getNextElement()) {
        if (list.isName("Attributes")) {
            for (qmxml::Node a = list.getChildElement("Attribute"); a; a = a.getNextElement("Attribute")) {
                Zeltrova::u8string name, value;
                // An attribute needs both name and value to be kept, though repeated names are all
                // kept in order.
                if (a.getPropertyString("name", name) && a.getPropertyString("value", value)) {
                    doc.attributes.emplace_back(std::move(name), std::move(value));
                }
            }
        } else if (list.isName("Files")) {
            for (qmxml::Node f = list.getChildElement("File"); f; f = f.getNextElement("File")) {
                Zeltrova::u8string name, type;
                if (f.getPropertyString("name", name)) {
                    // A missing mimeType does not drop the page; type is then still the empty
                    // string it started as.
                    f.getPropertyString("mimeType", type);
                    doc.pages.push_back(InboxPage{name, type});
                }
            }
        }
    }
    return true;
}

bool parseDocumentId(const std::string& name, uint32_t& id) {
    // Refusing leading zeros gives each id a single folder name: "7" is accepted and "007" is not,
    // while "0" alone is. Ten digits is the length of the largest 32-bit value and cannot overflow
    // the 64-bit sum.
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return false;
    uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can still be too large: "4294967295" passes and "4294967296" does not. id is
    // written only on success.
    if (value > UINT32_MAX) return false;
    id = static_cast<uint32_t>(value);
    return true;
}

std::vector<uint32_t> listPendingDocuments(qmdisk::Env* env, const std::string& inbox) {
    std::vector<uint32_t> ids;
    std::vector<std::string> names;
    // An inbox that cannot be listed gives the same empty result as one with no documents, so
    // callers cannot tell the two apart.
    if (!env->getChildren(inbox, names)) return ids;
    for (const std::string& name : names) {
        uint32_t id = 0;
        // A writer builds a folder under a "." name and renames it into place when it is complete.
        if (name[0] == '.' || !parseDocumentId(name, id)) continue;
        const std::string folder = qmdisk::joinPath(inbox, name);
        // Only the presence of document.xml is checked, not its content, so readInboxDocument can
        // still fail for an id returned here.
        if (env->isDirectory(folder) && env->isFile(qmdisk::joinPath(folder, "document.xml"))) ids.push_back(id);
    }
    // The listing is sorted bytewise; ids order numerically ("10" after "9").
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace zcapture
