/*
 * Keeps a document as an XML file holding an index, attributes and files, where each file has a
 * list of versions and a pointer to the current one. load and createNew build a
 * DistrDiskIdentDocument and hand it out only after its read or save has succeeded. Reading passes
 * each File node to DistrIdentFile::read, and writing builds the whole tree again from memory.
 * Contents lie in a files/ folder below the document's own, reached through storedPath. Each
 * failing step adds its own line to the ZeltrovaException, so the text runs from the inner cause
 * outwards. Reading and saving don't tell the observers; that takes a call to notifyObservers.
 */
#include "DistrIdentDocument.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "qmdisk.h"
#include "qmxml.h"

namespace {

// Paths here are made by plain joining of folder and name, so each folder must end in a slash
// first.
std::string withSlash(std::string path) {
    qmdisk::addLastSlash(path);
    return path;
}

// Names from a document file become paths below the job's files folder: only plain file names are taken.
bool checkName(const Zeltrova::u8string& name, ZeltrovaException& ex) {
    if (qmdisk::isPlainLeafName(name)) return true;
    ZEX_ADD(ex, "Invalid file name: " + name);
    return false;
}

}  // namespace

// ---- DistrIdentFile

std::unique_ptr<DistrIdentFile> DistrIdentFile::read(xmlNodePtr node, ZeltrovaException& ex) {
    // The File node's own name and mimeType describe the current version, while its Version
    // children list the versions. A missing attribute or a refused name gives null, with the
    // reason in ex.
    Zeltrova::u8string name, mimeType;
    if (!qmxml::getPropertyString(node, "name", name)) {
        ZEX_ADD(ex, "Missing attribute name.");
        return nullptr;
    }
    if (!qmxml::getPropertyString(node, "mimeType", mimeType)) {
        ZEX_ADD(ex, "Missing attribute mimeType.");
        return nullptr;
    }
    if (!checkName(name, ex)) return nullptr;
    auto file = std::make_unique<DistrIdentFile>();
    for (xmlNodePtr v = qmxml::getChildElement(node, "Version"); v; v = qmxml::getNextElement(v, "Version")) {
        Zeltrova::u8string vName, vMime, vDescription;
        if (!qmxml::getPropertyString(v, "name", vName)) {
            ZEX_ADD(ex, "Missing attribute name.");
            return nullptr;
        }
        if (!qmxml::getPropertyString(v, "mimeType", vMime)) {
            ZEX_ADD(ex, "Missing attribute mimeType.");
            return nullptr;
        }
        if (!qmxml::getPropertyString(v, "description", vDescription)) {
            ZEX_ADD(ex, "Missing attribute description.");
            return nullptr;
        }
        if (!checkName(vName, ex)) return nullptr;
        file->addVersion(Zeltrova::pstring(vName), vMime, vDescription);
    }
    // The node's name picks the current version: with name b.pdf and versions a.pdf and b.pdf,
    // current points to the second. If two versions share the name, the first wins. The pointer
    // stays good when the list grows, because the list owns each version through its own
    // unique_ptr.
    for (const auto& version : file->versions) {
        if (version->name == name) {
            file->current = version.get();
            break;
        }
    }
    // Without a matching version, as when there are no Version children, one is made from the
    // node's own attributes. So a file returned from here has a current version, which save
    // requires. When a version did match, its own mimeType counts and the node's is dropped.
    if (!file->current) file->current = file->addVersion(Zeltrova::pstring(name), mimeType, "");
    return file;
}

// The current version's name goes on the File node, which is how read finds that version again.
// Without a current version there is nothing to write there, so the call fails.
bool DistrIdentFile::save(xmlNodePtr node) const {
    if (!current) return false;
    qmxml::Node file(node);
    if (!file.setPropertyString("name", current->name) || !file.setPropertyString("mimeType", current->mimeType)) {
        return false;
    }
    for (const auto& version : versions) {
        qmxml::Node v = file.addChild("Version");
        if (!v || !v.setPropertyString("name", version->name) || !v.setPropertyString("mimeType", version->mimeType) ||
            !v.setPropertyString("description", version->description)) {
            return false;
        }
    }
    return true;
}

void DistrIdentFile::setFolder(const Zeltrova::pstring& value) { folder = Zeltrova::pstring(withSlash(value)); }

// The list owns the version; the returned pointer is good until removeVersion or deleteStoredFiles
// drops it. The new version does not become current by itself, and its name is not checked here.
FileVersion* DistrIdentFile::addVersion(const Zeltrova::pstring& name, const Zeltrova::u8string& mimeType,
                                        const Zeltrova::u8string& description) {
    auto version = std::make_unique<FileVersion>();
    version->file = this;
    version->name = name;
    version->mimeType = mimeType;
    version->description = description;
    versions.push_back(std::move(version));
    return versions.back().get();
}

