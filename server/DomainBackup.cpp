// The backups are built under hidden names and renamed into place once whole, so that a visible backup is always one
// that was made; whatever hidden folder stays behind is removed, at the latest by the next start.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "Automation.h"
#include "Domain.h"
#include "DomainBackup.h"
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

// Creates the missing levels of folder, each new one for the owner only and its name made durable, and closes
// folder itself to others; false with errno of the step that failed.
bool createPrivateFolder(qmdisk::Env* env, const std::string& folder) {
    std::string own = folder;
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    const auto create = [env](const std::string& level) {
        if (env->isDirectory(level)) return true;
        if (!env->createDir(level)) {
            // One made meanwhile will do; else the reason is why this level could not be made.
            const int error = errno;
            if (env->isDirectory(level)) return true;
            errno = error;
            return false;
        }
        env->setPermissions(level, 0700);
        const size_t slash = level.find_last_of('/');
        env->syncDir(slash == 0 ? "/" : level.substr(0, slash));
        return true;
    };
    for (size_t pos = own.find('/', 1); pos != std::string::npos; pos = own.find('/', pos + 1)) {
        const std::string level = own.substr(0, pos);
        if (level.back() != '/' && !create(level)) return false;
    }
    return create(own) && env->setPermissions(own, 0700);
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

// The pending document at index and its id; false when either cannot be read.
bool pendingAt(zcomIDocuments* documents, int32_t index, ReferencedPtr<zcomIDocument>& document, int32_t& id) {
    zcomVariant item, idValue;
    if (documents->item(zcomVariant::fromI4(index), &item) != S_OK || item.vt() != VT_DISPATCH ||
        !queryInterface(item.pdispVal(), document) || FAILED(document->id(&idValue))) {
        return false;
    }
    id = variantToInt(idValue);
    return true;
}

}  // namespace

DomainBackup::DomainBackup(const std::string& folder, qmdisk::Env* env, qmutils::LogFormater& log)
    : folder_(folder), env_(env), log_(log) {}

DomainBackup::~DomainBackup() { close(); }

void DomainBackup::log(const std::string& line) { log_.log(0, line); }

void DomainBackup::forgetBackedUp(int32_t id) { backedUp_.erase(id); }

std::string DomainBackup::nextBackupName(const std::string& stamp) {
    if (stamp != backupStamp_) {
        backupStamp_ = stamp;
        backupSuffix_ = 0;
    }
    const int64_t n = backupSuffix_++;
    return n == 0 ? stamp : stamp + "-" + std::to_string(n);
}

void DomainBackup::skipTakenBackupNames(const std::string& stamp) {
    std::vector<std::string> names;
    if (!env_->getChildren(folder_, names)) return;
    for (const std::string& name : names) {
        const int64_t n = suffixOf(name, stamp);
        if (n >= backupSuffix_) backupSuffix_ = n + 1;
    }
}

