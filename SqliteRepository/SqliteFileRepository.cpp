/*
 * Keeps the content, snapshots and views of each object as plain files in two levels of hash
 * folders. Writers fill a temporary file and rename it over the target; inside the store the syncs
 * of file and folder are gathered in FolderSyncs until syncAll, elsewhere close does them itself.
 * Hard links in the undo folder let a transaction's file changes be put back, and FileStepCopies
 * does the same for a single snapshot restore. init has to come first, because it sets the root
 * folder that the paths start from and makes the temporary and undo folders.
 */
#include "SqliteFileRepository.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "SqliteUndo.h"
#include "ZeltrovaException.h"
#include "qmdisk.h"

namespace {

// In bytes, and equal to kWriteBuffer, so that a full chunk goes straight to the file instead of
// through the writer's buffer.
constexpr size_t kCopyChunk = 1 << 16;
constexpr size_t kWriteBuffer = 1 << 16;

// Makes a reader or writer on path and hands it out with one reference for the caller; on failure the object
// goes with the call's own reference and the output stays untouched.
template <class Impl, class Interface, class... Extra>
bool openAndHandOut(qmdisk::Env* env, const Zeltrova::pstring& path, Interface** out, Extra&&... extra) {
    auto* object = new qmbase::ReferencedImplMT<Impl>(env, std::forward<Extra>(extra)...);
    ReferencedPtr<Interface> hold(object);
    if (!object->open(path)) return false;
    // hold drops its reference on return; this one keeps the object alive for the caller.
    object->addRef();
    *out = object;
    return true;
}

const char* hexDigit(int value) {
    static const char* const kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7",
                                          "8", "9", "a", "b", "c", "d", "e", "f"};
    return kDigits[value & 0xF];
}

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "a/b" gives "a", "/a" gives "/", and a bare "a" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name belongs to the object: its base name alone, or followed by a snapshot or view suffix.
bool belongsTo(const std::string& name, const std::string& base) {
    // For the base 000000000000002a, the names 000000000000002a, 000000000000002a.3 and
    // 000000000000002a.v_x match; the dot test rejects a longer name that merely begins with the
    // base.
    return name.compare(0, base.size(), base) == 0 && (name.size() == base.size() || name[base.size()] == '.');
}

// Runs the jobs of each phase up to FolderSyncs::kSyncsTogether at once, on threads and the caller; a phase begins
// once every job of the phase before has finished, and none begins after a phase with a job that answered false.
// True when every job answered true.
bool runPhases(qmbase::Workers& threads, const std::vector<std::vector<std::function<bool()>>>& phases) {
    size_t widest = 0;
    for (const auto& jobs : phases) widest = std::max(widest, jobs.size());
    // With at most one job in every phase nothing can run side by side, so the jobs run here in
    // order, without threads or locking.
    if (widest <= 1) {
        for (const auto& jobs : phases) {
            for (const auto& job : jobs) {
                if (!job()) return false;
            }
        }
        return true;
    }
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex: the running phase, the index of its next unclaimed job and the number of
    // its finished jobs.
    size_t phase = 0, next = 0, done = 0;
    bool ok = true;
    // An empty phase has no last job to move phase on, so it must be stepped over or the workers
    // would wait forever.
    const auto skipEmpty = [&] {
        while (phase < phases.size() && phases[phase].empty()) ++phase;
    };
    skipEmpty();
    const auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // A worker sleeps while the jobs of the phase are all claimed but not all finished,
            // because the next phase may not begin yet.
            changed.wait(lock, [&] { return phase >= phases.size() || next < phases[phase].size(); });
            if (phase >= phases.size()) return;
            // The phase cannot move on while this job is unfinished, since done stays below its
            // size. So mine still names the current phase once the lock is taken again.
            const size_t mine = phase;
            const std::function<bool()>& job = phases[mine][next++];
            lock.unlock();
            bool answered = false;
            try {
                answered = job();
            } catch (...) {
                // A job that throws has failed; the exception must not end the thread that runs it.
            }
            lock.lock();
            if (!answered) ok = false;
            // Only the worker that finishes the last job of a phase passes this line. With phases
            // of 3 and 2 jobs, done reaches 3, phase becomes 1, next and done return to 0, and two
            // jobs can be claimed. After a false answer phase jumps past the end instead, and the
            // workers return.
            if (++done < phases[mine].size()) continue;
            phase = ok ? phase + 1 : phases.size();
            next = done = 0;
            skipEmpty();
            changed.notify_all();
        }
    };
    // Helpers that no thread took up in time are run by the set's wait, and find nothing left to do.
    qmbase::JobSet helpers(threads);
    // The caller is a worker too, so three jobs need two helpers.
    for (size_t n = 1; n < std::min(widest, FolderSyncs::kSyncsTogether); ++n) helpers.add(work);
    work();
    // The helpers use the mutex, counters and phases of this call, so they must have ended before
    // it returns; after that ok can be read without the lock.
    helpers.wait();
    return ok;
}

}  // namespace

