/*
 * Reads, writes, locks and lists files through POSIX calls, behind the abstract classes that
 * callers hold. An environment object turns a path into a descriptor and hands it to a small owner
 * object, which closes it when destroyed. Folder objects resolve entry names against an open
 * descriptor instead of a path, and whole-file replacement is built on them. A wrapped environment
 * gets its own folder type, whose writing steps come back through the wrapper's virtual calls.
 * Failures are reported by false or null with the reason in errno, so cleanup that could change
 * errno is often preceded by saving it.
 */
#include "Env.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmdisk {

namespace {

// Owns the descriptor it is given. The value -1 marks it as closed, which lets close() run both
// explicitly and again from the destructor. The destructor drops the result, so a caller that must
// know about lost data calls close() itself first.
class PosixWritableFile : public WritableFile {
public:
    explicit PosixWritableFile(int fd) : fd_(fd) {}
    ~PosixWritableFile() override { close(); }

    bool append(std::string_view data) override {
        // One write may take only part of the data, so the loop goes on with the rest. With 10
        // bytes to write and 4 accepted, the view shrinks to the last 6 and write is called again.
        // Empty data succeeds without a system call.
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                // A signal that interrupts the call before anything was written is no error; the
                // same bytes are tried again.
                if (errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool sync() override { return fd_ >= 0 && ::fdatasync(fd_) == 0; }
    void startSync() override {
        // A length of 0 means up to the end of the file, so offset 0 with length 0 covers all of
        // it. The result is dropped because this is a hint, and sync() reports the real outcome.
        if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    bool close() override {
        if (fd_ < 0) return true;
        const int rc = ::close(fd_);
        // The descriptor is forgotten even when close failed: Linux has released it by then, and a
        // second close could hit an unrelated file that was given the same number.
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

class PosixSequentialFile : public SequentialFile {
public:
    explicit PosixSequentialFile(int fd) : fd_(fd) {}
    ~PosixSequentialFile() override { ::close(fd_); }

    bool read(size_t n, std::string& out) override {
        // The string itself serves as the read buffer: it is grown to n first and cut to the bytes
        // received afterwards. A short read is passed on as it is; only an empty result means the
        // end, so callers must ask with n above 0.
        out.resize(n);
        for (;;) {
            const ssize_t got = ::read(fd_, out.data(), n);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                out.clear();
                return false;
            }
            out.resize(static_cast<size_t>(got));
            return true;
        }
    }

private:
    int fd_;
};

class PosixFileLock : public FileLock {
public:
    explicit PosixFileLock(int fd) : fd_(fd) {}
    ~PosixFileLock() override { ::close(fd_); }  // closing gives the lock up

private:
    int fd_;
};

// True when name is one entry of a folder: not empty, not "." or "..", without "/" or a zero byte.
bool isEntryName(const std::string& name) {
    // The zero byte matters because the system calls take C strings: a name such as "a\0b" would
    // be cut to "a" and reach a different entry than the one checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Opens name, relative to the folder dirfd, as Folder::openFile describes.
FILE* openRegularAt(int dirfd, const char* name) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; O_NOCTTY: a terminal must not become ours.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENXIO) errno = EINVAL;  // a socket
        return nullptr;
    }
    struct stat st;
    // The type is checked on the open descriptor, not on the name beforehand, so the entry cannot
    // be exchanged between check and use. errno is set after the close, which might change it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // Reads of a regular file never wait anyway; the flag is dropped so that it cannot surprise a reader.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the stream takes over the descriptor and fclose closes both; on failure the
    // descriptor still belongs to this function.
    FILE* file = ::fdopen(fd, "rb");
    if (!file) ::close(fd);
    return file;
}

// Six letters or digits from the system's random source, for a temporary name that others cannot foresee.
std::string randomLetters() {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted, so got counts what has
    // arrived. Any other failure ends the loop, and the positions from got on are filled from rand
    // below.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    std::string letters;
    // Without the random source the name is still unique through O_EXCL, only easier to foresee.
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // The remainder maps a byte onto the 62 characters: 65 % 62 is 3, which picks "D".
        letters += kLetters[(i < got ? bytes[i] : std::rand()) % kLetters.size()];
    }
    return letters;
}

// Works relative to an open folder descriptor, which it owns. Names are checked by isEntryName
// first, since a "/" or ".." in one would lead the system call out of this folder.
class PosixFolder : public Folder {
public:
    explicit PosixFolder(int fd) : fd_(fd) {}
    ~PosixFolder() override { ::close(fd_); }

