// The file-system layer that all file I/O goes through. Tests wrap it (EnvWrapper) to inject faults.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qmdisk {

// A file open for writing. Every operation answers false on failure and leaves errno set.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    // Writes all of data or answers false.
    virtual bool append(std::string_view data) = 0;
    // Flushes written data to stable storage.
    virtual bool sync() = 0;
    // Starts writing the data written so far to storage without waiting for it, so that a later sync has less
    // to wait for. Only a hint: durability still needs sync.
    virtual void startSync() {}
    // Closes the file; a second call answers true. A failed close means data may be lost.
    virtual bool close() = 0;
};

// A file read from front to back.
class SequentialFile {
public:
    virtual ~SequentialFile() = default;
    // Replaces out with up to n bytes; an empty out at the end of the file. False on a read error.
    virtual bool read(size_t n, std::string& out) = 0;
};

// Identity of a file independent of the path spelling (device and inode).
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// An exclusive advisory lock on a file, held until the object is destroyed.
class FileLock {
public:
    virtual ~FileLock() = default;
};

// A folder held open: names are looked up in the folder that was opened, whatever has become of its path since
// (renamed, removed, replaced by a symbolic link).
class Folder {
public:
    virtual ~Folder() = default;
    // Opens name, an entry of this folder, for reading in binary mode; the caller closes it (fclose). Only a
    // regular file is opened, never through a symbolic link and without waiting on a FIFO. Null on failure, with
    // errno ENOENT when there is no such entry, ELOOP for a symbolic link, EINVAL for anything but a regular file
    // or for a name that is not a plain entry name.
    virtual FILE* openFile(const std::string& name) = 0;

    // The operations below take plain entry names as openFile does (else EINVAL) and never follow a symbolic link.
    // Creates a new entry "<prefix>XXXXXX<suffix>" under a name not in use, with exactly mode; its name in name.
    // Null on failure.
    virtual std::unique_ptr<WritableFile> newTempFile(const std::string& prefix, const std::string& suffix,
                                                      unsigned mode, std::string& name) = 0;
    // Renames the entry from to to, atomically; whatever stood at to (a symbolic link too) is replaced.
    virtual bool renameFile(const std::string& from, const std::string& to) = 0;
    // Removes the entry name (not a folder).
    virtual bool removeFile(const std::string& name) = 0;
    // True when the entry name is itself a folder.
    virtual bool holdsFolder(const std::string& name) = 0;
    // Makes this folder's entries (names created, renamed or removed in it) durable.
    virtual bool sync() = 0;
};

class Env {
public:
    virtual ~Env() = default;
    // The process-wide POSIX environment; never deleted.
    static Env* Default();