void FolderSyncs::add(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The folders form a set, so one that is named many times is synced once.
    folders_.insert(folder);
}

void FolderSyncs::setBeforeContent(std::function<bool()> first) {
    std::lock_guard<std::mutex> lock(mutex_);
    // syncAll copies this function without clearing it, so it runs at each syncAll until it is
    // replaced; an empty one turns the step off.
    beforeContent_ = std::move(first);
}

// The caller must hold mutex_ and pass an empty full. The 64th waiting file moves the whole batch
// into full, which the caller syncs after releasing the mutex.
void FolderSyncs::keepFile(std::unique_ptr<qmdisk::WritableFile> file,
                           std::vector<std::unique_ptr<qmdisk::WritableFile>>& full) {
    files_.push_back(std::move(file));
    // A transaction may write thousands of files: they are not all kept open.
    if (files_.size() >= 64) full.swap(files_);
}

void FolderSyncs::addFile(std::unique_ptr<qmdisk::WritableFile> file) {
    std::vector<std::unique_ptr<qmdisk::WritableFile>> full;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keepFile(std::move(file), full);
    }
    // The batch is synced without the mutex, so other writers need not wait for the disk. The
    // caller gets no answer, so a failure is remembered and makes the next syncAll answer false.
    if (!full.empty() && !syncFiles(full)) {
        std::lock_guard<std::mutex> lock(mutex_);
        filesFailed_ = true;
    }
}

void FolderSyncs::startTransaction() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A fresh number for each transaction lets place recognise a writer that was opened in an
    // earlier one.
    ++transaction_;
    inTransaction_ = true;
}

void FolderSyncs::endTransaction() {
    std::lock_guard<std::mutex> lock(mutex_);
    inTransaction_ = false;
}

uint64_t FolderSyncs::currentTransaction() {
    std::lock_guard<std::mutex> lock(mutex_);
    // 0 stands for no transaction; place accepts a writer that carries it at any time.
    return inTransaction_ ? transaction_ : 0;
}

// Takes file over only when the rename succeeds. On false the caller still owns it and has to
// close it and remove temp.
bool FolderSyncs::place(uint64_t transaction, const std::string& temp, const std::string& target,
                        std::unique_ptr<qmdisk::WritableFile>& file) {
    std::vector<std::unique_ptr<qmdisk::WritableFile>> full;
    {
        // Under the mutex, so that the transaction cannot end (and its commit sync) between the check and the
        // rename: content renamed in is either synced by that commit or never there.
        std::lock_guard<std::mutex> lock(mutex_);
        // A writer opened in transaction 5 is refused once 5 has ended, also when 6 is already
        // running.
        if (transaction != 0 && (!inTransaction_ || transaction != transaction_)) return false;
        if (!env_->renameFile(temp, target)) return false;
        const size_t slash = target.find_last_of('/');
        // mutex_ is held here, so the folder is inserted directly; add would lock the same mutex
        // again.
        folders_.insert(slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash));
        keepFile(std::move(file), full);
    }
    // The content is already in place, so the answer stays true; a failed sync of the batch is
    // reported by the next syncAll.
    if (!full.empty() && !syncFiles(full)) {
        std::lock_guard<std::mutex> lock(mutex_);
        filesFailed_ = true;
    }
    return true;
}

bool FolderSyncs::syncFiles(std::vector<std::unique_ptr<qmdisk::WritableFile>>& files) {
    std::vector<std::function<bool()>> jobs;
    for (auto& file : files) {
        jobs.push_back([&file] {
            const bool synced = file->sync();
            // close stands first so that the file is closed even when its sync failed.
            return file->close() && synced;
        });
    }
    const bool ok = runPhases(threads_, {std::move(jobs)});
    files.clear();
    return ok;
}

