// Backups of received documents: before a package page is opened, the document's pages are saved into a new
// document folder below the domain's backup folder, with a document.xml that lists its attributes and files. The
// folder is built under a hidden name, made durable by the backup writer's thread, and renamed into place when
// whole (a whole one that lost its rename in a crash is put in place by the next run); only the server's account
// may read it. The next pending documents are backed up while the first one is processed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Automation.h"
#include "Domain.h"
#include "EarthTime.h"
#include "qmdisk.h"
#include "qmxml.h"

namespace ZeltrovaServer {

namespace {

// Folders being built carry this prefix: hidden, so that every visible backup is whole.
constexpr char kPartialPrefix[] = ".partial-";
// How many of the documents after the first one are backed up while it is processed: a backup takes longer to
// become durable than the Processor's thread takes for a document, so the writer works on more than one.
constexpr int32_t kBackupsAhead = BackupWriter::kThreads - 1;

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

// What failed with the reason the file layer gave (errno of the step that just failed).
std::string failedStep(const std::string& what) { return what + ": " + std::strerror(errno); }

// Creates the missing levels of folder, each new one for the owner only and its name made durable, and closes
// folder itself to others.
bool createPrivateFolder(qmdisk::Env* env, const std::string& folder) {
    if (!env->isDirectory(folder)) {
        const auto create = [env](const std::string& level) {
            if (!env->createDir(level)) return;
            env->setPermissions(level, 0700);
            const size_t slash = level.find_last_of('/');
            env->syncDir(slash == 0 ? "/" : level.substr(0, slash));
        };
        for (size_t pos = folder.find('/', 1); pos != std::string::npos; pos = folder.find('/', pos + 1)) {
            const std::string level = folder.substr(0, pos);
            if (!level.empty() && level.back() != '/' && !env->isDirectory(level)) create(level);
        }
        std::string own = folder;
        while (own.size() > 1 && own.back() == '/') own.pop_back();
        if (!env->isDirectory(own)) create(own);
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

// Removes a backup folder and the files in it (backup folders hold no folders); false with errno of the first
// step that failed. Every file is tried, so that as little as possible stays.
bool removeBackupFolder(qmdisk::Env* env, const std::string& folder) {
    int firstError = 0;
    std::vector<std::string> names;
    if (!env->getChildren(folder, names)) firstError = errno;
    for (const std::string& name : names) {
        if (!env->removeFile(withSlash(folder) + name) && firstError == 0) firstError = errno;
    }
    if (!env->removeDir(folder) && firstError == 0) firstError = errno;
    errno = firstError;
    return firstError == 0;
}

// Removes the hidden folder of a backup that was not made; a folder that stays is hidden, and the next run
// removes it, but the reason is added to ex.
void discardPartial(qmdisk::Env* env, const std::string& partial, ZeltrovaException& ex) {
    if (!removeBackupFolder(env, partial)) ZEX_ADD(ex, failedStep("Cannot remove the unfinished backup " + partial));
}

// True when folder holds a document.xml that reads back and every file it lists. The pages are synced before
// document.xml is written and the folder is synced after it, so such a folder is a whole backup.
bool isWholeBackup(qmdisk::Env* env, const std::string& folder) {
    qmxml::XMLDocPtr xml;
    if (!xml.loadFile(env, withSlash(folder) + "document.xml") || !xml.getRootElement().isName("Document")) {
        return false;
    }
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
    if (!env_->getChildren(backupFolder_, names)) return;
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
    std::vector<BackupPage> pages;
    int result = listBackupPages(document, pages, ex);
    if (result != kProcessed) return result;
    StartedBackup started;
    result = startBackup(document, pages, started, ex);
    return result == kProcessed ? finishBackup(started, ex) : result;
}

int Domain::listBackupPages(zcomIDocument* document, std::vector<BackupPage>& pages, ZeltrovaException& ex) {
    ReferencedPtr<zcomIDispatch> pagesObject;
    ReferencedPtr<zcomIPages> pagesOfDocument;
    zcomVariant count;
    ReferencedPtr<zcomIUnknown> enumeratorObject;
    ReferencedPtr<zcomIEnumVARIANT> enumerator;
    if (document->pages(pagesObject.getAssigmentAddress()) != S_OK ||
        !queryInterface(pagesObject.get(), pagesOfDocument) || FAILED(pagesOfDocument->count(&count)) ||
        pagesOfDocument->enumerator(enumeratorObject.getAssigmentAddress()) != S_OK ||
        !queryInterface(enumeratorObject.get(), enumerator)) {
        ZEX_ADD(ex, "Cannot list the pages of the document");
        return kResultFailed;
    }
    pages.clear();
    for (;;) {
        zcomVariant item;
        uint32_t fetched = 0;
        const HRESULT hr = enumerator->next(1, &item, &fetched);
        if (FAILED(hr)) {
            ZEX_ADD(ex, "Cannot list the pages of the document");
            return kResultFailed;
        }
        if (hr != S_OK || fetched != 1) break;
        BackupPage entry;
        VARIANT_BOOL valid = VARIANT_FALSE;
        if (item.vt() != VT_DISPATCH || !queryInterface(item.pdispVal(), entry.page) ||
            entry.page->type(&entry.type) != S_OK || entry.page->isValid(&valid) != S_OK) {
            ZEX_ADD(ex, "Cannot read page " + std::to_string(pages.size() + 1) + " of the document");
            return kResultFailed;
        }
        // A page that is not there yet: the backup is made when the document is whole.
        if (valid != VARIANT_TRUE) return kResultMissingData;
        pages.push_back(std::move(entry));
    }
    return kProcessed;
}

int Domain::startBackup(zcomIDocument* document, const std::vector<BackupPage>& pages, StartedBackup& started,
                        ZeltrovaException& ex) {
    if (!createPrivateFolder(env_, backupFolder_)) {
        ZEX_ADD(ex, failedStep("Cannot create the backup folder " + backupFolder_));
        return kResultFailed;
    }
    if (!partialsCleared_) {
        clearEarlierPartials();
        partialsCleared_ = true;
    }
    qmbase::EarthTime now;
    now.setNowLocal();
    started.stamp = stampOf(now);
    started.name = nextBackupName(started.stamp);

    // Built under a hidden name; a leftover of that name can only be an interrupted backup of an earlier run.
    const std::string partial = withSlash(backupFolder_) + kPartialPrefix + started.name;
    if (env_->exists(partial)) removeBackupFolder(env_, partial);
    if (!env_->createDir(partial) || !env_->setPermissions(partial, 0700)) {
        ZEX_ADD(ex, failedStep("Cannot create the backup folder " + partial));
        return kResultFailed;
    }
    BackupWriter::Job job;
    if (!saveBackupFiles(document, pages, partial, job, ex)) {
        discardPartial(env_, partial, ex);
        return kResultFailed;
    }
    // The rest is file work: the writer makes the folder whole while this thread goes on with the application.
    if (!backupWriter_) backupWriter_ = std::make_unique<BackupWriter>(env_);
    started.partial = partial;
    started.ticket = backupWriter_->submit(std::move(job));
    return kProcessed;
}

void Domain::clearEarlierPartials() {
    // Hidden folders of our prefix are backups that an earlier run did not finish; nothing else uses them.
    // A whole one only lost its rename, which is not synced: it is put in place; the others are removed.
    std::vector<std::string> names;
    if (!env_->getChildren(backupFolder_, names)) return;
    bool placed = false;
    for (const std::string& leftover : names) {
        if (!leftover.starts_with(kPartialPrefix)) continue;
        const std::string path = withSlash(backupFolder_) + leftover;
        const std::string visible = withSlash(backupFolder_) + leftover.substr(sizeof kPartialPrefix - 1);
        if (isWholeBackup(env_, path) && !env_->exists(visible) && env_->renameFile(path, visible)) {
            placed = true;
        } else {
            removeBackupFolder(env_, path);
        }
    }
    if (placed) env_->syncDir(backupFolder_);
}

bool Domain::saveBackupFiles(zcomIDocument* document, const std::vector<BackupPage>& pages,
                             const std::string& partial, BackupWriter::Job& job, ZeltrovaException& ex) {
    std::vector<Zeltrova::u8string> names, types;
    for (size_t position = 0; position < pages.size(); ++position) {
        Zeltrova::u8string saved;
        if (!savePageFile(partial, pages[position].page.get(), static_cast<int>(position), saved, ex)) {
            ZEX_ADD(ex, "Cannot save page " + std::to_string(position + 1) + " of the document into " + partial);
            return false;
        }
        names.push_back(saved);
        types.push_back(pages[position].type);
    }
    job.folder = partial;
    if (!writeDocumentXml(document, names, types, job.documentXml, ex)) {
        ZEX_ADD(ex, "Cannot write document.xml into " + partial);
        return false;
    }
    job.pageFiles.assign(names.begin(), names.end());
    return true;
}

int Domain::finishBackup(const StartedBackup& started, ZeltrovaException& ex) {
    std::string error;
    if (!started.ticket->wait(error)) {
        ZEX_ADD(ex, error);
        ZEX_ADD(ex, "Cannot make the backup whole in " + started.partial);
    } else if (moveIntoPlace(started, ex)) {
        // The rename is not synced: the writer made the hidden name durable, so a crash that loses the rename
        // leaves a whole hidden folder, which the next run puts in place.
        return kProcessed;
    }
    discardPartial(env_, started.partial, ex);
    return kResultFailed;
}

bool Domain::moveIntoPlace(const StartedBackup& started, ZeltrovaException& ex) {
    // Under its stamp. A name taken by an earlier run in the same second moves the names on past every name of
    // that stamp in the folder.
    std::string folder = withSlash(backupFolder_) + started.name;
    if (env_->renameFile(started.partial, folder)) return true;
    int renameError = errno;
    if (env_->exists(folder)) {
        skipTakenBackupNames(started.stamp);
        folder = withSlash(backupFolder_) + nextBackupName(started.stamp);
        if (env_->renameFile(started.partial, folder)) return true;
        renameError = errno;
    }
    errno = renameError;
    ZEX_ADD(ex, failedStep("Cannot move the backup into place as " + folder));
    return false;
}

int Domain::backupBeforeOpening(zcomIDocument* document, int32_t id, ZeltrovaException& ex) {
    if (backedUp_.count(id) != 0) return kProcessed;
    StartedBackup started;
    const auto ahead = startedBackups_.find(id);
    const bool startedAhead = ahead != startedBackups_.end();
    if (startedAhead) {
        started = std::move(ahead->second);
        startedBackups_.erase(ahead);
    } else {
        std::vector<BackupPage> pages;
        int result = listBackupPages(document, pages, ex);
        if (result == kProcessed) result = startBackup(document, pages, started, ex);
        if (result != kProcessed) return result;
    }
    // The next document's backup is queued behind this one: the disk works on it while this thread processes the
    // package and sends the document.
    backupAhead(id);
    ZeltrovaException aheadError;
    int result = finishBackup(started, startedAhead ? aheadError : ex);
    // A backup started ahead that did not become whole is made again, so that the reason is reported.
    if (result != kProcessed && startedAhead) result = backupDocument(document, ex);
    if (result == kProcessed) backedUp_.insert(id);
    return result;
}

void Domain::backupAhead(int32_t current) {
    // Whatever goes wrong here is left for the document's own turn, which reports it.
    if (!pendingList_.documents) return;
    for (int32_t index = 1; index <= kBackupsAhead && index < pendingList_.count; ++index) {
        zcomVariant item, idValue;
        ReferencedPtr<zcomIDocument> document;
        if (pendingList_.documents->item(zcomVariant::fromI4(index), &item) != S_OK || item.vt() != VT_DISPATCH ||
            !queryInterface(item.pdispVal(), document) || FAILED(document->id(&idValue))) {
            return;
        }
        const int32_t id = variantToInt(idValue);
        if (id == current || backedUp_.count(id) != 0 || startedBackups_.count(id) != 0) continue;
        std::vector<BackupPage> pages;
        ZeltrovaException ignored;
        if (listBackupPages(document.get(), pages, ignored) != kProcessed) continue;
        // Only a document with a package page is backed up.
        if (std::none_of(pages.begin(), pages.end(), [](const BackupPage& p) { return isPackageType(p.type); })) {
            continue;
        }
        StartedBackup started;
        if (startBackup(document.get(), pages, started, ignored) == kProcessed) startedBackups_.emplace(id, started);
    }
}

void Domain::dropStartedBackups() {
    // Their documents were not processed: nothing of these backups stays.
    for (const auto& [id, started] : std::exchange(startedBackups_, {})) {
        std::string error;
        started.ticket->wait(error);
        removeBackupFolder(env_, started.partial);
    }
}

bool Domain::savePageFile(const std::string& folder, zcomIPage* page, int position, Zeltrova::u8string& name,
                          ZeltrovaException& ex) {
    const std::string prefix = withSlash(folder);
    Zeltrova::u8string written;
    if (FAILED(page->saveAs(zcomVariant::fromText(prefix + std::to_string(position + 1)), -1, &written))) {
        addErrorDetail(page, ex);
        ZEX_ADD(ex, "The application did not save the page");
        return false;
    }
    // The saved file must lie directly in the folder; its name is what follows the folder's path.
    if (written.size() > prefix.size() && written.compare(0, prefix.size(), prefix) == 0) {
        name = written.substr(prefix.size());
        if (qmdisk::isPlainLeafName(name)) return true;
    }
    ZEX_ADD(ex, "The application saved the page outside the folder, as " + qmutils::logText(written));
    return false;
}

bool Domain::writeDocumentXml(zcomIDocument* document, const std::vector<Zeltrova::u8string>& names,
                              const std::vector<Zeltrova::u8string>& types, std::string& text, ZeltrovaException& ex) {
    DocumentInfo info;
    if (!readDocumentInfo(document, info, ex)) {
        ZEX_ADD(ex, "Cannot read the attributes of the document");
        return false;
    }
    const auto cannotHold = [&](const std::string& what) {
        ZEX_ADD(ex, "Cannot hold " + what + " in document.xml");
        return false;
    };
    qmxml::XMLDocPtr xml;
    if (!xml.create("Document")) return cannotHold("the document");
    qmxml::Node attributes = xml.getRootElement().addChild("Attributes");
    if (!attributes) return cannotHold("the attributes");
    for (const auto& [name, value] : info) {
        qmxml::Node attribute = attributes.addChild("Attribute");
        if (!attribute || !attribute.setPropertyString("name", name) || !attribute.setPropertyString("value", value)) {
            return cannotHold("the attribute " + qmutils::logText(name));
        }
    }
    qmxml::Node files = xml.getRootElement().addChild("Files");
    if (!files) return cannotHold("the files");
    for (size_t i = 0; i < names.size() && i < types.size(); ++i) {
        qmxml::Node file = files.addChild("File");
        if (!file || !file.setPropertyString("name", names[i]) || !file.setPropertyString("mimeType", types[i])) {
            return cannotHold("the file " + qmutils::logText(names[i]));
        }
    }
    Zeltrova::u8string bytes;
    if (!xml.saveBuffer(bytes, true)) return cannotHold("the text");
    text = std::move(bytes);
    return true;
}

}  // namespace ZeltrovaServer