// Finds the version by address, and a pointer that is not in the list changes nothing. The stored
// file stays on disk. After the current version is removed, another must be made current before
// save can succeed.
void DistrIdentFile::removeVersion(FileVersion* version) {
    const auto it = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return v.get() == version; });
    if (it == versions.end()) return;
    if (current == version) current = nullptr;
    versions.erase(it);
}

// The name is checked again because addVersion takes any name. A refused name gives an empty path,
// which callers must test for. Folder /d/files/ and name p1.bin give /d/files/p1.bin.
std::string DistrIdentFile::storedPath(const FileVersion& version) const {
    if (!qmdisk::isPlainLeafName(version.name)) return {};
    return folder + version.name;
}

void DistrIdentFile::deleteStoredFiles(qmdisk::Env* env) {
    for (const auto& version : versions) {
        const std::string path = storedPath(*version);
        if (!path.empty()) qmdisk::deleteFile(env, path);
    }
    // Cleared along with the list, since it points to a version that the list owns.
    current = nullptr;
    versions.clear();
}

// ---- DistrIdentDocument

void DistrIdentDocument::addObserver(DistrIdentDocumentObserver* observer) { observers.push_back(observer); }

// An observer added twice is in the list twice, and one call takes out one entry. The list holds
// plain pointers, so an observer must be removed before it is destroyed.
void DistrIdentDocument::removeObserver(DistrIdentDocumentObserver* observer) {
    const auto it = std::find(observers.begin(), observers.end(), observer);
    if (it != observers.end()) observers.erase(it);
}

void DistrIdentDocument::notifyObservers() {
    // A copy, so that an observer may remove itself while it is told.
    const auto toTell = observers;
    for (DistrIdentDocumentObserver* observer : toTell) observer->documentChanged(this);
}

// ---- DistrDiskIdentDocument

DistrDiskIdentDocument::DistrDiskIdentDocument(const Zeltrova::pstring& folder_, const Zeltrova::u8string& filePath_,
                                               qmdisk::Env* env_)
    : filePath(filePath_), env(env_) {
    folder = Zeltrova::pstring(withSlash(folder_));
}

// The caller has to take hold of the returned object; load and createNew put it straight into a
// ReferencedPtr.
DistrDiskIdentDocument* DistrDiskIdentDocument::create(const Zeltrova::pstring& folder,
                                                       const Zeltrova::u8string& filePath, qmdisk::Env* env) {
    return new qmbase::ReferencedImplMT<DistrDiskIdentDocument>(folder, filePath, env);
}

// Meant for a fresh object: attributes and files are added to what is already there. After a
// failure the object may be partly filled, and load then drops it.
bool DistrDiskIdentDocument::read(ZeltrovaException& ex) {
    qmxml::XMLDocPtr doc;
    std::string bytes;
    if (!qmdisk::readFileToString(env, filePath, bytes) || !doc.loadBuffer(bytes.data(), bytes.size(), filePath, ex)) {
        ZEX_ADD(ex, "Cannot parse file: " + filePath);
        return false;
    }
    qmxml::Node root = doc.getRootElement();
    if (!root) return true;
    if (!root.isName("Document")) {
        ZEX_ADD(ex, "Expecting node Document. Found: " + root.getName() + "\nFile:" + filePath);
        return false;
    }
    Zeltrova::u8string text;
    // A missing or empty index leaves the member as it was, and text that does not start with a
    // number gives 0.
    if (root.getPropertyString("index", text) && !text.empty()) index = std::atoi(text.c_str());

    // Attributes and Files may come in either order. Other elements are skipped here, and as they
    // are not kept, the next save writes the file without them.
    for (qmxml::Node child = root.getChildElement(); child; child = child.getNextElement()) {
        if (child.isName("Attributes")) {
            for (qmxml::Node a = child.getChildElement("Attribute"); a; a = a.getNextElement("Attribute")) {
                Zeltrova::u8string name, value;
                if (!a.getPropertyString("name", name) || !a.getPropertyString("value", value)) {
                    ZEX_ADD(ex, "Cannot read attribues.\nFile: " + filePath);
                    return false;
                }
                // If a name occurs twice, the later value replaces the earlier one.
                attributes[name] = value;
            }
        } else if (child.isName("Files")) {
            if (!readFiles(child.get(), ex)) {
                ZEX_ADD(ex, "Cannot read files.\nFile: " + filePath);
                return false;
            }
        }
    }
    return true;
}

bool DistrDiskIdentDocument::readFiles(xmlNodePtr filesNode, ZeltrovaException& ex) {
    for (qmxml::Node child = qmxml::getChildElement(filesNode); child; child = child.getNextElement()) {
        if (!child.isName("File")) {
            ZEX_ADD(ex, "Unexpected node, expected: File, found: " + child.getName());
            return false;
        }
        std::unique_ptr<DistrIdentFile> file = DistrIdentFile::read(child.get(), ex);
        if (!file) {
            ZEX_ADD(ex, "Cannot read File from xml.");
            return false;
        }
        // The folder is not kept in the XML but derived from where the document lies: a document
        // in /jobs/7/ has its contents in /jobs/7/files/.
        file->setFolder(Zeltrova::pstring(folder + "files/"));
        files.push_back(std::move(file));
    }
    return true;
}