bool FolderSyncs::syncAll() {
    std::set<std::string> folders;
    std::vector<std::unique_ptr<qmdisk::WritableFile>> files;
    std::function<bool()> first;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Everything is taken out under the mutex, so that what is added while the syncs run waits
        // for the next call. The failure flag is cleared in the same step and therefore reported
        // once.
        folders.swap(folders_);
        files.swap(files_);
        failed = std::exchange(filesFailed_, false);
        first = beforeContent_;
    }
    // The files' bytes and what must be durable before a name of new content, side by side; then the folders, side
    // by side. Syncs that run together let the disk write its cache once for all of them.
    std::vector<std::function<bool()>> bytes, names;
    for (auto& file : files) {
        bytes.push_back([&file] {
            const bool synced = file->sync();
            return file->close() && synced;
        });
    }
    if (first) bytes.push_back(first);
    // The jobs refer to the strings in folders, which must stay unchanged until runPhases returns.
    for (const std::string& folder : folders) names.push_back([this, &folder] { return env_->syncDir(folder); });
    // No name of new content may become durable before what first makes durable: the folders then stay unsynced.
    return runPhases(threads_, {std::move(bytes), std::move(names)}) && !failed;
}

bool SqliteFileRepository::init(const Zeltrova::pstring& folder, const Zeltrova::pstring& subfolder,
                                ZeltrovaException& error) {
    std::string path = folder;
    qmdisk::addLastSlash(path);
    path += subfolder;
    folder_ = Zeltrova::pstring(path);
    // The flags describe the folders under the previous root and say nothing about the new one.
    for (std::atomic<bool>& made : hashFolders_) made = false;
    // Parents are made from the top down: for /a/b/c first /a, then /a/b. Starting at 1 skips the
    // root slash. Failures are passed over here, because the check of the full path below decides.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        makeFolder(path.substr(0, pos));
    }
    if (!makeFolder(path)) {
        ZEX_ADD(error, "Cannot find directory: " + path);
        return false;
    }
    // Without them nothing could be written or undone: an open that cannot make them fails.
    for (const std::string& needed : {tempFolder(), undoFolder()}) {
        if (!makeFolder(needed)) {
            ZEX_ADD(error, "Cannot create directory: " + needed);
            return false;
        }
    }
    return true;
}

bool SqliteFileRepository::makeFolder(const std::string& path) const {
    // A new folder's name is durable only once its parent is.
    if (env_->createDir(path)) syncs_->add(parentOf(path));
    // The answer rests on the folder being there, not on this call having made it, so an existing
    // folder passes.
    return env_->isDirectory(path);
}

bool SqliteFileRepository::holdsContent() const {
    // Goes through both hash levels and stops at the first file found, be it content, snapshot or
    // view. A folder that cannot be listed counts as empty.
    for (int first = 0; first < 16; ++first) {
        const std::string outer = qmdisk::joinPath(folder_, hexDigit(first));
        std::vector<std::string> inner;
        if (!env_->getChildren(outer, inner)) continue;
        for (const std::string& second : inner) {
            std::vector<std::string> files;
            if (env_->getChildren(qmdisk::joinPath(outer, second), files) && !files.empty()) return true;
        }
    }
    return false;
}

// Writers inside the store keep their unfinished files in this folder and could not rename them
// afterwards, so none may be open when this runs.
void SqliteFileRepository::clearTemporary() const {
    if (folder_.empty()) return;  // no content folder yet: nothing of ours to clear
    std::vector<std::string> names;
    if (!env_->getChildren(tempFolder(), names)) return;
    for (const std::string& name : names) env_->removeFile(qmdisk::joinPath(tempFolder(), name));
}

std::string SqliteFileRepository::baseName(int64_t id) {
    const auto bits = static_cast<uint64_t>(id);
    char base[17];
    // Two 32-bit halves of eight digits each, plus the terminating null, fill the 17 characters.
    // The id 42 gives 000000000000002a; a negative id is printed as its unsigned bit pattern.
    std::snprintf(base, sizeof base, "%08x%08x", static_cast<unsigned>(bits >> 32),
                  static_cast<unsigned>(bits & 0xFFFFFFFFu));
    return base;
}

