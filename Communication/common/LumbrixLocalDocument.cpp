#include "LumbrixLocalDocument.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <utility>

#include "Env.h"
#include "Logs.h"
#include "qmxml.h"

namespace {

constexpr const char* kDescriptionFile = "document.xml";

// The description file's entries for the document's own fields; every other name is an ordinary attribute.
constexpr const char* kTypeEntry = "Document.type";
constexpr const char* kIdEntry = "Document.id";
constexpr const char* kVersionEntry = "Document.version";
constexpr const char* kServerVersionEntry = "Document.serverVersion";

// A name or path in a message: escaped as a log escapes text from outside (a name in the description file or
// among the folders may hold a line break or a terminal's control sequence), not cut.
std::string shown(const std::string& text) { return qmutils::logText(text, text.size()); }

bool isOwnEntry(const std::string& name) {
    return name == kTypeEntry || name == kIdEntry || name == kVersionEntry || name == kServerVersionEntry;
}

// The leading decimal number of text by atoi's rules (blanks, sign, digits up to the first other character;
// 0 without digits), but false when it does not fit in 32 bits instead of an undefined value.
bool parsePageNumber(const std::string& text, int32_t& value) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long magnitude = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT_MAX) return false;
    value = static_cast<int32_t>(signedValue);
    return true;
}

// Why text cannot go into the description file, naming it as what; empty when it can.
std::string refusal(const std::string& what, const std::string& text) {
    std::string reason;
    return qmxml::checkText(text, &reason) ? std::string() : what + " holds " + reason + ", which XML 1.0 cannot hold";
}

