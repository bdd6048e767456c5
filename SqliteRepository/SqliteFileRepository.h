// The content-file store: the bytes of every object, of its named views and of their snapshot copies, as files
// <folder>/<h0>/<h1>/<id as %08x%08x>[.<snapshot>][.v_<view>], where h0 and h1 are the first two bytes of the MD5
// of the 16-digit base name, modulo 16, in hexadecimal. Every file operation goes through the Env it was given.
// A snapshot number below 0 means the current state; view names must be plain leaf names.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Env.h"
#include "PersistenceInterfaces.h"
#include "Workers.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"
#include "qmdisk.h"

// Files and folders of the store that changed and are not synced yet: content files written since the last
// commit (still open), folders that files were renamed or linked into or out of, and folders that got a new
// folder. A transaction syncs them all before its commit makes rows durable that name those files; until then a
// crash is undone from the undo folder, so the syncs need not come earlier. Syncing them together lets the file
// system write its journal once.
class FolderSyncs {
public:
    // How many syncs run at once.
    static constexpr size_t kSyncsTogether = 4;

    explicit FolderSyncs(qmdisk::Env* env) : env_(env) {}
    void add(const std::string& folder);
    // Takes a written file over; it is synced and closed by syncAll (or earlier, when many are waiting).
    void addFile(std::unique_ptr<qmdisk::WritableFile> file);
    // Runs before any folder is synced, so that what must be durable before a name of new content (the undo note)
    // is; its false fails the sync. Bytes of a file whose name is not durable are lost to a power loss, so the files
    // may be synced before it, and then its sync finds the file system's journal written already.
    void setBeforeContent(std::function<bool()> first);
    // Syncs (and closes) every file and runs the function above, side by side, then syncs every folder noted since
    // the last call, side by side (on threads() and the calling thread); false when one failed, and no folder is
    // synced when the function failed.
    bool syncAll();
    // The threads that the syncs run on, kept as long as this object: a commit starts none of its own. Work of the
    // commit's own may run on them too.
    qmbase::Workers& threads() { return threads_; }

    // Writers handed out from startTransaction to endTransaction belong to that transaction; those handed out
    // outside one belong to none. The transaction writers get now (0: none).
    void startTransaction();
    void endTransaction();
    uint64_t currentTransaction();
    // Puts a writer's finished file in place: renames temp over target and takes the file over (syncing it like
    // addFile, and noting target's folder). False, with nothing renamed and the file left with the caller, when
    // the writer's transaction (0: none) has ended or the rename fails; the transaction cannot end meanwhile.
    bool place(uint64_t transaction, const std::string& temp, const std::string& target,
               std::unique_ptr<qmdisk::WritableFile>& file);

private:
    bool syncFiles(std::vector<std::unique_ptr<qmdisk::WritableFile>>& files);
    // Takes a file over with mutex_ held; files to sync now (many are waiting) go to full.
    void keepFile(std::unique_ptr<qmdisk::WritableFile> file, std::vector<std::unique_ptr<qmdisk::WritableFile>>& full);

    qmdisk::Env* env_;
    std::mutex mutex_;
    uint64_t transaction_ = 0;  // the last one started
    bool inTransaction_ = false;
    std::function<bool()> beforeContent_;
    std::set<std::string> folders_;
    std::vector<std::unique_ptr<qmdisk::WritableFile>> files_;
    bool filesFailed_ = false;
    qmbase::Workers threads_{kSyncsTogether};  // last, so that it goes first
};

class SqliteFileRepository;

// The files that one step changing several files of an object touches, kept under second names in the temporary
// folder until the step has succeeded, so that a step failing part-way can put every one back. The copies go with
// this object.
class FileStepCopies {
public:
    explicit FileStepCopies(const SqliteFileRepository& files) : files_(files) {}
    ~FileStepCopies();
    FileStepCopies(const FileStepCopies&) = delete;
    FileStepCopies& operator=(const FileStepCopies&) = delete;

    // Before the step touches path: keeps the file there, or notes that there is none. False when it cannot.
    bool keep(const std::string& path);
    // Makes every kept path exactly as it was (absent ones removed); false when a file cannot be put back.
    bool putBack();

private:
    const SqliteFileRepository& files_;
    std::vector<std::pair<std::string, std::string>> kept_;  // path, its copy ("" when there was no file)
};

class SqliteFileRepository {
public:
    explicit SqliteFileRepository(qmdisk::Env* env = qmdisk::Env::Default())
        : env_(env), syncs_(std::make_shared<FolderSyncs>(env)) {}
    virtual ~SqliteFileRepository() = default;