    FILE* openFile(const std::string& name) override {
        if (!isEntryName(name)) {
            errno = EINVAL;
            return nullptr;
        }
        return openRegularAt(fd_, name.c_str());
    }
    std::unique_ptr<WritableFile> newTempFile(const std::string& prefix, const std::string& suffix, unsigned mode,
                                              std::string& name) override {
        // The "X" stands in for the random part, so an empty prefix and suffix pass, while a "/"
        // or zero byte in either one is refused before anything is created.
        if (!isEntryName(prefix + "X" + suffix)) {
            errno = EINVAL;
            return nullptr;
        }
        // O_EXCL: never an existing entry, a symbolic link included; another name is tried when one is taken.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Only a name already taken leads to another attempt; any other error ends the search
            // at once with errno from openat. The file starts with mode 0600, so other users
            // cannot open it before its final mode is set.
            const std::string candidate = prefix + randomLetters() + suffix;
            const int fd =
                ::openat(fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return nullptr;
            // Exactly mode, whatever the umask says.
            if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
                // Closing and unlinking may overwrite errno, so the reason of the fchmod failure
                // is kept across the cleanup. The half-prepared file is not left behind.
                const int error = errno;
                ::close(fd);
                ::unlinkat(fd_, candidate.c_str(), 0);
                errno = error;
                return nullptr;
            }
            // The caller's name is set only once the file is ready; on failure it keeps its former
            // value.
            name = candidate;
            return std::make_unique<PosixWritableFile>(fd);
        }
        errno = EEXIST;
        return nullptr;
    }
    bool renameFile(const std::string& from, const std::string& to) override {
        if (!isEntryName(from) || !isEntryName(to)) {
            errno = EINVAL;
            return false;
        }
        return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0;
    }
    bool removeFile(const std::string& name) override {
        if (!isEntryName(name)) {
            errno = EINVAL;
            return false;
        }
        return ::unlinkat(fd_, name.c_str(), 0) == 0;
    }
    bool holdsFolder(const std::string& name) override {
        // A link to a folder answers false, because the link itself is examined. A missing entry
        // or a failed lookup also answers false.
        struct stat st;
        return isEntryName(name) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    bool sync() override { return ::fsync(fd_) == 0; }

private:
    int fd_;
};

// Follows symbolic links, so its callers describe the target. exists and isSymbolicLink use lstat
// instead, because they ask about the path's own entry.
bool statPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// Holds no fields of its own; what an operation keeps open lives in the object it returns. Out
// parameters for size, id, time, owner and resolved path are written only on success.
class PosixEnv : public Env {
public:
    std::unique_ptr<WritableFile> newWritableFile(const std::string& path, unsigned mode) override {
        return openWritable(path, O_TRUNC, mode);
    }
    std::unique_ptr<WritableFile> newAppendableFile(const std::string& path, unsigned mode) override {
        return openWritable(path, O_APPEND, mode);
    }
    std::unique_ptr<WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                              const std::string& suffix, std::string& path) override {
        // An empty dir gives a name relative to the working folder, and a "/" is added only when
        // dir does not end in one: "/tmp" and "/tmp/" lead to the same name.
        std::string name = dir;
        if (!name.empty() && name.back() != '/') name += '/';
        name += prefix + "XXXXXX" + suffix;
        // mkstemps replaces the six X in place, so name holds the real path afterwards. The suffix
        // length tells it where they stand, counted from the end.
        const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));  // mode 0600
        if (fd < 0) return nullptr;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        path = name;
        return std::make_unique<PosixWritableFile>(fd);
    }
    std::unique_ptr<SequentialFile> newSequentialFile(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<PosixSequentialFile>(fd);
    }
    FILE* openStream(const std::string& path, const char* mode) override { return std::fopen(path.c_str(), mode); }
    FILE* openStreamNoFollow(const std::string& path, const char* mode) override {
        if (!mode || !*mode) {
            errno = EINVAL;
            return nullptr;
        }
        // The plus sign may stand before or after the "b", as in "r+b" and "rb+", so the whole
        // mode string is searched.
        const bool update = std::strchr(mode, '+') != nullptr;
        int flags = O_NOFOLLOW | O_CLOEXEC;
        // Creating, emptying and appending must be asked for here, because fdopen only wraps an
        // open descriptor and neither creates nor truncates. For example, "w+" becomes reading and
        // writing with O_CREAT and O_TRUNC.
        switch (mode[0]) {
            case 'r': flags |= update ? O_RDWR : O_RDONLY; break;
            case 'w': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
            case 'a': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
            default: errno = EINVAL; return nullptr;
        }
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) return nullptr;
        FILE* file = ::fdopen(fd, mode);
        if (!file) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
        return file;
    }
    std::unique_ptr<Folder> openFolder(const std::string& path) override {
        // A trailing "/" would make even O_NOFOLLOW follow a link in the last place.
        std::string own = path;
        while (own.size() > 1 && own.back() == '/') own.pop_back();
        // O_NOFOLLOW guards only the last part of the path; links in earlier parts are still
        // followed. The trimming above turns "a//" into "a" but leaves "/" alone.
        const int fd = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // With O_DIRECTORY a link is reported as not a folder; the caller is told what it is.
            struct stat st;
            // lstat looks at the path itself, so a link becomes ELOOP while a plain file keeps
            // ENOTDIR.
            if (errno == ENOTDIR && ::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
            return nullptr;
        }
        return std::make_unique<PosixFolder>(fd);
    }
    bool renameFile(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0;
    }
    bool removeFile(const std::string& path) override { return ::unlink(path.c_str()) == 0; }
    bool linkFile(const std::string& from, const std::string& to) override {
        return ::link(from.c_str(), to.c_str()) == 0;
    }
    bool syncDir(const std::string& dir) override {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    }
    bool createDir(const std::string& path) override { return ::mkdir(path.c_str(), 0755) == 0; }
    bool removeDir(const std::string& path) override { return ::rmdir(path.c_str()) == 0; }
    std::unique_ptr<FileLock> lockFile(const std::string& path) override {
        // flock belongs to the open file, so a second open in this process conflicts as another process would,
        // and it does not mix with the record locks that other code may hold on the same file.
        return lockOpened(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    std::unique_ptr<FileLock> lockFolder(const std::string& path) override {
        // Read access is enough for flock, and a folder cannot be opened for writing.
        return lockOpened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    bool setPermissions(const std::string& path, unsigned mode) override {
        return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
    }
    bool exists(const std::string& path) override {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    bool isSymbolicLink(const std::string& path) override {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    bool isFile(const std::string& path) override {
        struct stat st;
        return statPath(path, st) && S_ISREG(st.st_mode);
    }
    bool isDirectory(const std::string& path) override {
        struct stat st;
        return statPath(path, st) && S_ISDIR(st.st_mode);
    }
    bool getChildren(const std::string& dir, std::vector<std::string>& names) override {
        names.clear();
        DIR* d = ::opendir(dir.c_str());
        if (!d) return false;
        // readdir yields entries in no promised order, hence the sort below. The name is copied
        // into the list at once because the next readdir may reuse the entry's storage.
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        return true;
    }
    bool getFileSize(const std::string& path, uint64_t& size) override {
        struct stat st;
        if (!statPath(path, st)) return false;
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    bool getFileId(const std::string& path, FileId& id) override {
        struct stat st;
        if (!statPath(path, st)) return false;
        // Inode numbers are unique only within one device, so both are needed to tell files apart.
        // Two hard links to one file give equal ids.
        id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        return true;
    }
    bool getModificationTime(const std::string& path, int64_t& seconds) override {
        struct stat st;
        if (!statPath(path, st)) return false;
        seconds = static_cast<int64_t>(st.st_mtime);
        return true;
    }
    bool getOwnerAndMode(const std::string& path, uint32_t& owner, unsigned& mode) override {
        struct stat st;
        if (!statPath(path, st)) return false;
        owner = st.st_uid;
        // The mask removes the file type and keeps the permission, set-id and sticky bits: 0100644
        // becomes 0644.
        mode = st.st_mode & 07777;
        return true;
    }
    bool realPath(const std::string& path, std::string& resolved) override {
        // realpath reads a C string and would resolve only the part before a zero byte, so such a
        // path is refused. An empty path gets the same ENOENT that the system would give.
        if (path.empty() || path.find('\0') != std::string::npos) {
            errno = path.empty() ? ENOENT : EINVAL;
            return false;
        }
        // With a null buffer realpath allocates the result with malloc, so it must be released
        // with free, not delete.
        const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real) return false;
        resolved = real.get();
        return true;
    }
    bool getWorkingFolder(std::string& folder) override {
        std::string buffer(256, '\0');
        // ERANGE means the buffer is too small, so it doubles from 256 to 512, 1024 and so on;
        // other errors end the call. The final resize cuts the unused zero bytes, which would
        // otherwise count as part of the string.
        while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
            if (errno != ERANGE) return false;
            buffer.resize(buffer.size() * 2);
        }
        buffer.resize(std::strlen(buffer.c_str()));
        folder = std::move(buffer);
        return true;
    }

private:
    // Takes over fd, a failed open (negative) included, so callers can pass the result of open
    // directly. LOCK_NB makes a held lock fail at once with EWOULDBLOCK, and errno is kept across
    // the close so the caller can tell that case from others.
    static std::unique_ptr<FileLock> lockOpened(int fd) {
        if (fd < 0) return nullptr;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return nullptr;
        }
        return std::make_unique<PosixFileLock>(fd);
    }
    // Shared by the truncating and appending variants, which differ only in flag. The mode applies
    // only when the file is created; an existing file keeps its own.
    static std::unique_ptr<WritableFile> openWritable(const std::string& path, int flag, unsigned mode) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flag, static_cast<mode_t>(mode));
        if (fd < 0) return nullptr;
        return std::make_unique<PosixWritableFile>(fd);
    }
};