std::vector<std::string> SqliteFileRepository::filesOf(int64_t id, std::string& folder) const {
    Zeltrova::pstring content;
    // Snapshot -1 names the current content. Its folder also holds the object's snapshots and
    // views, because the hash depends on the id alone.
    getFilePath(id, -1, content, false);
    folder = parentOf(content);
    const std::string base = baseName(id);
    std::vector<std::string> names, own;
    env_->getChildren(folder, names);
    for (const std::string& name : names) {
        if (belongsTo(name, base)) own.push_back(name);
    }
    return own;
}

bool SqliteFileRepository::linkToUndo(int64_t id, std::vector<std::string>& linked) const {
    std::string folder;
    bool ok = true;
    for (const std::string& name : filesOf(id, folder)) {
        const std::string kept = qmdisk::joinPath(undoFolder(), name);
        env_->removeFile(kept);  // a leftover of an earlier, settled transaction
        // A link costs no copy and still keeps the old bytes, since a writer replaces the first
        // name by a rename and does not write into the file. After a failure the other files are
        // still linked, and linked lists those that succeeded.
        if (env_->linkFile(qmdisk::joinPath(folder, name), kept)) {
            linked.push_back(name);
        } else {
            ok = false;
        }
    }
    return ok;
}

bool SqliteFileRepository::restoreFromUndo(int64_t id, std::set<std::string>& changed, std::string& reason) const {
    std::string folder;
    // Everything the object has now goes first, including files without a kept name, such as a
    // view added since. An object with nothing in the undo folder therefore ends up without files.
    for (const std::string& name : filesOf(id, folder)) {
        const std::string path = qmdisk::joinPath(folder, name);
        if (!removeIfExists(path)) {
            reason = qmbase::failedStep("cannot remove", path);
            return false;
        }
        changed.insert(folder);
    }
    std::vector<std::string> kept;
    if (!env_->getChildren(undoFolder(), kept)) {
        reason = qmbase::failedStep("cannot list", undoFolder());
        return false;
    }
    const std::string base = baseName(id);
    for (const std::string& name : kept) {
        // Linked, not moved: the kept names stay until the transaction is settled, so this can run again.
        if (!belongsTo(name, base) || UndoNote::isNote(name)) continue;
        const std::string path = qmdisk::joinPath(folder, name);
        if (!env_->linkFile(qmdisk::joinPath(undoFolder(), name), path)) {
            reason = qmbase::failedStep("cannot put back", path);
            return false;
        }
        changed.insert(folder);
    }
    return true;
}

bool SqliteFileRepository::keepOnly(int64_t id, const std::set<std::string>& keep, std::set<std::string>& changed,
                                    std::string& reason) const {
    std::string folder;
    for (const std::string& name : filesOf(id, folder)) {
        // keep holds bare file names as filesOf returns them, not paths; an empty set removes all
        // files of the object.
        if (keep.count(name)) continue;
        const std::string path = qmdisk::joinPath(folder, name);
        if (!removeIfExists(path)) {
            reason = qmbase::failedStep("cannot remove", path);
            return false;
        }
        changed.insert(folder);
    }
    return true;
}

void SqliteFileRepository::getHashFolders(const std::string& baseName, int& first, int& second) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(baseName.data(), baseName.size(), digest, &length, EVP_md5(), nullptr);
    // Two digest bytes pick the outer and inner folder, each from 0 to 15: a byte of 0x3a gives
    // 10, the folder "a". Stored files are found again only through this rule, so changing it
    // would mean moving them.
    first = digest[0] % 16;
    second = digest[1] % 16;
}