    // The content folder is folder/subfolder, created with every missing level, with its temporary and undo
    // folders; false with an entry naming the folder when one of them is not a directory afterwards.
    bool init(const Zeltrova::pstring& folder, const Zeltrova::pstring& subfolder, ZeltrovaException& error);
    const Zeltrova::pstring& getFolder() const { return folder_; }
    qmdisk::Env* getEnv() const { return env_; }

    // True when any hash folder holds a file.
    bool holdsContent() const;

    // Beside the hash folders: writers' temporary files ("tmp", emptied at open) and the files kept for an
    // unfinished transaction ("undo").
    std::string tempFolder() const { return qmdisk::joinPath(folder_, "tmp"); }
    std::string undoFolder() const { return qmdisk::joinPath(folder_, "undo"); }
    // Removes whatever an interrupted writer left in the temporary folder.
    void clearTemporary() const;
    // The 16-digit base name of an object's files.
    static std::string baseName(int64_t id);
    // The object's hash folder and the names of every file in it that belongs to the object.
    std::vector<std::string> filesOf(int64_t id, std::string& folder) const;
    // Gives every file of the object a second name in the undo folder, so that later changes (which replace or
    // remove names, never rewrite a file in place) cannot touch what is kept; the names given are added to linked.
    // False when a link failed.
    bool linkToUndo(int64_t id, std::vector<std::string>& linked) const;
    // The clean-up steps of a transaction. Each can be repeated after a crash and answers false, with the reason,
    // when a file could not be removed or linked; the folder that changed is added to changed.
    // Makes the object's files exactly those kept in the undo folder.
    bool restoreFromUndo(int64_t id, std::set<std::string>& changed, std::string& reason) const;
    // Removes the object's files whose names are not in keep (all of them when keep is empty).
    bool keepOnly(int64_t id, const std::set<std::string>& keep, std::set<std::string>& changed,
                  std::string& reason) const;
    // Syncs what changed since the last call (every commit runs it first).
    bool syncFolders() const { return syncs_->syncAll(); }
    // The threads the syncs run on (FolderSyncs::threads).
    qmbase::Workers& syncThreads() const { return syncs_->threads(); }
    // Writers handed out from here until endTransaction belong to one transaction: closed after its end they
    // answer false and change nothing.
    void startTransaction() const { syncs_->startTransaction(); }
    void endTransaction() const { syncs_->endTransaction(); }
    // Runs before any content is synced (FolderSyncs::setBeforeContent).
    void setBeforeContent(std::function<bool()> first) const { syncs_->setBeforeContent(std::move(first)); }
    // The two hash folder numbers (0..15) of a base name.
    static void getHashFolders(const std::string& baseName, int& first, int& second);
    // The path of one file; an empty view names the content file of that state. create makes the hash folders.
    // False only for a view name that is not a plain leaf name.
    bool getFilePath(int64_t id, int snapshot, const Zeltrova::u8string& view, Zeltrova::pstring& path,
                     bool create) const;
    bool getFilePath(int64_t id, int snapshot, Zeltrova::pstring& path, bool create) const {
        return getFilePath(id, snapshot, Zeltrova::u8string(), path, create);
    }
    bool getContentPath(int64_t id, Zeltrova::pstring& path) const { return getFilePath(id, -1, path, false); }

    // Size of the current content; 0xFFFFFFFF when it cannot be found (or does not fit).
    uint32_t getContentSize(int64_t id) const;
    // Size of a view's file; 0 when it has none.
    uint64_t getViewSize(int64_t id, int snapshot, const Zeltrova::u8string& view) const;
    bool deleteViewFile(int64_t id, int snapshot, const Zeltrova::u8string& view) const;
    // Copies the current content to target, replacing target only once the copy is complete.
    bool copyContentTo(int64_t id, const Zeltrova::pstring& target) const;
    // Whether source is the object's content file itself, however spelled.
    bool isContentFile(const Zeltrova::pstring& source, int64_t id) const;
    // Makes the file at source the current content: a copy, or with link a second name of the same file where
    // the file system allows it (else a copy). The source stays; true at once when it is the content file itself.
    bool importContent(const Zeltrova::pstring& source, int64_t id, bool link) const;

    // Readers fail when the file does not exist; the output then stays untouched.
    bool createReader(int64_t id, DataReaderI** reader) const;
    bool createViewReader(int64_t id, int snapshot, const Zeltrova::u8string& view, DataReaderI** reader) const;
    // Writers write beside the file and replace it when closed, so a failed writer leaves the old content.
    bool createWriter(int64_t id, DataWriterI** writer) const;
    bool createViewWriter(int64_t id, int snapshot, const Zeltrova::u8string& view, DataWriterI** writer) const;

