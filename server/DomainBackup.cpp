// Backups of received documents: before a package page is opened, the document's valid pages are saved into a new
// document folder below the domain's backup folder, with a document.xml that lists its attributes and files.
#include <cstdio>

#include "Automation.h"
#include "Domain.h"
#include "EarthTime.h"
#include "qmdisk.h"
#include "qmxml.h"

namespace ZeltrovaServer {

namespace {

constexpr int kMaxStampSuffix = 999;

// YYYYMMDD-hhmmss.
std::string stampOf(const qmbase::EarthTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

std::string withSlash(std::string folder) {
    qmdisk::addLastSlash(folder);
    return folder;
}

}  // namespace

bool Domain::backupDocument(zcomIDocument* document) {
    if (backupFolder_.empty() || !document) return false;

    qmbase::EarthTime now;
    now.setNowLocal();
    const std::string base = withSlash(backupFolder_) + stampOf(now);
    if (!qmdisk::createDirectories(backupFolder_)) return false;
    // Creating the folder itself is the test for a free name, so two backups never share a folder.
    qmdisk::Env* env = qmdisk::Env::Default();
    std::string folder;
    for (int n = 0; n <= kMaxStampSuffix && folder.empty(); ++n) {
        const std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
        if (env->createDir(candidate)) {
            folder = candidate;
        } else if (!env->exists(candidate)) {
            return false;
        }
    }
    if (folder.empty()) return false;

    ReferencedPtr<zcomIDispatch> pagesObject;
    ReferencedPtr<zcomIPages> pages;
    zcomVariant count;
    ReferencedPtr<zcomIUnknown> enumeratorObject;
    ReferencedPtr<zcomIEnumVARIANT> enumerator;
    if (document->pages(pagesObject.getAssigmentAddress()) != S_OK || !queryInterface(pagesObject.get(), pages) ||
        FAILED(pages->count(&count)) || pages->enumerator(enumeratorObject.getAssigmentAddress()) != S_OK ||
        !queryInterface(enumeratorObject.get(), enumerator)) {
        return false;
    }
    std::vector<Zeltrova::u8string> names, types;
    for (int position = 0;; ++position) {
        zcomVariant item;
        uint32_t fetched = 0;
        const HRESULT hr = enumerator->next(1, &item, &fetched);
        if (FAILED(hr)) return false;
        if (hr != S_OK || fetched != 1) break;
        ReferencedPtr<zcomIPage> page;
        Zeltrova::u8string type, name;
        VARIANT_BOOL valid = VARIANT_FALSE;
        if (item.vt() != VT_DISPATCH || !queryInterface(item.pdispVal(), page) || page->type(&type) != S_OK ||
            page->isValid(&valid) != S_OK || valid != VARIANT_TRUE) {
            return false;
        }
        if (!savePageFile(folder, page.get(), position, name)) return false;
        names.push_back(name);
        types.push_back(type);
    }
    return writeDocumentXml(document, folder, names, types);
}

bool Domain::savePageFile(const std::string& folder, zcomIPage* page, int position, Zeltrova::u8string& name) {
    const std::string prefix = withSlash(folder);
    Zeltrova::u8string written;
    if (FAILED(page->saveAs(zcomVariant::fromText(prefix + std::to_string(position + 1)), -1, &written))) return false;
    // The saved file must lie directly in the folder; its name is what follows the folder's path.
    if (written.size() <= prefix.size() || written.compare(0, prefix.size(), prefix) != 0) return false;
    name = written.substr(prefix.size());
    return qmdisk::isPlainLeafName(name);
}

bool Domain::writeDocumentXml(zcomIDocument* document, const std::string& folder,
                              const std::vector<Zeltrova::u8string>& names,
                              const std::vector<Zeltrova::u8string>& types) {
    const std::string path = withSlash(folder) + "document.xml";
    qmxml::XMLDocPtr xml;
    if (!xml.create("Document")) return false;
    qmxml::Node attributes = xml.getRootElement().addChild("Attributes");
    if (!attributes) return false;

    DocumentInfo info;
    ZeltrovaException readError;
    if (!readDocumentInfo(document, info, readError)) return false;
    for (const auto& [name, value] : info) {
        qmxml::Node attribute = attributes.addChild("Attribute");
        if (!attribute || !attribute.setPropertyString("name", name) || !attribute.setPropertyString("value", value)) {
            return false;
        }
    }
    qmxml::Node files = xml.getRootElement().addChild("Files");
    if (!files) return false;
    for (size_t i = 0; i < names.size() && i < types.size(); ++i) {
        qmxml::Node file = files.addChild("File");
        if (!file || !file.setPropertyString("name", names[i]) || !file.setPropertyString("mimeType", types[i])) {
            return false;
        }
    }
    ZeltrovaException saveError;
    return xml.saveFile(path, true, saveError);
}

}  // namespace ZeltrovaServer