    // Creates or empties path for writing (new files get mode, less the umask). Null on failure.
    virtual std::unique_ptr<WritableFile> newWritableFile(const std::string& path, unsigned mode = 0644) = 0;
    // Opens path for appending, creating it when missing. Null on failure.
    virtual std::unique_ptr<WritableFile> newAppendableFile(const std::string& path, unsigned mode = 0644) = 0;
    // Creates a new file with a unique name "<dir>/<prefix>XXXXXX<suffix>" and mode 0600; its path in path.
    virtual std::unique_ptr<WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) = 0;
    // Opens path for reading. Null on failure.
    virtual std::unique_ptr<SequentialFile> newSequentialFile(const std::string& path) = 0;
    // fopen with a C mode ("r", "wb", "a+", ...); new files get mode 0666 less the umask. The caller closes the
    // result (fclose). Null on failure.
    virtual FILE* openStream(const std::string& path, const char* mode) = 0;
    // Like openStream, but refuses a symbolic link at path (errno ELOOP); new files get mode 0644 less the umask.
    virtual FILE* openStreamNoFollow(const std::string& path, const char* mode) = 0;
    // Opens the folder at path once, for opening its entries by name; a symbolic link in its place is refused
    // (errno ELOOP). Null on failure.
    virtual std::unique_ptr<Folder> openFolder(const std::string& path) = 0;

    // Atomically replaces to by from.
    virtual bool renameFile(const std::string& from, const std::string& to) = 0;
    // Removes a file (not a directory).
    virtual bool removeFile(const std::string& path) = 0;
    // Makes to a second name (hard link) of the file from; false when to exists.
    virtual bool linkFile(const std::string& from, const std::string& to) = 0;
    // Makes the folder's entries (names created, renamed or removed in it) durable.
    virtual bool syncDir(const std::string& dir) = 0;
    // Creates one directory level; false when it could not be created (also when it exists).
    virtual bool createDir(const std::string& path) = 0;
    // Removes an empty directory.
    virtual bool removeDir(const std::string& path) = 0;
    // Takes an exclusive lock on path (created when missing, never through a symbolic link) without waiting.
    // Null when another holder has it (errno EWOULDBLOCK), also one in this process, or on failure.
    virtual std::unique_ptr<FileLock> lockFile(const std::string& path) = 0;
    // Takes an exclusive lock on the folder at path itself, which must exist, without waiting: it stays with that
    // folder whatever becomes of its entries. Null when another holder has it (errno EWOULDBLOCK), also one in this
    // process, or on failure.
    virtual std::unique_ptr<FileLock> lockFolder(const std::string& path) = 0;
    virtual bool setPermissions(const std::string& path, unsigned mode) = 0;

    // True when anything exists at path (a dangling symbolic link counts).
    virtual bool exists(const std::string& path) = 0;
    virtual bool isFile(const std::string& path) = 0;
    virtual bool isDirectory(const std::string& path) = 0;
    // True when path itself is a symbolic link (not followed).
    virtual bool isSymbolicLink(const std::string& path) = 0;
    // Entry names of dir, sorted bytewise, without "." and "..". False when dir cannot be listed.
    virtual bool getChildren(const std::string& dir, std::vector<std::string>& names) = 0;
    virtual bool getFileSize(const std::string& path, uint64_t& size) = 0;
    virtual bool getFileId(const std::string& path, FileId& id) = 0;
    // Modification time in seconds since the epoch.
    virtual bool getModificationTime(const std::string& path, int64_t& seconds) = 0;
    // The owner's user id and the permission bits (mode & 07777) of what path names (links followed).
    virtual bool getOwnerAndMode(const std::string& path, uint32_t& owner, unsigned& mode) = 0;
    // The absolute path with every symbolic link, "." and ".." resolved; false when a part of it does not exist.
    virtual bool realPath(const std::string& path, std::string& resolved) = 0;
    // The process's working folder, as an absolute path.
    virtual bool getWorkingFolder(std::string& folder) = 0;
};

// Forwards every call to another Env; subclasses override what they want to change. A folder opened through it
// is opened by the other Env, but takes its writing steps through this Env's path calls (newTempFile,
// setPermissions, renameFile, removeFile, syncDir), so that a subclass sees, and may fail, every one of them.
class EnvWrapper : public Env {
public:
    explicit EnvWrapper(Env* target) : target_(target) {}
    Env* target() const { return target_; }