    // Copies the current content and views to snapshot k's names; on failure removes what it copied.
    bool copyToSnapshot(int64_t id, int snapshot, const std::list<Zeltrova::u8string>& views) const;
    // Moves snapshot k's content and views over the current ones and deletes current views the snapshot lacks.
    // A view without a file in either state counts as absent. Every file it touches is kept in copies first, so
    // that the caller can put them back (FileStepCopies::putBack) when this or its next step fails; false when a
    // step fails.
    bool restoreSnapshot(int64_t id, int snapshot, const std::list<Zeltrova::u8string>& currentViews,
                         const std::list<Zeltrova::u8string>& snapshotViews, FileStepCopies& copies) const;
    // The same, putting every file back itself when a step fails.
    bool restoreSnapshot(int64_t id, int snapshot, const std::list<Zeltrova::u8string>& currentViews,
                         const std::list<Zeltrova::u8string>& snapshotViews) const;
    // Deletes the content and view files of one state; files already absent are fine. False when one that
    // exists could not be removed.
    bool deleteFiles(int64_t id, int snapshot, const std::list<Zeltrova::u8string>& views) const;

    // Removes a file; true also when there was none.
    bool removeIfExists(const std::string& path) const;
    // Makes the file empty (creating it when missing); not synced.
    bool emptyFile(const std::string& path) const;

private:
    friend class FileStepCopies;

    // Copies from to to through a writer, so to is replaced only by a complete copy; a copy inside the store
    // writes its temporary file in the temporary folder.
    bool copyFile(const std::string& from, const std::string& to, bool insideStore) const;
    // Creates one folder; a new one is noted for its parent to be synced. False when it is not a folder after.
    bool makeFolder(const std::string& path) const;

    qmdisk::Env* env_;
    Zeltrova::pstring folder_;
    std::shared_ptr<FolderSyncs> syncs_;  // shared with the writers, which may outlive a call
    // The hash folders known to be there: 16 of the first level, then 16 times 16 of the second.
    mutable std::array<std::atomic<bool>, 16 + 256> hashFolders_{};
};

// Reads one content file from front to back.
class SqliteDataReader : public DataReaderI {
public:
    explicit SqliteDataReader(qmdisk::Env* env) : env_(env) {}
    ~SqliteDataReader() override = default;

    // Opens path (closing a file open before); the path is kept even when the open fails.
    bool open(const Zeltrova::pstring& path);
    bool read(void* buffer, uint32_t size, uint32_t& bytesRead) override;
    // The size of the file now at the path.
    bool getSize(int64_t& size) override;

private:
    qmdisk::Env* env_;
    std::unique_ptr<qmdisk::SequentialFile> file_;
    Zeltrova::u8string path_;
    std::string chunk_;
};

// Writes one content file: the bytes go to a temporary file (in the store's temporary folder, else beside the
// target), which close renames over the target. Inside the store the file and the folder are synced before the
// next commit (FolderSyncs), and a writer handed out in a transaction belongs to it: closed after the transaction
// has ended, it changes nothing. Elsewhere close syncs the file before the rename and the folder after it. Any
// failure makes write and close answer false and removes the temporary file, so the target keeps its previous
// content. The last release closes a writer still open.
class SqliteDataWriter : public DataWriterI {
public:
    // tempFolder holds the temporary file; empty: beside the target. With syncs the target's folder is noted
    // there to be synced before the next commit; without, close syncs it at once.
    explicit SqliteDataWriter(qmdisk::Env* env, std::string tempFolder = std::string(),
                              std::shared_ptr<FolderSyncs> syncs = nullptr)
        : env_(env), tempFolder_(std::move(tempFolder)), syncs_(std::move(syncs)) {}
    ~SqliteDataWriter() override { close(); }

    // Starts a new content for path (closing one open before).
    bool open(const Zeltrova::pstring& path);
    bool write(const void* buffer, uint32_t size) override;
    bool close() override;
    // Gives up the new content: the next close removes it and answers false.
    void abandon() { failed_ = true; }

private:
    bool flush();

    qmdisk::Env* env_;
    std::string tempFolder_;
    std::shared_ptr<FolderSyncs> syncs_;
    std::unique_ptr<qmdisk::WritableFile> file_;
    std::string path_;
    std::string tempPath_;
    std::string buffer_;
    uint64_t transaction_ = 0;  // the transaction it belongs to (FolderSyncs), 0: none
    bool failed_ = false;
};