// The part after the last "/": "a/b" gives "b", a path without "/" is returned whole, and "a/"
// gives an empty string, which isEntryName then refuses.
std::string leafName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Counterpart of leafName: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".", so the result can
// be opened as a folder even when the path names none.
std::string parentFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

FILE* openRegularFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    // AT_FDCWD makes a relative path start at the working folder; an absolute path is taken as it
    // is.
    return openRegularAt(AT_FDCWD, path.c_str());
}

bool readAtMost(FILE* file, size_t maxBytes, std::string& out) {
    out.clear();
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        // out never exceeds maxBytes, so the subtraction cannot wrap. With a limit of 100000, a
        // first block of 65536 leaves 34464; a following block of 34465 bytes fails, while exactly
        // 34464 is accepted.
        if (n > maxBytes - out.size()) {
            out.clear();
            errno = EFBIG;
            return false;
        }
        out.append(buffer, n);
    }
    // fread returns 0 both at the end and on an error, so ferror decides. After a read error out
    // keeps the bytes read so far, unlike the too-large case, which empties it.
    return !std::ferror(file);
}

namespace {

// The folder of an EnvWrapper: names are checked in the folder that was opened, writing steps go by path through
// the wrapper.
class WrappedFolder : public Folder {
public:
    WrappedFolder(Env* env, std::string path, std::unique_ptr<Folder> opened)
        : env_(env), path_(std::move(path)), opened_(std::move(opened)) {}

