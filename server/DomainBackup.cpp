// Backups of received documents: before a package page is opened, the document's pages are saved into a new
// document folder below the domain's backup folder, with a document.xml that lists its attributes and files. The
// folder is built under a hidden name, synced, and renamed into place when whole (a whole one that lost its rename
// in a crash is put in place by the next run); only the server's account may read it.
#include <cstdio>

#include "Automation.h"
#include "Domain.h"
#include "EarthTime.h"
#include "qmdisk.h"
#include "qmxml.h"

namespace ZeltrovaServer {

namespace {

// Folders being built carry this prefix: hidden, so that every visible backup is whole.
constexpr char kPartialPrefix[] = ".partial-";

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

// Creates the missing levels of folder, each new one for the owner only, and closes folder itself to others.
bool createPrivateFolder(qmdisk::Env* env, const std::string& folder) {
    if (!env->isDirectory(folder)) {
        for (size_t pos = folder.find('/', 1); pos != std::string::npos; pos = folder.find('/', pos + 1)) {
            const std::string level = folder.substr(0, pos);
            if (!level.empty() && level.back() != '/' && !env->isDirectory(level) && env->createDir(level)) {
                env->setPermissions(level, 0700);
            }
        }
        env->createDir(folder);
    }
    return env->isDirectory(folder) && env->setPermissions(folder, 0700);
}

// The suffix that a folder name gives to the stamp: 0 for the stamp itself, n for "<stamp>-n"; -1 for others.
int64_t suffixOf(const std::string& name, const std::string& stamp) {
    if (name == stamp) return 0;
    if (name.size() <= stamp.size() + 1 || name.compare(0, stamp.size(), stamp) != 0 || name[stamp.size()] != '-') {
        return -1;
    }
    int64_t n = 0;
    for (size_t i = stamp.size() + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || n > (int64_t(1) << 40)) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// True when folder holds a document.xml that reads back and every file it lists. The pages are synced before
// document.xml is written and the folder is synced after it, so such a folder is a whole backup.
bool isWholeBackup(qmdisk::Env* env, const std::string& folder) {
    qmxml::XMLDocPtr xml;
    if (!xml.loadFile(withSlash(folder) + "document.xml") || !xml.getRootElement().isName("Document")) return false;
    const qmxml::Node files = xml.getRootElement().getChildElement("Files");
    if (!files) return false;
    for (qmxml::Node file = files.getChildElement("File"); file; file = file.getNextElement("File")) {
        Zeltrova::u8string name;
        if (!file.getPropertyString("name", name) || !qmdisk::isPlainLeafName(name) ||
            !env->isFile(withSlash(folder) + name)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string Domain::nextBackupName(const std::string& stamp) {
    if (stamp != backupStamp_) {
        backupStamp_ = stamp;
        backupSuffix_ = 0;
    }
    const int64_t n = backupSuffix_++;
    return n == 0 ? stamp : stamp + "-" + std::to_string(n);
}

void Domain::skipTakenBackupNames(const std::string& stamp) {
    std::vector<std::string> names;
    if (!qmdisk::Env::Default()->getChildren(backupFolder_, names)) return;
    for (const std::string& name : names) {
        const int64_t n = suffixOf(name, stamp);
        if (n >= backupSuffix_) backupSuffix_ = n + 1;
    }
}

int Domain::backupDocument(zcomIDocument* document, ZeltrovaException& ex) {
    if (backupFolder_.empty() || !document) {
        ZEX_ADD(ex, "No backup folder or no document");
        return kResultFailed;
    }
    qmdisk::Env* env = qmdisk::Env::Default();
    if (!createPrivateFolder(env, backupFolder_)) {
        ZEX_ADD(ex, "Cannot create the backup folder " + backupFolder_);
        return kResultFailed;
    }
    if (!partialsCleared_) {
        // Hidden folders of our prefix are backups that an earlier run did not finish; nothing else uses them.
        // A whole one only lost its rename, which is not synced: it is put in place; the others are removed.
        std::vector<std::string> names;
        bool placed = false;
        if (env->getChildren(backupFolder_, names)) {
            for (const std::string& leftover : names) {
                if (!leftover.starts_with(kPartialPrefix)) continue;
                const std::string path = withSlash(backupFolder_) + leftover;
                const std::string visible = withSlash(backupFolder_) + leftover.substr(sizeof kPartialPrefix - 1);
                if (isWholeBackup(env, path) && !env->exists(visible) && env->renameFile(path, visible)) {
                    placed = true;
                } else {
                    qmdisk::deleteDirectory(env, path);
                }
            }
        }
        if (placed) env->syncDir(backupFolder_);
        partialsCleared_ = true;
    }
    qmbase::EarthTime now;
    now.setNowLocal();
    const std::string stamp = stampOf(now);
    const std::string name = nextBackupName(stamp);

    // Built under a hidden name; a leftover of that name can only be an interrupted backup of an earlier run.
    const std::string partial = withSlash(backupFolder_) + kPartialPrefix + name;
    if (env->exists(partial)) qmdisk::deleteDirectory(env, partial);
    if (!env->createDir(partial) || !env->setPermissions(partial, 0700)) {
        ZEX_ADD(ex, "Cannot create the backup folder " + partial);
        return kResultFailed;
    }
    const auto fail = [&](int result, const std::string& message) {
        qmdisk::deleteDirectory(env, partial);
        if (!message.empty()) ZEX_ADD(ex, message);
        return result;
    };

    ReferencedPtr<zcomIDispatch> pagesObject;
    ReferencedPtr<zcomIPages> pages;
    zcomVariant count;
    ReferencedPtr<zcomIUnknown> enumeratorObject;
    ReferencedPtr<zcomIEnumVARIANT> enumerator;
    if (document->pages(pagesObject.getAssigmentAddress()) != S_OK || !queryInterface(pagesObject.get(), pages) ||
        FAILED(pages->count(&count)) || pages->enumerator(enumeratorObject.getAssigmentAddress()) != S_OK ||
        !queryInterface(enumeratorObject.get(), enumerator)) {
        return fail(kResultFailed, "Cannot list the pages of the document");
    }
    std::vector<Zeltrova::u8string> names, types;
    for (int position = 0;; ++position) {
        zcomVariant item;
        uint32_t fetched = 0;
        const HRESULT hr = enumerator->next(1, &item, &fetched);
        if (FAILED(hr)) return fail(kResultFailed, "Cannot list the pages of the document");
        if (hr != S_OK || fetched != 1) break;
        const std::string pageNumber = std::to_string(position + 1);
        ReferencedPtr<zcomIPage> page;
        Zeltrova::u8string type, saved;
        VARIANT_BOOL valid = VARIANT_FALSE;
        if (item.vt() != VT_DISPATCH || !queryInterface(item.pdispVal(), page) || page->type(&type) != S_OK ||
            page->isValid(&valid) != S_OK) {
            return fail(kResultFailed, "Cannot read page " + pageNumber + " of the document");
        }
        // A page that is not there yet: the backup is made when the document is whole.
        if (valid != VARIANT_TRUE) return fail(kResultMissingData, "");
        if (!savePageFile(partial, page.get(), position, saved) ||
            !env->setPermissions(withSlash(partial) + saved, 0600)) {
            return fail(kResultFailed, "Cannot save page " + pageNumber + " of the document into " + partial);
        }
        names.push_back(saved);
        types.push_back(type);
    }
    if (!writeDocumentXml(document, partial, names, types)) {
        return fail(kResultFailed, "Cannot write document.xml into " + partial);
    }
    if (!qmdisk::syncDirectory(env, partial)) return fail(kResultFailed, "Cannot sync " + partial);

    // Into place under its stamp. A name taken by an earlier run in the same second moves the names on past
    // every name of that stamp in the folder.
    std::string folder = withSlash(backupFolder_) + name;
    bool placed = env->renameFile(partial, folder);
    if (!placed && env->exists(folder)) {
        skipTakenBackupNames(stamp);
        folder = withSlash(backupFolder_) + nextBackupName(stamp);
        placed = env->renameFile(partial, folder);
    }
    if (!placed) return fail(kResultFailed, "Cannot move the backup into place as " + folder);
    // The rename is not synced: a crash that loses it leaves a whole hidden folder, which the next run puts in
    // place. That saves a second folder sync for every document.
    return kProcessed;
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
    return xml.saveFile(path, true, saveError, 0600);
}

}  // namespace ZeltrovaServer