// Builds root/first/second/base, then ".N" for a snapshot from 0 up, then ".v_" and the view name:
// id 42, snapshot 3 and view x end in 000000000000002a.3.v_x. A negative snapshot means the
// current state. With create false nothing on disk is touched, and on a false answer path keeps
// its old value.
bool SqliteFileRepository::getFilePath(int64_t id, int snapshot, const Zeltrova::u8string& view,
                                       Zeltrova::pstring& path, bool create) const {
    // An empty view name would address the content itself, a separator a place outside the folder.
    if (!view.empty() && !qmdisk::isPlainLeafName(view)) return false;
    const auto bits = static_cast<uint64_t>(id);
    char base[17];
    std::snprintf(base, sizeof base, "%08x%08x", static_cast<unsigned>(bits >> 32),
                  static_cast<unsigned>(bits & 0xFFFFFFFFu));
    int first = 0, second = 0;
    getHashFolders(base, first, second);

    std::string p = folder_;
    qmdisk::addLastSlash(p);
    p += hexDigit(first);
    // Each hash folder is made once: after that it is known to be there.
    std::atomic<bool>& outer = hashFolders_[static_cast<size_t>(first)];
    // A folder that could not be made leaves its flag false, so the next call tries again. Two
    // threads may both get here; makeFolder answers true to either as long as the folder is there.
    if (create && !outer) outer = makeFolder(p);
    p += '/';
    p += hexDigit(second);
    // Slots 0 to 15 belong to the outer folders and 16 to 271 to the inner ones: first 2 and
    // second 5 use slot 16 + 37 = 53.
    std::atomic<bool>& inner = hashFolders_[16 + static_cast<size_t>(first * 16 + second)];
    if (create && !inner) inner = makeFolder(p);
    p += '/';
    p += base;
    if (snapshot >= 0) {
        p += '.';
        p += std::to_string(snapshot);
    }
    if (!view.empty()) {
        p += ".v_";
        p += view;
    }
    path = Zeltrova::pstring(std::move(p));
    return true;
}

uint32_t SqliteFileRepository::getContentSize(int64_t id) const {
    Zeltrova::pstring path;
    uint64_t size = 0;
    getContentPath(id, path);
    // 0xFFFFFFFF reports a missing or unreadable file and also one too large for the result, so
    // the largest real size returned is 0xFFFFFFFE.
    if (!env_->isFile(path) || !env_->getFileSize(path, size) || size > 0xFFFFFFFEu) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(size);
}

uint64_t SqliteFileRepository::getViewSize(int64_t id, int snapshot, const Zeltrova::u8string& view) const {
    Zeltrova::pstring path;
    uint64_t size = 0;
    // 0 stands for an empty view as well as for one that is missing or has a refused name.
    if (!getFilePath(id, snapshot, view, path, false) || !env_->getFileSize(path, size)) return 0;
    return size;
}

bool SqliteFileRepository::deleteViewFile(int64_t id, int snapshot, const Zeltrova::u8string& view) const {
    Zeltrova::pstring path;
    return getFilePath(id, snapshot, view, path, false) && env_->removeFile(path);
}

bool SqliteFileRepository::copyContentTo(int64_t id, const Zeltrova::pstring& target) const {
    Zeltrova::pstring path;
    getContentPath(id, path);
    // The target is treated as lying outside the store: the temporary file is made beside it, and
    // the copy is synced at once instead of with a commit.
    return copyFile(path, target, false);
}

bool SqliteFileRepository::isContentFile(const Zeltrova::pstring& source, int64_t id) const {
    Zeltrova::pstring target;
    getContentPath(id, target);
    // The same file may be named by another path (a link, "./", doubled separators): compare identities.
    qmdisk::FileId sourceId, targetId;
    return env_->getFileId(source, sourceId) && env_->getFileId(target, targetId) && sourceId == targetId;
}

bool SqliteFileRepository::importContent(const Zeltrova::pstring& source, int64_t id, bool link) const {
    // There is nothing to replace. On POSIX systems a rename between two names of one file does
    // nothing, so the link branch would leave its temporary name behind.
    if (isContentFile(source, id)) return true;
    Zeltrova::pstring target;
    getFilePath(id, -1, target, true);
    if (!env_->isFile(source)) return false;
    if (link) {
        // A second name in the temporary folder first, then one rename over the content: the old content stays
        // whole until it is replaced. Another file system, or one without links, gets a copy.
        std::string leaf = ".";
        leaf += baseName(id);
        leaf += ".import";
        const std::string linked = qmdisk::joinPath(tempFolder(), leaf);
        env_->removeFile(linked);
        // From here on source and content share one file, so writing into source in place would
        // change the content as well.
        if (env_->linkFile(source, linked)) {
            if (env_->renameFile(linked, target)) {
                syncs_->add(parentOf(target));
                return true;
            }
            // Only a failed link falls through to the copy; a failed rename ends the import.
            env_->removeFile(linked);
            return false;
        }
    }
    return copyFile(source, target, true);
}