    std::unique_ptr<WritableFile> newWritableFile(const std::string& p, unsigned m) override {
        return target_->newWritableFile(p, m);
    }
    std::unique_ptr<WritableFile> newAppendableFile(const std::string& p, unsigned m) override {
        return target_->newAppendableFile(p, m);
    }
    std::unique_ptr<WritableFile> newTempFile(const std::string& d, const std::string& pre, const std::string& suf,
                                              std::string& path) override {
        return target_->newTempFile(d, pre, suf, path);
    }
    std::unique_ptr<SequentialFile> newSequentialFile(const std::string& p) override {
        return target_->newSequentialFile(p);
    }
    FILE* openStream(const std::string& p, const char* m) override { return target_->openStream(p, m); }
    FILE* openStreamNoFollow(const std::string& p, const char* m) override {
        return target_->openStreamNoFollow(p, m);
    }
    std::unique_ptr<Folder> openFolder(const std::string& p) override;
    bool renameFile(const std::string& f, const std::string& t) override { return target_->renameFile(f, t); }
    bool removeFile(const std::string& p) override { return target_->removeFile(p); }
    bool linkFile(const std::string& f, const std::string& t) override { return target_->linkFile(f, t); }
    bool syncDir(const std::string& d) override { return target_->syncDir(d); }
    bool createDir(const std::string& p) override { return target_->createDir(p); }
    bool removeDir(const std::string& p) override { return target_->removeDir(p); }
    std::unique_ptr<FileLock> lockFile(const std::string& p) override { return target_->lockFile(p); }
    std::unique_ptr<FileLock> lockFolder(const std::string& p) override { return target_->lockFolder(p); }
    bool setPermissions(const std::string& p, unsigned m) override { return target_->setPermissions(p, m); }
    bool exists(const std::string& p) override { return target_->exists(p); }
    bool isFile(const std::string& p) override { return target_->isFile(p); }
    bool isDirectory(const std::string& p) override { return target_->isDirectory(p); }
    bool isSymbolicLink(const std::string& p) override { return target_->isSymbolicLink(p); }
    bool getChildren(const std::string& d, std::vector<std::string>& n) override { return target_->getChildren(d, n); }
    bool getFileSize(const std::string& p, uint64_t& s) override { return target_->getFileSize(p, s); }
    bool getFileId(const std::string& p, FileId& id) override { return target_->getFileId(p, id); }
    bool getModificationTime(const std::string& p, int64_t& s) override { return target_->getModificationTime(p, s); }
    bool getOwnerAndMode(const std::string& p, uint32_t& o, unsigned& m) override {
        return target_->getOwnerAndMode(p, o, m);
    }
    bool realPath(const std::string& p, std::string& r) override { return target_->realPath(p, r); }
    bool getWorkingFolder(std::string& f) override { return target_->getWorkingFolder(f); }

private:
    Env* target_;
};

// Reads the whole file into out. False when it cannot be opened or read.
bool readFileToString(Env* env, const std::string& path, std::string& out);
// Reads the whole of name, an entry of folder opened as Folder::openFile opens it, into out. False when it cannot
// be opened (errno as openFile sets it) or read.
bool readFileToString(Folder& folder, const std::string& name, std::string& out);
// Creates or empties path and writes data into it.
bool writeStringToFile(Env* env, std::string_view data, const std::string& path, unsigned mode = 0644);
// Replaces path by a file holding data with exactly mode, whole or not at all: path's folder is opened once
// (Env::openFolder: a symbolic link in its place is refused with ELOOP), data goes to a new temporary file in it,
// which is synced and renamed over path, then the folder is synced. A symbolic link, FIFO or device at path is
// replaced, never followed; a folder there is refused (EISDIR). On failure errno tells why, the temporary file is
// removed and path is as it was, unless only the folder sync failed (path then holds data, perhaps not durably).
// opened, when given, tells whether the temporary file was made: false means path could not be opened for writing.
// With syncFolder false the folder is not synced: a caller replacing many files of one folder syncs it once after
// them (until then a power loss may bring back the old file, whole).
bool writeFileAtomically(Env* env, std::string_view data, const std::string& path, unsigned mode = 0644,
                         bool* opened = nullptr, bool syncFolder = true);
// The folder part of path: "." when path holds no "/", "/" for an entry of the root.
std::string parentFolder(const std::string& path);
// Opens path for reading as Folder::openFile opens an entry: only a regular file, never through a symbolic link in
// its place (earlier parts of the path are followed), without waiting on a FIFO; errno as openFile sets it. The
// caller closes the result.
FILE* openRegularFile(const std::string& path);
// Reads the rest of file into out. False on a read error, or with errno EFBIG when it holds more than maxBytes.
bool readAtMost(FILE* file, size_t maxBytes, std::string& out);
// Copies from to to (to is created or emptied), syncing the copy.
bool copyFile(Env* env, const std::string& from, const std::string& to);

}  // namespace qmdisk