// A name that may stand in a message: XML can hold it and it has no line breaks or tabs of its own.
bool showable(const std::string& name) {
    return qmxml::checkText(name) &&
           std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

std::string LumbrixLocalDocument::unwritableField(bool complete) const {
    std::string problem = refusal("the document type", type_);
    if (complete) {
        if (problem.empty()) problem = refusal("the document id", id_);
        if (problem.empty()) problem = refusal("the document version", version_);
        if (problem.empty()) problem = refusal("the server version", serverVersion_);
    }
    for (auto it = attributes_.begin(); problem.empty() && it != attributes_.end(); ++it) {
        problem = refusal("the name of an attribute", it->first);
        const std::string what =
            showable(it->first) ? "the value of attribute \"" + it->first + "\"" : "the value of an attribute";
        if (problem.empty()) problem = refusal(what, it->second);
        // Read back, it would replace the field written before it.
        if (problem.empty() && complete && isOwnEntry(it->first))
            problem = "attribute \"" + it->first +
                      "\" bears a name that the description file keeps for the document's own type, id and versions";
    }
    for (size_t i = 0; problem.empty() && i < pages_.size(); ++i) {
        LumbrixLocalDocumentFile& page = *pages_[i];
        const std::string which = " of page " + std::to_string(i + 1);
        problem = refusal("the file name" + which, qmdisk::File(page.getPath()).getLeafName());
        if (problem.empty()) problem = refusal("the MIME type" + which, page.mimeType());
        if (problem.empty()) problem = refusal("the original name" + which, page.origName());
        if (problem.empty() && complete) problem = refusal("the identifier" + which, page.identificator());
    }
    return problem;
}

std::unique_ptr<LumbrixLocalDocument> LumbrixLocalDocument::load(qmdisk::Env* env, const Zeltrova::u8string& folder) {
    return load(env, folder, std::cerr);
}

std::unique_ptr<LumbrixLocalDocument> LumbrixLocalDocument::load(qmdisk::Env* env, const Zeltrova::u8string& folder,
                                                                 std::ostream& errors) {
    std::string path = folder;
    qmdisk::addLastSlash(path);
    path += kDescriptionFile;
    // The folder is opened once and every file of it is read through that: a folder renamed and replaced by a
    // link between the load and the send cannot have another folder's files sent.
    std::shared_ptr<qmdisk::Folder> opened = env->openFolder(folder);
    if (!opened) {
        if (errno == ELOOP) errors << "Symbolic link refused: " << shown(folder) << std::endl;
        return nullptr;
    }
    std::string bytes;
    if (!qmdisk::readFileToString(*opened, kDescriptionFile, bytes)) {
        if (errno == ELOOP) errors << "Symbolic link refused: " << shown(path) << std::endl;
        if (errno == EINVAL) errors << "Not a regular file: " << shown(path) << std::endl;
        return nullptr;
    }
    ZeltrovaException parseErrors;
    qmxml::XMLDocPtr xml(qmxml::loadBuffer(bytes.data(), bytes.size(), path, parseErrors));
    if (!xml) {
        // Every reason the parse gave, innermost first.
        for (const std::string& message : parseErrors.messages()) errors << message << std::endl;
        return nullptr;
    }
    const qmxml::Node root = xml.getRootElement();
    if (!root.isName("Document")) {
        errors << "Wrong xml root, found " << root.getName() << ", expecting Document" << std::endl;
        return nullptr;
    }
    auto document = std::make_unique<LumbrixLocalDocument>(env);
    document->openFolder_ = std::move(opened);
    ZeltrovaException ex;
    const bool read = document->readRoot(folder, root.get(), ex);
    // From here on only the pages hold the folder.
    document->openFolder_.reset();
    if (!read) {
        errors << ex.format() << std::endl;
        return nullptr;
    }
    return document;
}

bool LumbrixLocalDocument::readRoot(const Zeltrova::u8string& folder, xmlNodePtr root, ZeltrovaException& ex) {
    folder_ = folder;
    for (xmlNodePtr node = qmxml::getChildElement(root); node; node = qmxml::getNextElement(node)) {
        const qmxml::Node element(node);
        if (element.isName("Attributes")) {
            if (!readAttributes(node, ex)) {
                ZEX_ADD(ex, "Cannot read Attributes");
                return false;
            }
        } else if (element.isName("Files")) {
            if (!readFiles(node, ex)) {
                ZEX_ADD(ex, "Cannot read Files");
                return false;
            }
        }
    }
    return true;
}

bool LumbrixLocalDocument::readAttributes(xmlNodePtr node, ZeltrovaException& ex) {
    if (!node) {
        ZEX_ADD(ex, "NULL pointer");
        return false;
    }
    for (xmlNodePtr child = qmxml::getChildElement(node, "Attribute"); child;
         child = qmxml::getNextElement(child, "Attribute")) {
        if (!readAttribute(child, ex)) {
            ZEX_ADD(ex, "Cannot read attributes");
            return false;
        }
    }
    return true;
}

bool LumbrixLocalDocument::readAttribute(xmlNodePtr node, ZeltrovaException& ex) {
    Zeltrova::u8string name, value;
    if (!qmxml::getPropertyString(node, "name", name)) {
        ZEX_ADD(ex, "Wrong tag Attribute, missing name=...");
        return false;
    }
    if (!qmxml::getPropertyString(node, "value", value)) {
        ZEX_ADD(ex, "Wrong tag Attribute, missing value=...");
        return false;
    }
    storeAttribute(name, value);
    return true;
}

void LumbrixLocalDocument::storeAttribute(const std::string& name, const std::string& value) {
    if (name == kTypeEntry)
        type_ = value;
    else if (name == kIdEntry)
        id_ = value;
    else if (name == kVersionEntry)
        version_ = value;
    else if (name == kServerVersionEntry)
        serverVersion_ = value;
    else
        attributes_[name] = value;
}

bool LumbrixLocalDocument::readFiles(xmlNodePtr node, ZeltrovaException& ex) {
    if (!node) {
        ZEX_ADD(ex, "NULL pointer");
        return false;
    }
    for (xmlNodePtr child = qmxml::getChildElement(node, "File"); child;
         child = qmxml::getNextElement(child, "File")) {
        if (!readFile(child, ex)) {
            ZEX_ADD(ex, "Cannot read File");
            return false;
        }
    }
    return true;
}

bool LumbrixLocalDocument::readFile(xmlNodePtr node, ZeltrovaException& ex) {
    Zeltrova::u8string name, mimeType, identificator, pageNumberText, origName;
    if (!qmxml::getPropertyString(node, "name", name)) {
        ZEX_ADD(ex, "Wrong tag File, missing name=...");
        return false;
    }
    if (!qmxml::getPropertyString(node, "mimeType", mimeType)) {
        ZEX_ADD(ex, "Wrong tag File, missing mimeType=...");
        return false;
    }
    qmxml::getPropertyString(node, "identificator", identificator);
    if (!qmxml::getPropertyString(node, "pageNumber", pageNumberText)) {
        ZEX_ADD(ex, "Wrong tag File, missing pageNumber=...");
        return false;
    }
    int32_t pageNumber = 0;
    if (!parsePageNumber(pageNumberText, pageNumber)) {
        ZEX_ADD(ex, "Wrong tag File, pageNumber out of range: " + shown(pageNumberText));
        return false;
    }
    qmxml::getPropertyString(node, "origName", origName);
    // The name comes from the file: it may only name a file inside this folder, or a crafted folder would
    // send any readable file of the machine.
    if (!qmdisk::isPlainLeafName(name)) {
        ZEX_ADD(ex, "Wrong tag File, name is not a plain file name: " + shown(name));
        return false;
    }
    qmdisk::File file(folder_);
    file.append(name);
    // A link is refused even when it leads to a regular file: whoever can write a drop folder could otherwise
    // have any file that this user can read sent away. A FIFO is refused without waiting for a writer.
    if (FILE* probe = openFolder_->openFile(name)) {
        std::fclose(probe);
    } else {
        const int error = errno;
        ZEX_ADD(ex, (error == ENOENT   ? "Missing file: "
                     : error == ELOOP  ? "Symbolic link refused: "
                     : error == EINVAL ? "Not a regular file: "
                                       : "Cannot open file: ") +
                        shown(file.getPath()));
        return false;
    }
    auto page =
            std::make_unique<LumbrixLocalDocumentFile>(env_, openFolder_, file, identificator, mimeType, pageNumber);
    if (!origName.empty()) page->setOrigName(origName);
    appendPage(std::move(page));
    return true;
}

void LumbrixLocalDocument::getAttributes(std::map<std::string, std::string>& attributes) {
    attributes.insert(attributes_.begin(), attributes_.end());
}

LumbrixLocalDocumentFile* LumbrixLocalDocument::getPage(uint32_t index) {
    return index < pages_.size() ? pages_[index].get() : nullptr;
}

LumbrixLocalDocumentFile* LumbrixLocalDocument::addPage(const Zeltrova::u8string& identificator,
                                                        const Zeltrova::u8string& mimeType) {
    return appendPage(std::make_unique<LumbrixLocalDocumentFile>(
        env_, qmdisk::File(), identificator, mimeType, static_cast<int32_t>(pages_.size() + 1)));
}

void LumbrixLocalDocument::closeFolder() {
    for (const auto& page : pages_) page->closeFolder();
}

LumbrixLocalDocumentFile* LumbrixLocalDocument::appendPage(std::unique_ptr<LumbrixLocalDocumentFile> page) {
    pages_.push_back(std::move(page));
    return pages_.back().get();
}

bool LumbrixLocalDocument::setAttributes(const std::map<std::string, std::string>& attributes) {
    if (&attributes != &attributes_) attributes_ = attributes;
    return true;
}

bool LumbrixLocalDocument::save(const Zeltrova::u8string& path) {
    ZeltrovaException ex;
    return save(path, ex);
}

bool LumbrixLocalDocument::save(const Zeltrova::u8string& path, ZeltrovaException& ex) {
    return write(path, ex, false);
}

bool LumbrixLocalDocument::saveComplete(const Zeltrova::u8string& path, ZeltrovaException& ex) {
    return write(path, ex, true);
}

bool LumbrixLocalDocument::write(const Zeltrova::u8string& path, ZeltrovaException& ex, bool complete) {
    qmxml::XMLDocPtr xml;
    if (!build(xml, path, ex, complete)) return false;
    return qmxml::saveFile(env_, xml.get(), path, true, ex);
}

bool LumbrixLocalDocument::describeComplete(Zeltrova::u8string& text, const Zeltrova::u8string& path,
                                            ZeltrovaException& ex) {
    qmxml::XMLDocPtr xml;
    if (!build(xml, path, ex, true)) return false;
    if (xml.saveBuffer(text, true)) return true;
    ZEX_ADD(ex, "Cannot serialize XML document: " + path);
    return false;
}

bool LumbrixLocalDocument::build(qmxml::XMLDocPtr& xml, const Zeltrova::u8string& path, ZeltrovaException& ex,
                                 bool complete) {
    if (const std::string problem = unwritableField(complete); !problem.empty()) {
        ZEX_ADD(ex, "Cannot write " + path + ": " + problem);
        return false;
    }
    if (!xml.create("Document")) return false;
    qmxml::Node list = xml.getRootElement().addChild("Attributes");
    if (!list) return false;
    const auto addAttribute = [&list](const std::string& name, const std::string& value) {
        qmxml::Node a = list.addChild("Attribute");
        return a && a.setPropertyString("name", name) && a.setPropertyString("value", value);
    };
    if (!addAttribute(kTypeEntry, type_)) return false;
    if (complete) {
        for (const auto& [name, value] : {std::pair<const char*, const std::string*>{kIdEntry, &id_},
                                          {kVersionEntry, &version_},
                                          {kServerVersionEntry, &serverVersion_}}) {
            if (!value->empty() && !addAttribute(name, *value)) return false;
        }
    }
    for (const auto& [name, value] : attributes_) {
        if (!addAttribute(name, value)) return false;
    }
    qmxml::Node files = xml.getRootElement().addChild("Files");
    if (!files) return false;
    for (const auto& page : pages_) {
        qmxml::Node f = files.addChild("File");
        if (!f || !f.setPropertyString("name", qmdisk::File(page->getPath()).getLeafName()) ||
            !f.setPropertyString("mimeType", page->mimeType()) ||
            !f.setPropertyString("origName", page->origName()) ||
            !f.setPropertyNumber("pageNumber", page->getPageNumber()))
            return false;
        if (complete && !page->identificator().empty() && !f.setPropertyString("identificator", page->identificator()))
            return false;
    }
    return true;
}