bool SqliteFileRepository::createReader(int64_t id, DataReaderI** reader) const {
    Zeltrova::pstring path;
    getContentPath(id, path);
    return openAndHandOut<SqliteDataReader>(env_, path, reader);
}

bool SqliteFileRepository::createViewReader(int64_t id, int snapshot, const Zeltrova::u8string& view,
                                            DataReaderI** reader) const {
    Zeltrova::pstring path;
    return getFilePath(id, snapshot, view, path, false) && openAndHandOut<SqliteDataReader>(env_, path, reader);
}

bool SqliteFileRepository::createWriter(int64_t id, DataWriterI** writer) const {
    Zeltrova::pstring path;
    getFilePath(id, -1, path, true);
    // The content keeps its old bytes until the writer is closed, because the new ones gather in
    // the temporary folder.
    return openAndHandOut<SqliteDataWriter>(env_, path, writer, tempFolder(), syncs_);
}

bool SqliteFileRepository::createViewWriter(int64_t id, int snapshot, const Zeltrova::u8string& view,
                                            DataWriterI** writer) const {
    Zeltrova::pstring path;
    return getFilePath(id, snapshot, view, path, true) &&
           openAndHandOut<SqliteDataWriter>(env_, path, writer, tempFolder(), syncs_);
}

bool SqliteFileRepository::copyToSnapshot(int64_t id, int snapshot,
                                          const std::list<Zeltrova::u8string>& views) const {
    std::vector<std::string> copied;
    auto copyOne = [&](const Zeltrova::u8string& view) {
        Zeltrova::pstring from, to;
        // Snapshot files share the folder of the content they are copied from, so no folder needs
        // to be made.
        if (!getFilePath(id, -1, view, from, false) || !getFilePath(id, snapshot, view, to, false)) return false;
        if (!copyFile(from, to, true)) return false;
        copied.push_back(to);
        return true;
    };
    bool ok = copyOne(Zeltrova::u8string());
    for (auto it = views.begin(); ok && it != views.end(); ++it) ok = copyOne(*it);
    // All or nothing: when one copy fails, the files already copied are removed again.
    if (!ok) {
        for (const std::string& path : copied) env_->removeFile(path);
    }
    return ok;
}

bool SqliteFileRepository::restoreSnapshot(int64_t id, int snapshot,
                                           const std::list<Zeltrova::u8string>& currentViews,
                                           const std::list<Zeltrova::u8string>& snapshotViews) const {
    // For callers without copies of their own. On failure the files are put back here; either way
    // the destructor then drops the kept links.
    FileStepCopies copies(*this);
    if (restoreSnapshot(id, snapshot, currentViews, snapshotViews, copies)) return true;
    copies.putBack();
    return false;
}

// Does not put anything back itself: the caller owns copies and can undo the file steps, also when
// something after this call fails.
bool SqliteFileRepository::restoreSnapshot(int64_t id, int snapshot, const std::list<Zeltrova::u8string>& currentViews,
                                           const std::list<Zeltrova::u8string>& snapshotViews,
                                           FileStepCopies& copies) const {
    Zeltrova::pstring current, saved;
    getFilePath(id, -1, current, false);
    getFilePath(id, snapshot, saved, false);
    // Every name the restore replaces or removes is kept first, so that nothing is lost when a later step fails.
    bool kept = copies.keep(current) && copies.keep(saved);
    // Both lists matter, since the current views may be removed and the snapshot's views take
    // their place. A view in both lists is kept once, because keep passes over a path it already
    // knows.
    for (const auto* views : {&currentViews, &snapshotViews}) {
        for (const Zeltrova::u8string& view : *views) {
            Zeltrova::pstring now, then;
            if (!getFilePath(id, -1, view, now, false) || !getFilePath(id, snapshot, view, then, false)) return false;
            kept = kept && copies.keep(now) && copies.keep(then);
        }
    }
    if (!kept) return false;
    // Added before the first rename, so the folder is synced even if a later step fails. One
    // folder is enough for all the files of an object.
    syncs_->add(parentOf(current));
    // The saved file is moved, not copied: the snapshot has no content file afterwards, and only
    // the link held by copies can bring it back.
    if (!env_->renameFile(saved, current)) return false;
    for (const Zeltrova::u8string& view : snapshotViews) {
        Zeltrova::pstring from, to;
        if (!getFilePath(id, snapshot, view, from, false) || !getFilePath(id, -1, view, to, false)) return false;
        if (env_->renameFile(from, to)) continue;
        // A view never written had no file when the snapshot was taken; it has none after the revert either.
        if (env_->exists(from) || !removeIfExists(to)) return false;
    }
    for (const Zeltrova::u8string& view : currentViews) {
        // With current views a and b and snapshot views b and c, the loop above has put b and c in
        // place; only a is removed here.
        if (std::find(snapshotViews.begin(), snapshotViews.end(), view) != snapshotViews.end()) continue;
        Zeltrova::pstring path;
        if (!getFilePath(id, -1, view, path, false) || !removeIfExists(path)) return false;
    }
    return true;
}