    FILE* openFile(const std::string& name) override { return opened_->openFile(name); }
    std::unique_ptr<WritableFile> newTempFile(const std::string& prefix, const std::string& suffix, unsigned mode,
                                              std::string& name) override {
        if (!isEntryName(prefix + "X" + suffix)) {
            errno = EINVAL;
            return nullptr;
        }
        std::string path;
        // This virtual call reaches the subclass's override, if it has one. The file comes with
        // mode 0600 and gets its requested mode by path in a second step, which a subclass can
        // also see or fail.
        auto file = env_->newTempFile(path_, prefix, suffix, path);
        if (!file) return nullptr;
        if (!env_->setPermissions(path, mode)) {
            const int error = errno;
            // The file is closed before it is removed, and errno is held across both so that the
            // caller learns why setting the mode failed.
            file.reset();
            env_->removeFile(path);
            errno = error;
            return nullptr;
        }
        // The environment reports a full path, but Folder callers work with entry names, so only
        // the last part is handed back.
        name = leafName(path);
        return file;
    }
    bool renameFile(const std::string& from, const std::string& to) override {
        if (!isEntryName(from) || !isEntryName(to)) {
            errno = EINVAL;
            return false;
        }
        return env_->renameFile(entryPath(from), entryPath(to));
    }
    bool removeFile(const std::string& name) override {
        if (!isEntryName(name)) {
            errno = EINVAL;
            return false;
        }
        return env_->removeFile(entryPath(name));
    }
    bool holdsFolder(const std::string& name) override { return opened_->holdsFolder(name); }
    bool sync() override { return env_->syncDir(path_); }

private:
    std::string entryPath(const std::string& name) const {
        // Avoids a double slash: the folder "/" with name "a" gives "/a", and "/x" gives "/x/a".
        return path_.ends_with('/') ? path_ + name : path_ + "/" + name;
    }

