#include "Qdx2dStore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "EarthTime.h"
#include "LumbrixLocalDocument.h"
#include "ZeltrovaException.h"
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

// The document's own fields. The whole texts: cut at a NUL, they would be stored as something the sender did not
// send, instead of refused.
void takeFields(const LumbrixReceivedDocument& received, LumbrixLocalDocument& document) {
    document.setType(received.type);
    document.setId(received.id);
    document.setVersion(received.version);
    document.setServerVersion(received.serverVersion);
    document.setAttributes(received.attributes);
}

// Puts each received page into the folder work under its page file name and appends it to document. False with
// the step that failed in message.
bool movePages(qmdisk::Env* env, const LumbrixReceivedDocument& received, const std::string& work,
               LumbrixLocalDocument& document, std::string& message) {
    for (size_t i = 0; i < received.pages.size(); ++i) {
        const LumbrixReceivedPage& page = received.pages[i];
        const std::string path = qmdisk::joinPath(work, pageFileName(i, page.origName));
        // The spool sits in the same file system, so the page is moved rather than copied.
        if ((!env->renameFile(page.path, path) && !qmdisk::copyFile(env, page.path, path)) ||
            !env->setPermissions(path, kFileMode)) {
            message = qmbase::failedStep("cannot store page", std::to_string(i + 1));
            return false;
        }
        auto file = std::make_unique<LumbrixLocalDocumentFile>(env, qmdisk::File(path), page.identificator,
                                                               page.mimeType, page.pageNumber);
        if (!page.origName.empty()) file->setOrigName(page.origName);
        document.appendPage(std::move(file));
    }
    return true;
}

// The text of document.xml in text; false with the reason in message.
bool describe(LumbrixLocalDocument& document, const std::string& description, Zeltrova::u8string& text,
              std::string& message) {
    ZeltrovaException ex;
    if (document.describeComplete(text, description, ex)) return true;
    // A text that the description file cannot hold (or an attribute that would stand in for the document's own
    // fields) is the sender's to fix, so the answer says which.
    const std::string problem = document.unwritableField(true);
    message = problem.empty() ? "cannot write document.xml" : "cannot store the document: " + problem;
    return false;
}

// The folder is not visible yet, so document.xml is written in place. Its bytes, the folder's names and the pages'
// contents must all be on disk before the folder shows. The three syncs run side by side (the server may still be
// syncing the last pages): on a busy machine each wait for the disk costs a turn of the scheduler. This one writes
// and syncs document.xml while a helper syncs the folder's names; false with the step that failed in message.
bool writeDescription(qmdisk::Env* env, qmbase::Workers& helpers, const std::string& work,
                      const std::string& description, const Zeltrova::u8string& text, std::string& message) {
    std::unique_ptr<qmdisk::WritableFile> file = env->newWritableFile(description, kFileMode);
    if (!file) {
        message = qmbase::failedStep("cannot write document.xml");
        return false;
    }
    int namesError = 0;
    {
        qmbase::JobSet beside(helpers);
        beside.add([&] {
            if (!env->syncDir(work)) namesError = errno;
        });
        if (!file->append(text) || !file->sync()) message = qmbase::failedStep("cannot write document.xml");
    }
    if (!file->close() && message.empty()) message = qmbase::failedStep("cannot write document.xml");
    if (namesError != 0 && message.empty()) {
        message = qmbase::failedStep("cannot sync the document folder", {}, namesError);
    }
    return message.empty();
}

// The third sync: the pages' contents, which the server may still be syncing. False with message.
bool pagesStored(const LumbrixReceivedDocument& received, std::string& message) {
    if (!received.pagesOnDisk || received.pagesOnDisk()) return true;
    message = "cannot store the page";
    return false;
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

Store::Store(std::string outputFolder, qmdisk::Env* env, std::function<void(const std::string& line)> log)
    : output_(std::move(outputFolder)), env_(env), log_(std::move(log)) {}

Store::~Store() = default;

std::string Store::spoolFolder() const { return qmdisk::joinPath(output_, kWorkFolder); }

bool Store::prepare(std::string* reason) {
    const auto fail = [reason](const char* step, const std::string& path) {
        if (reason) *reason = qmbase::failedStep(step, path);
        return false;
    };
    if (!qmdisk::createDirectories(env_, output_)) return fail("cannot create", output_);
    if (!qmdisk::createDirectories(env_, spoolFolder())) return fail("cannot create", spoolFolder());
    // Whatever is here was left by a server that ended while receiving: none of it was acknowledged. Emptying
    // refuses a link in its place, so the mode is set on the work folder itself.
    if (!qmdisk::deleteDirContent(env_, spoolFolder())) return fail("cannot empty", spoolFolder());
    if (!env_->setPermissions(spoolFolder(), kFolderMode)) return fail("cannot set the mode of", spoolFolder());
    if (!env_->syncDir(spoolFolder())) return fail("cannot sync", spoolFolder());
    return true;
}

bool Store::restoreWorkFolder(std::string& reason) {
    std::lock_guard<std::mutex> lock(restoreMutex_);
    const std::string work = spoolFolder();
    // Another store may have made it again meanwhile. Nothing was left in it to clear.
    if (env_->isDirectory(work)) return true;
    if (!qmdisk::createDirectories(env_, work) || !env_->setPermissions(work, kFolderMode)) {
        reason = qmbase::failedStep("cannot make the work folder " + work + " again");
        return false;
    }
    if (log_) log_("made the work folder " + work + " again: it had gone");
    return true;
}

bool Store::makeWorkFolder(std::string& name, std::string& reason) {
    qmbase::EarthTime now;
    now.setNowLocal();
    bool restored = false;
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
            reason = qmbase::failedStep("cannot set the mode of a document folder in", spoolFolder());
            env_->removeDir(work);
            return false;
        }
        if (errno == ENOENT && !restored) {
            restored = true;
            if (!restoreWorkFolder(reason)) return false;
        } else if (errno != EEXIST) {
            reason = qmbase::failedStep("cannot create a document folder in", spoolFolder());
            return false;
        }
    }
    reason = "cannot create a document folder in " + spoolFolder() + ": every name tried is taken";
    return false;
}

int32_t Store::store(const LumbrixReceivedDocument& received, std::string& message, std::string& folder) {
    message.clear();
    std::string name;
    if (!makeWorkFolder(name, message)) return LUMBRIX_E_FILE;
    const std::string work = qmdisk::joinPath(spoolFolder(), name);
    LumbrixLocalDocument document(env_);
    takeFields(received, document);
    // Everything received that the folder can hold goes in, the page identifiers and the DOC_BEGIN fields too.
    const std::string description = qmdisk::joinPath(work, "document.xml");
    Zeltrova::u8string text;
    if (!movePages(env_, received, work, document, message) || !describe(document, description, text, message) ||
        !writeDescription(env_, helpers_, work, description, text, message) || !pagesStored(received, message)) {
        removeFolder(env_, work);
        return LUMBRIX_E_FILE;
    }
    folder = qmdisk::joinPath(output_, name);
    if (!env_->renameFile(work, folder)) {
        message = qmbase::failedStep("cannot move the document folder into place");
        removeFolder(env_, work);
        return LUMBRIX_E_FILE;
    }
    if (!env_->syncDir(output_)) {
        message = qmbase::failedStep("cannot sync the output folder");
        removeFolder(env_, folder);
        return LUMBRIX_E_FILE;
    }
    return LUMBRIX_OK;
}

}  // namespace qdx2d