bool SqliteFileRepository::deleteFiles(int64_t id, int snapshot, const std::list<Zeltrova::u8string>& views) const {
    Zeltrova::pstring content;
    getFilePath(id, snapshot, content, false);
    bool ok = removeIfExists(content);
    for (const Zeltrova::u8string& view : views) {
        Zeltrova::pstring path;
        // ok stands last, so an earlier failure does not keep the remaining views from being
        // removed.
        ok = getFilePath(id, snapshot, view, path, false) && removeIfExists(path) && ok;
    }
    return ok;
}

bool SqliteFileRepository::copyFile(const std::string& from, const std::string& to, bool insideStore) const {
    auto in = env_->newSequentialFile(from);
    if (!in) return false;
    // The two arguments go together: the temporary folder with syncs left to the commit, or
    // neither, and then close syncs by itself.
    qmbase::ReferencedImpl<SqliteDataWriter> out(env_, insideStore ? tempFolder() : std::string(),
                                                 insideStore ? syncs_ : nullptr);
    if (!out.open(Zeltrova::pstring(to))) return false;
    std::string chunk;
    for (;;) {
        if (!in->read(kCopyChunk, chunk)) {
            // Without this, close would rename the part copied so far into place as if it were
            // complete.
            out.abandon();
            break;
        }
        // An empty chunk is the end of the file. A failed write leaves the loop as well; the
        // writer has noted it in failed_, so close answers false.
        if (chunk.empty() || !out.write(chunk.data(), static_cast<uint32_t>(chunk.size()))) break;
    }
    return out.close();
}

bool SqliteFileRepository::removeIfExists(const std::string& path) const {
    // Existence is checked after the attempt, so a file that was missing from the start counts as
    // removed.
    return env_->removeFile(path) || !env_->exists(path);
}

bool SqliteFileRepository::emptyFile(const std::string& path) const {
    std::unique_ptr<qmdisk::WritableFile> file = env_->newWritableFile(path);
    return file && file->close();
}

bool SqliteDataReader::open(const Zeltrova::pstring& path) {
    path_ = path.toU8();
    file_ = env_->newSequentialFile(path);
    return file_ != nullptr;
}

bool SqliteDataReader::read(void* buffer, uint32_t size, uint32_t& bytesRead) {
    bytesRead = 0;
    if (!file_) return false;
    auto* out = static_cast<char*>(buffer);
    while (bytesRead < size) {
        // An error after some bytes still answers true with what was read, so a short count alone
        // does not prove the end of the file. At the end itself the answer is true with bytesRead
        // 0.
        if (!file_->read(size - bytesRead, chunk_)) return bytesRead > 0;
        if (chunk_.empty()) break;  // end of file
        std::memcpy(out + bytesRead, chunk_.data(), chunk_.size());
        bytesRead += static_cast<uint32_t>(chunk_.size());
    }
    return true;
}

bool SqliteDataReader::getSize(int64_t& size) {
    uint64_t bytes = 0;
    const bool ok = env_->getFileSize(path_, bytes);
    size = static_cast<int64_t>(bytes);
    return ok;
}

bool SqliteDataWriter::open(const Zeltrova::pstring& path) {
    // A writer can be used again: whatever was still open is finished and put in place first. On a
    // fresh writer this does nothing.
    close();
    failed_ = false;
    path_ = path;
    const size_t slash = path_.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // Without a temporary folder the file is made beside the target, which keeps the later rename
    // within one file system. For /a/b its name begins with ".b." and ends with ".tmp".
    file_ = env_->newTempFile(tempFolder_.empty() ? parentOf(path_) : tempFolder_, "." + leaf + ".", ".tmp",
                              tempPath_);
    // Remembered at open, so that place can refuse the file if the transaction has ended by the
    // time of close.
    if (syncs_) transaction_ = syncs_->currentTransaction();
    return file_ != nullptr;
}

