#include "Qdx2dStore.h"

#include <cctype>
#include <cstdio>

#include "EarthTime.h"
#include "LumbrixLocalDocument.h"
#include "qmdisk.h"

namespace qdx2d {

namespace {

// Received pages are spool files (mode 0600); document.xml gets the same mode, and the folders that hold them
// are as private.
constexpr unsigned kFileMode = 0600;
constexpr unsigned kFolderMode = 0700;

// Removes a half-built folder and what is in it.
void removeFolder(qmdisk::Env* env, const std::string& folder) {
    std::vector<std::string> names;
    if (env->getChildren(folder, names)) {
        for (const std::string& name : names) env->removeFile(qmdisk::joinPath(folder, name));
    }
    env->removeDir(folder);
}

}  // namespace

std::string pageFileName(size_t index, const std::string& origName) {
    char base[32];
    std::snprintf(base, sizeof base, "page-%04zu", index + 1);
    std::string extension = qmdisk::extractExtension(origName);
    bool plain = extension.size() >= 2 && extension.size() <= 9;
    for (size_t i = 1; plain && i < extension.size(); ++i)
        plain = std::isalnum(static_cast<unsigned char>(extension[i])) != 0;
    return base + (plain ? extension : std::string(".bin"));
}

Store::Store(std::string outputFolder, qmdisk::Env* env) : output_(std::move(outputFolder)), env_(env) {}

Store::~Store() = default;

std::string Store::spoolFolder() const { return qmdisk::joinPath(output_, kWorkFolder); }

bool Store::prepare() {
    if (!qmdisk::createDirectories(env_, output_) || !qmdisk::createDirectories(env_, spoolFolder())) return false;
    // Whatever is here was left by a server that ended while receiving: none of it was acknowledged. Emptying
    // refuses a link in its place, so the mode is set on the work folder itself.
    return qmdisk::deleteDirContent(env_, spoolFolder()) && env_->setPermissions(spoolFolder(), kFolderMode) &&
           env_->syncDir(spoolFolder());
}

bool Store::makeWorkFolder(std::string& name) {
    qmbase::EarthTime now;
    now.setNowLocal();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char text[64];
        std::snprintf(text, sizeof text, "doc-%04d%02d%02d-%02d%02d%02d-%06llu", now.year, now.month, now.day,
                      now.hour, now.minute, now.second, static_cast<unsigned long long>(++counter_));
        name = text;
        // The final name must be free too, or the rename into place would fail.
        if (env_->exists(qmdisk::joinPath(output_, name))) continue;
        const std::string work = qmdisk::joinPath(spoolFolder(), name);
        if (env_->createDir(work)) {
            if (env_->setPermissions(work, kFolderMode)) return true;
            env_->removeDir(work);
            return false;
        }
    }
    return false;
}

int32_t Store::store(const LumbrixReceivedDocument& received, std::string& message, std::string& folder) {
    std::string name;
    if (!makeWorkFolder(name)) {
        message = "cannot create a document folder";
        return LUMBRIX_E_FILE;
    }
    const std::string work = qmdisk::joinPath(spoolFolder(), name);
    LumbrixLocalDocument document(env_);
    // The whole texts: cut at a NUL, they would be stored as something the sender did not send, instead of refused.
    document.setType(received.type);
    document.setId(received.id);
    document.setVersion(received.version);
    document.setServerVersion(received.serverVersion);
    document.setAttributes(received.attributes);
    for (size_t i = 0; i < received.pages.size(); ++i) {
        const LumbrixReceivedPage& page = received.pages[i];
        const std::string path = qmdisk::joinPath(work, pageFileName(i, page.origName));
        // The spool sits in the same file system, so the page is moved rather than copied.
        if ((!env_->renameFile(page.path, path) && !qmdisk::copyFile(env_, page.path, path)) ||
            !env_->setPermissions(path, kFileMode)) {
            removeFolder(env_, work);
            message = "cannot store page " + std::to_string(i + 1);
            return LUMBRIX_E_FILE;
        }
        auto file = std::make_unique<LumbrixLocalDocumentFile>(env_, qmdisk::File(path), page.identificator,
                                                               page.mimeType, page.pageNumber);
        if (!page.origName.empty()) file->setOrigName(page.origName);
        document.appendPage(std::move(file));
    }
    // Everything received that the folder can hold goes in, the page identifiers and the DOC_BEGIN fields too.
    ZeltrovaException ex;
    const std::string description = qmdisk::joinPath(work, "document.xml");
    Zeltrova::u8string text;
    if (!document.describeComplete(text, description, ex)) {
        removeFolder(env_, work);
        // A text that the description file cannot hold (or an attribute that would stand in for the document's
        // own fields) is the sender's to fix, so the answer says which.
        const std::string problem = document.unwritableField(true);
        message = problem.empty() ? "cannot write document.xml" : "cannot store the document: " + problem;
        return LUMBRIX_E_FILE;
    }
    // The folder is not visible yet, so document.xml is written in place. Its bytes, the folder's names and the
    // pages' contents must all be on disk before the folder shows. The three syncs run side by side (the server may
    // still be syncing the last pages): on a busy machine each wait for the disk costs a turn of the scheduler.
    std::unique_ptr<qmdisk::WritableFile> file = env_->newWritableFile(description, kFileMode);
    bool written = false;
    if (file) {
        bool namesSynced = false;
        {
            qmbase::JobSet beside(helpers_);
            beside.add([&] { namesSynced = env_->syncDir(work); });
            written = file->append(text) && file->sync();
        }
        written = file->close() && written && namesSynced;
    }
    if (!written) {
        removeFolder(env_, work);
        message = "cannot write document.xml";
        return LUMBRIX_E_FILE;
    }
    if (received.pagesOnDisk && !received.pagesOnDisk()) {
        removeFolder(env_, work);
        message = "cannot store the page";
        return LUMBRIX_E_FILE;
    }
    folder = qmdisk::joinPath(output_, name);
    if (!env_->renameFile(work, folder)) {
        removeFolder(env_, work);
        message = "cannot move the document folder into place";
        return LUMBRIX_E_FILE;
    }
    if (!env_->syncDir(output_)) {
        removeFolder(env_, folder);
        message = "cannot sync the output folder";
        return LUMBRIX_E_FILE;
    }
    return LUMBRIX_OK;
}

}  // namespace qdx2d