bool DistrDiskIdentDocument::save(ZeltrovaException& ex) { return write(ex, true); }

// Differs from save only in the flag handed to writeFileAtomically, leaving the sync of the folder
// to the caller.
bool DistrDiskIdentDocument::saveLeavingFolderSync(ZeltrovaException& ex) { return write(ex, false); }

// The tree is completed in memory before the disk is touched, so an error while building it leaves
// the old file as it was.
bool DistrDiskIdentDocument::write(ZeltrovaException& ex, bool syncFolder) {
    qmxml::XMLDocPtr doc;
    if (!doc.create("Document")) {
        ZEX_ADD(ex, "Cannot create new document node");
        return false;
    }
    qmxml::Node root = doc.getRootElement();
    root.setPropertyNumber("index", index);

    qmxml::Node attrs = root.addChild("Attributes");
    if (!attrs) {
        ZEX_ADD(ex, "Cannot create new Attributes node");
        return false;
    }
    for (const auto& [name, value] : attributes) {
        qmxml::Node a = attrs.addChild("Attribute");
        if (!a || !a.setPropertyString("name", name) || !a.setPropertyString("value", value)) {
            ZEX_ADD(ex, "Failed to save attrs");
            return false;
        }
    }
    qmxml::Node filesNode = root.addChild("Files");
    if (!filesNode) {
        ZEX_ADD(ex, "Cannot create new Files node");
        return false;
    }
    for (const auto& file : files) {
        qmxml::Node f = filesNode.addChild("File");
        // A single file without a current version fails here and stops the whole document from
        // being written.
        if (!f || !file->save(f.get())) {
            ZEX_ADD(ex, "Cannot save Files node");
            return false;
        }
    }
    // The new file replaces the old one in one step, so a failed write keeps the old document.
    Zeltrova::u8string text;
    if (!doc.saveBuffer(text, false) || !qmdisk::writeFileAtomically(env, text, filePath, 0644, nullptr, syncFolder)) {
        ZEX_ADD(ex, "Cannot save file: " + filePath);
        return false;
    }
    return true;
}

bool DistrDiskIdentDocument::remove() {
    // The contents go first and the XML last, so if the work is cut short, the document file is
    // still there to name them.
    while (!files.empty()) {
        std::unique_ptr<DistrIdentFile> file = std::move(files.front());
        files.erase(files.begin());
        file->deleteStoredFiles(env);
    }
    env->removeFile(filePath);
    return true;
}

bool DistrDiskIdentDocument::load(const Zeltrova::u8string& path, ReferencedPtr<DistrDiskIdentDocument>& document,
                                  ZeltrovaException& ex, qmdisk::Env* env) {
    // For /jobs/7/doc.xml the folder is /jobs/7/; a path without a slash passes on an empty
    // folder.
    const size_t slash = path.find_last_of('/');
    const Zeltrova::pstring folder(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
    ReferencedPtr<DistrDiskIdentDocument> doc(create(folder, path, env));
    if (!doc->read(ex)) {
        ZEX_ADD(ex, "Cannot load file: " + path + ", parent path: " + folder);
        return false;
    }
    // Set only after a successful read, so on failure the caller's pointer keeps what it held.
    document = doc;
    return true;
}

bool DistrDiskIdentDocument::createNew(const Zeltrova::pstring& folder, ReferencedPtr<DistrDiskIdentDocument>& document,
                                       ZeltrovaException& ex, qmdisk::Env* env) {
    const std::string dir = withSlash(folder);
    std::string path;
    // Tries up to 1000 names made from the time in seconds and a counter: if doc-5000.0.xml
    // exists, doc-5000.1.xml comes next.
    for (int n = 0; n < 1000 && path.empty(); ++n) {
        const auto seconds = static_cast<int32_t>(std::time(nullptr));
        const std::string candidate = dir + "doc-" + std::to_string(seconds) + "." + std::to_string(n) + ".xml";
        if (!env->exists(candidate)) path = candidate;
    }
    if (path.empty()) {
        ZEX_ADD(ex, "Cannot generate new file name");
        return false;
    }
    ReferencedPtr<DistrDiskIdentDocument> doc(create(Zeltrova::pstring(dir), Zeltrova::u8string(path), env));
    // Saving at once puts the still empty document on disk, so later calls find its name taken.
    if (!doc->save(ex)) {
        ZEX_ADD(ex, "Cannot save document, dirPath=" + dir + ", path=" + path);
        return false;
    }
    document = doc;
    return true;
}