bool SqliteDataWriter::write(const void* buffer, uint32_t size) {
    if (!file_ || failed_) return false;
    const std::string_view data(static_cast<const char*>(buffer), size);
    if (buffer_.size() + data.size() > kWriteBuffer && !flush()) return false;
    // The buffer is empty here, because this much data on top of buffered bytes has just forced a
    // flush; writing directly therefore keeps the order. A smaller write is buffered: with 60000
    // bytes waiting, 10000 more flush the 60000 first and then wait themselves.
    if (data.size() >= kWriteBuffer) {
        if (file_->append(data)) return true;
        failed_ = true;
        return false;
    }
    buffer_.append(data);
    return true;
}

bool SqliteDataWriter::flush() {
    if (buffer_.empty()) return true;
    // failed_ stays set until the next open, so later writes are refused and close does not put an
    // incomplete file in place.
    if (!file_->append(buffer_)) failed_ = true;
    buffer_.clear();
    return !failed_;
}

bool SqliteDataWriter::close() {
    if (!file_) return false;
    if (syncs_) {
        bool ok = !failed_ && flush();
        if (ok) file_->startSync();
        // Synced with the transaction's commit; a crash before it is undone from the undo folder.
        ok = ok && syncs_->place(transaction_, tempPath_, path_, file_);
        buffer_.clear();
        // place takes file_ only on success, so after any failure it is still here to be closed
        // before its temporary name is removed.
        if (!ok) {
            file_->close();
            file_.reset();
            env_->removeFile(tempPath_);
            return false;
        }
        // file_ now belongs to syncs_, so a second close finds none and answers false.
        return true;
    }
    // The data reaches the disk before the rename, so a crash leaves either the old or the new content.
    bool ok = !failed_ && flush() && file_->sync();
    // close is called first, so the file is closed even when the flush or the sync failed.
    ok = file_->close() && ok;
    file_.reset();
    buffer_.clear();
    ok = ok && env_->renameFile(tempPath_, path_);
    if (!ok) {
        env_->removeFile(tempPath_);
        return false;
    }
    // The new name is durable only once its folder is.
    env_->syncDir(parentOf(path_));
    return true;
}

FileStepCopies::~FileStepCopies() {
    for (const auto& [path, copy] : kept_) {
        // An empty copy marks a path that did not exist, so there is no link to drop. Dropping a
        // link leaves the data alone wherever path still names it.
        if (!copy.empty()) files_.getEnv()->removeFile(copy);
    }
}

bool FileStepCopies::keep(const std::string& path) {
    qmdisk::Env* env = files_.getEnv();
    for (const auto& [done, copy] : kept_) {
        // Only the state at the first call counts; keeping the path again after a step has
        // replaced it would lose the original.
        if (done == path) return true;
    }
    if (!env->exists(path)) {
        // The empty copy records that the path was absent, so putBack removes whatever a step has
        // created there.
        kept_.emplace_back(path, std::string());
        return true;
    }
    std::string leaf = ".";
    leaf += path.substr(path.find_last_of('/') + 1);
    leaf += ".kept";
    const std::string copy = qmdisk::joinPath(files_.tempFolder(), leaf);
    env->removeFile(copy);  // what an earlier step left
    // The second name holds the old bytes when path is later renamed over or removed. On failure
    // nothing is recorded, and the caller must not change path.
    if (!env->linkFile(path, copy)) return false;
    kept_.emplace_back(path, copy);
    return true;
}

bool FileStepCopies::putBack() {
    qmdisk::Env* env = files_.getEnv();
    bool ok = true;
    for (const auto& [path, copy] : kept_) {
        // The path is cleared first, as a link cannot take a name that is in use. One failure does
        // not stop the others, and the copies stay until the destructor runs.
        if (!files_.removeIfExists(path)) {
            ok = false;
        } else if (!copy.empty() && !env->linkFile(copy, path)) {
            ok = false;
        }
    }
    return ok;
}