int DomainBackup::backupDocument(zcomIDocument* document, ZeltrovaException& ex) {
    if (folder_.empty() || !document) {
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

int DomainBackup::listBackupPages(zcomIDocument* document, std::vector<BackupPage>& pages, ZeltrovaException& ex) {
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

int DomainBackup::startBackup(zcomIDocument* document, const std::vector<BackupPage>& pages, StartedBackup& started,
                        ZeltrovaException& ex) {
    if (!createPrivateFolder(env_, folder_)) {
        ZEX_ADD(ex, qmbase::failedStep("Cannot create the backup folder", folder_));
        return kResultFailed;
    }
    if (!partialsCleared_) {
        removeEarlierPartials();
        partialsCleared_ = true;
    }
    removeLeftovers();
    qmbase::EarthTime now;
    now.setNowLocal();
    started.stamp = stampOf(now);
    started.name = nextBackupName(started.stamp);

    // Built under a hidden name; a leftover of that name can only be an interrupted backup of an earlier run.
    const std::string partial = withSlash(folder_) + kPartialPrefix + started.name;
    if (env_->exists(partial)) removeBackupFolder(env_, partial);
    if (!env_->createDir(partial) || !env_->setPermissions(partial, 0700)) {
        ZEX_ADD(ex, qmbase::failedStep("Cannot create the backup folder", partial));
        return kResultFailed;
    }
    BackupWriter::Job job;
    if (!saveBackupFiles(document, pages, partial, job, ex)) {
        discardBackupFolder(partial, ex);
        return kResultFailed;
    }
    // The rest is file work: the writer makes the folder whole while this thread goes on with the application.
    if (!writer_) writer_ = std::make_unique<BackupWriter>(env_);
    started.partial = partial;
    started.ticket = writer_->submit(std::move(job));
    return kProcessed;
}

void DomainBackup::removeEarlierPartials() {
    // Hidden folders of our prefix are backups that an earlier run did not make (a backup that was made was
    // renamed into place, durably, before its package was opened); nothing else uses them.
    std::vector<std::string> names;
    if (!env_->getChildren(folder_, names)) return;
    for (const std::string& name : names) {
        if (!name.starts_with(kPartialPrefix)) continue;
        ZeltrovaException ex;
        discardBackupFolder(withSlash(folder_) + name, ex);
        if (!ex.empty()) log("Backup: " + qmutils::logText(ex));
    }
}

void DomainBackup::discardBackupFolder(const std::string& folder, ZeltrovaException& ex) {
    if (removeBackupFolder(env_, folder)) return;
    // It stays hidden, and is tried again before the next backup, when the domain closes and at the next start.
    ZEX_ADD(ex, qmbase::failedStep("Cannot remove the unfinished backup", folder));
    if (std::find(leftovers_.begin(), leftovers_.end(), folder) == leftovers_.end()) leftovers_.push_back(folder);
}

void DomainBackup::removeLeftovers() {
    std::erase_if(leftovers_, [this](const std::string& folder) {
        return !env_->exists(folder) || removeBackupFolder(env_, folder);
    });
}

bool DomainBackup::saveBackupFiles(zcomIDocument* document, const std::vector<BackupPage>& pages,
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

int DomainBackup::finishBackup(const StartedBackup& started, ZeltrovaException& ex) {
    std::string error;
    if (!started.ticket->wait(error)) {
        ZEX_ADD(ex, error);
        ZEX_ADD(ex, "Cannot make the backup whole in " + started.partial);
        discardBackupFolder(started.partial, ex);
        return kResultFailed;
    }
    std::string folder;
    if (!moveIntoPlace(started, folder, ex)) {
        discardBackupFolder(started.partial, ex);
        return kResultFailed;
    }
    // The package is opened only once the backup's name is durable too: a crash may then take the package's
    // changes, never the backup made before them.
    if (env_->syncDir(folder_)) return kProcessed;
    ZEX_ADD(ex, qmbase::failedStep("Cannot sync", folder_));
    // Not made after all: the document is backed up again at its next turn, so this folder must not stay in view.
    if (env_->renameFile(folder, started.partial)) {
        discardBackupFolder(started.partial, ex);
    } else {
        discardBackupFolder(folder, ex);
    }
    return kResultFailed;
}

bool DomainBackup::moveIntoPlace(const StartedBackup& started, std::string& folder, ZeltrovaException& ex) {
    // Under its stamp. A name taken by an earlier run in the same second moves the names on past every name of
    // that stamp in the folder.
    folder = withSlash(folder_) + started.name;
    if (env_->renameFile(started.partial, folder)) return true;
    int renameError = errno;
    if (env_->exists(folder)) {
        skipTakenBackupNames(started.stamp);
        folder = withSlash(folder_) + nextBackupName(started.stamp);
        if (env_->renameFile(started.partial, folder)) return true;
        renameError = errno;
    }
    errno = renameError;
    ZEX_ADD(ex, qmbase::failedStep("Cannot move the backup into place as", folder));
    return false;
}

int DomainBackup::backupBeforeOpening(const LoopDocument& current, ZeltrovaException& ex) {
    zcomIDocument* const document = current.document;
    const int32_t id = current.id;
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
    backupAhead(current.pending, current.pendingCount, id);
    ZeltrovaException aheadError;
    int result = finishBackup(started, startedAhead ? aheadError : ex);
    // A backup started ahead that did not become whole is made again, so that the reason is reported.
    if (result != kProcessed && startedAhead) result = backupDocument(document, ex);
    if (result == kProcessed) backedUp_.insert(id);
    return result;
}

void DomainBackup::backupAhead(zcomIDocuments* pending, int32_t count, int32_t current) {
    // Whatever goes wrong here is left for the document's own turn, which reports it.
    if (!pending) return;
    for (int32_t index = 1; index <= kBackupsAhead && index < count; ++index) {
        ReferencedPtr<zcomIDocument> document;
        int32_t id = 0;
        if (!pendingAt(pending, index, document, id)) return;
        if (id == current || backedUp_.count(id) != 0 || startedBackups_.count(id) != 0) continue;
        std::vector<BackupPage> pages;
        ZeltrovaException leftForItsTurn;
        if (listBackupPages(document.get(), pages, leftForItsTurn) != kProcessed) continue;
        // Only a document with a package page is backed up.
        if (std::none_of(pages.begin(), pages.end(), [](const BackupPage& p) { return isPackageType(p.type); })) {
            continue;
        }
        StartedBackup started;
        if (startBackup(document.get(), pages, started, leftForItsTurn) == kProcessed) startedBackups_.emplace(id, started);
    }
}

void DomainBackup::dropStartedBackup(int32_t id) {
    const auto started = startedBackups_.find(id);
    if (started == startedBackups_.end()) return;
    // The writer may still be working in the folder.
    std::string error;
    ZeltrovaException ex;
    if (!started->second.ticket->wait(error) && !error.empty()) ZEX_ADD(ex, error);
    discardBackupFolder(started->second.partial, ex);
    startedBackups_.erase(started);
    if (!ex.empty()) log("Backup: " + qmutils::logText(ex));
}

void DomainBackup::dropStartedBackups() {
    // Their documents were not processed: nothing of these backups stays.
    while (!startedBackups_.empty()) dropStartedBackup(startedBackups_.begin()->first);
}

void DomainBackup::keepBackupsAheadOf(zcomIDocuments* documents, int32_t count) {
    if (startedBackups_.empty()) return;
    // A backup started ahead belongs to one of the documents that come next; one whose document has left the
    // pending list (deleted, or gone from the application) is dropped.
    std::set<int32_t> next;
    for (int32_t index = 0; index <= kBackupsAhead && index < count; ++index) {
        ReferencedPtr<zcomIDocument> document;
        int32_t id = 0;
        // A list that cannot be read now is left for the document loop, which reports it.
        if (!pendingAt(documents, index, document, id)) return;
        next.insert(id);
    }
    std::vector<int32_t> gone;
    for (const auto& entry : startedBackups_) {
        if (next.count(entry.first) == 0) gone.push_back(entry.first);
    }
    for (const int32_t id : gone) dropStartedBackup(id);
}

void DomainBackup::close() {
    dropStartedBackups();
    writer_.reset();
    for (const std::string& folder : std::exchange(leftovers_, {})) {
        ZeltrovaException ex;
        if (env_->exists(folder)) discardBackupFolder(folder, ex);
        if (!ex.empty()) log("Backup: " + qmutils::logText(ex) + "; the next start removes it");
    }
}

bool DomainBackup::savePageFile(const std::string& folder, zcomIPage* page, int position, Zeltrova::u8string& name,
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

bool DomainBackup::writeDocumentXml(zcomIDocument* document, const std::vector<Zeltrova::u8string>& names,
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