    // Not owned: the wrapper must outlive the folders opened through it.
    Env* env_;
    std::string path_;
    std::unique_ptr<Folder> opened_;
};

}  // namespace

std::unique_ptr<Folder> EnvWrapper::openFolder(const std::string& path) {
    std::unique_ptr<Folder> opened = target_->openFolder(path);
    if (!opened) return nullptr;
    // Passing this rather than target_ is what sends the folder's writing steps through the
    // subclass. Handing back opened itself would bypass its overrides.
    return std::make_unique<WrappedFolder>(this, path, std::move(opened));
}

Env* Env::Default() {
    // Built on first use, which C++ makes safe when several threads arrive together. Callers
    // borrow the pointer and must not delete it.
    static PosixEnv env;
    return &env;
}

bool readFileToString(Env* env, const std::string& path, std::string& out) {
    out.clear();
    auto file = env->newSequentialFile(path);
    if (!file) return false;
    std::string chunk;
    for (;;) {
        // Reads blocks of 65536 bytes until an empty one marks the end. On a read error out keeps
        // what was gathered, so its content counts only when the result is true.
        if (!file->read(1 << 16, chunk)) return false;
        if (chunk.empty()) return true;
        out += chunk;
    }
}

bool readFileToString(Folder& folder, const std::string& name, std::string& out) {
    out.clear();
    FILE* file = folder.openFile(name);
    if (!file) return false;
    // The largest size_t as limit means no limit in practice, so only opening or a read error can
    // fail here.
    const bool ok = readAtMost(file, std::numeric_limits<size_t>::max(), out);
    std::fclose(file);
    return ok;
}

bool writeStringToFile(Env* env, std::string_view data, const std::string& path, unsigned mode) {
    auto file = env->newWritableFile(path, mode);
    if (!file) return false;
    const bool ok = file->append(data);
    // close comes first in the expression so that it runs even after a failed append; with the
    // operands swapped, the short circuit would skip it.
    return file->close() && ok;
}

bool writeFileAtomically(Env* env, std::string_view data, const std::string& path, unsigned mode, bool* opened,
                         bool syncFolder) {
    if (opened) *opened = false;
    // For "/a/b.txt" the name is "b.txt", the folder "/a" and the temporary file
    // ".b.txt.XXXXXX.tmp" with the X filled in. A path ending in "/" has an empty name and is
    // refused.
    const std::string name = leafName(path);
    if (!isEntryName(name)) {
        errno = EINVAL;
        return false;
    }
    // Every step below goes through the folder opened here, so that the folder's path being swapped for a link
    // meanwhile cannot send the file elsewhere.
    const std::unique_ptr<Folder> folder = env->openFolder(parentFolder(path));
    if (!folder) return false;
    // Checked before the temporary file is made, so a folder at the target leaves opened false and
    // no data is written in vain.
    if (folder->holdsFolder(name)) {
        errno = EISDIR;
        return false;
    }
    std::string temp;
    auto file = folder->newTempFile("." + name + ".", ".tmp", mode, temp);
    if (!file) return false;
    if (opened) *opened = true;
    // The data must be on storage before the rename; otherwise a power loss could leave the new
    // name pointing at incomplete content. A failed append skips the sync.
    bool ok = file->append(data) && file->sync();
    // Closing happens whatever came before, and its failure also prevents the rename, so path is
    // replaced only after append, sync and close have all succeeded.
    ok = file->close() && ok;
    ok = ok && folder->renameFile(temp, name);
    if (!ok) {
        const int error = errno;
        folder->removeFile(temp);
        errno = error;
        return false;
    }
    // The rename is already done here, so false now means only that its durability is not
    // confirmed; the temporary name no longer exists and needs no removal.
    return !syncFolder || folder->sync();
}

bool copyFile(Env* env, const std::string& from, const std::string& to) {
    // The source is opened first, so a missing one fails before to is created or emptied.
    auto in = env->newSequentialFile(from);
    if (!in) return false;
    auto out = env->newWritableFile(to);
    if (!out) return false;
    std::string chunk;
    bool ok = true;
    for (;;) {
        if (!in->read(1 << 16, chunk)) {
            ok = false;
            break;
        }
        if (chunk.empty()) break;
        if (!out->append(chunk)) {
            ok = false;
            break;
        }
    }
    // Sync runs only after a complete copy, while close runs in either case. A false result leaves
    // to in place with whatever was written.
    ok = ok && out->sync();
    return out->close() && ok;
}

}  // namespace qmdisk
