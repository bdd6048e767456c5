/*
 * Puts a VFS in front of SQLite's default one and lets a subclass stop a write, truncation or sync
 * before it reaches the file. Control enters through open, which builds a File in memory that
 * SQLite allocated, has the covered VFS open its own file right behind it, and installs kMethods.
 * From then on SQLite calls kMethods, whose functions reach the covered file through File::real
 * and the hooks through File::owner. The owner is a plain pointer, so the shim must outlive the
 * files opened through it.
 */
#include "SqliteVfsShim.h"

#include <stdexcept>
#include <utility>

// Our part of an open file; the covered VFS's file follows it in the same allocation.
struct SqliteVfsShim::File {
    // Must stay the first member: SQLite knows the file only as a sqlite3_file pointer, and of()
    // casts that pointer straight back to File.
    sqlite3_file base;
    SqliteVfsShim* owner;
    // The flags SQLite passed to open, kept because later calls no longer carry them and the hooks
    // need them to tell a main database from a journal.
    int flags;
    // Points just behind this struct, into the same allocation, so it is never freed on its own.
    sqlite3_file* real;

    static File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
    static sqlite3_file* real_(sqlite3_file* file) { return of(file)->real; }

    // Closes the covered file only; File holds nothing that needs releasing, and its memory
    // belongs to SQLite.
    static int close(sqlite3_file* f) { return real_(f)->pMethods->xClose(real_(f)); }
    static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
        return real_(f)->pMethods->xRead(real_(f), p, n, off);
    }
    // The hook runs first. Any code but SQLITE_OK is returned as the result of the write, and the
    // covered file is not touched; truncate and sync work the same way.
    static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
        const int rc = of(f)->owner->beforeWrite(of(f)->flags);
        return rc != SQLITE_OK ? rc : real_(f)->pMethods->xWrite(real_(f), p, n, off);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) {
        const int rc = of(f)->owner->beforeTruncate(of(f)->flags);
        return rc != SQLITE_OK ? rc : real_(f)->pMethods->xTruncate(real_(f), size);
    }
    static int sync(sqlite3_file* f, int syncFlags) {
        const int rc = of(f)->owner->beforeSync(of(f)->flags);
        return rc != SQLITE_OK ? rc : real_(f)->pMethods->xSync(real_(f), syncFlags);
    }
    static int fileSize(sqlite3_file* f, sqlite3_int64* size) { return real_(f)->pMethods->xFileSize(real_(f), size); }
    static int lock(sqlite3_file* f, int level) { return real_(f)->pMethods->xLock(real_(f), level); }
    static int unlock(sqlite3_file* f, int level) { return real_(f)->pMethods->xUnlock(real_(f), level); }
    static int checkReservedLock(sqlite3_file* f, int* out) {
        return real_(f)->pMethods->xCheckReservedLock(real_(f), out);
    }
    static int fileControl(sqlite3_file* f, int op, void* arg) {
        return real_(f)->pMethods->xFileControl(real_(f), op, arg);
    }
    static int sectorSize(sqlite3_file* f) { return real_(f)->pMethods->xSectorSize(real_(f)); }
    static int deviceCharacteristics(sqlite3_file* f) { return real_(f)->pMethods->xDeviceCharacteristics(real_(f)); }
    // The shared memory calls have no hook, so changes to a WAL index pass without beforeWrite
    // being asked.
    static int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real_(f)->pMethods->xShmMap(real_(f), page, size, extend, out);
    }
    static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
        return real_(f)->pMethods->xShmLock(real_(f), offset, n, flags);
    }
    static void shmBarrier(sqlite3_file* f) { real_(f)->pMethods->xShmBarrier(real_(f)); }
    static int shmUnmap(sqlite3_file* f, int deleteFlag) { return real_(f)->pMethods->xShmUnmap(real_(f), deleteFlag); }
    static int fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
        return real_(f)->pMethods->xFetch(real_(f), off, n, out);
    }
    static int unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
        return real_(f)->pMethods->xUnfetch(real_(f), off, p);
    }

    // One table serves the files of every shim, since what differs between files is read from the
    // File itself.
    static const sqlite3_io_methods kMethods;
};

// Version 3 methods that forward to the covered VFS's file (its version is 3 on Linux).
const sqlite3_io_methods SqliteVfsShim::File::kMethods = {
    3,
    SqliteVfsShim::File::close,
    SqliteVfsShim::File::read,
    SqliteVfsShim::File::write,
    SqliteVfsShim::File::truncate,
    SqliteVfsShim::File::sync,
    SqliteVfsShim::File::fileSize,
    SqliteVfsShim::File::lock,
    SqliteVfsShim::File::unlock,
    SqliteVfsShim::File::checkReservedLock,
    SqliteVfsShim::File::fileControl,
    SqliteVfsShim::File::sectorSize,
    SqliteVfsShim::File::deviceCharacteristics,
    SqliteVfsShim::File::shmMap,
    SqliteVfsShim::File::shmLock,
    SqliteVfsShim::File::shmBarrier,
    SqliteVfsShim::File::shmUnmap,
    SqliteVfsShim::File::fetch,
    SqliteVfsShim::File::unfetch,
};

// pAppData is set to the shim in the constructor, which is how the static callbacks find their
// object without a global.
SqliteVfsShim* SqliteVfsShim::ownerOf(sqlite3_vfs* vfs) { return static_cast<SqliteVfsShim*>(vfs->pAppData); }
sqlite3_vfs* SqliteVfsShim::realOf(sqlite3_vfs* vfs) { return ownerOf(vfs)->real_; }

SqliteVfsShim::SqliteVfsShim(std::string name, bool makeDefault) : name_(std::move(name)), isDefault_(makeDefault) {
    // Looked up before this VFS is registered: once it is the default, the same call would return
    // it, and every call would forward to itself.
    real_ = sqlite3_vfs_find(nullptr);
    // Version 3 is required because the system call entries below are forwarded without checking
    // that the covered VFS has them.
    if (!real_ || real_->iVersion < 3) throw std::runtime_error("no default SQLite VFS of version 3");
    // Everything but opening is the covered VFS's own, called with that VFS.
    vfs_.iVersion = 3;
    // SQLite allocates this many bytes per open file, so it must cover both parts. With a File of
    // 32 bytes and a covered file of 120, it is 152, and the covered file starts at byte 32.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    // SQLite keeps this pointer, so name_ must not change while the VFS is registered.
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    // Each entry passes realOf(v) and not v, because the covered VFS expects its own structure,
    // with its own pAppData.
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int syncDir) {
        return realOf(v)->xDelete(realOf(v), name, syncDir);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
        return realOf(v)->xAccess(realOf(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
        return realOf(v)->xFullPathname(realOf(v), name, n, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return realOf(v)->xDlOpen(realOf(v), name); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { realOf(v)->xDlError(realOf(v), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* name) {
        return realOf(v)->xDlSym(realOf(v), handle, name);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) { realOf(v)->xDlClose(realOf(v), handle); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return realOf(v)->xRandomness(realOf(v), n, out); };
    vfs_.xSleep = [](sqlite3_vfs* v, int micros) { return realOf(v)->xSleep(realOf(v), micros); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return realOf(v)->xCurrentTime(realOf(v), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return realOf(v)->xGetLastError(realOf(v), n, out); };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
        return realOf(v)->xCurrentTimeInt64(realOf(v), out);
    };
    vfs_.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
        return realOf(v)->xSetSystemCall(realOf(v), name, call);
    };
    vfs_.xGetSystemCall = [](sqlite3_vfs* v, const char* name) { return realOf(v)->xGetSystemCall(realOf(v), name); };
    vfs_.xNextSystemCall = [](sqlite3_vfs* v, const char* name) { return realOf(v)->xNextSystemCall(realOf(v), name); };
    // When this throws, the destructor does not run, and there is nothing to unregister.
    if (sqlite3_vfs_register(&vfs_, makeDefault ? 1 : 0) != SQLITE_OK) {
        throw std::runtime_error("cannot register the SQLite VFS " + name_);
    }
}

SqliteVfsShim::~SqliteVfsShim() {
    sqlite3_vfs_unregister(&vfs_);
    // Registering a VFS that is already known only makes it the default again. Without this SQLite
    // would choose the next default itself.
    if (isDefault_) sqlite3_vfs_register(real_, 1);
}

int SqliteVfsShim::beforeWrite(int) { return SQLITE_OK; }
int SqliteVfsShim::beforeTruncate(int) { return SQLITE_OK; }
int SqliteVfsShim::beforeSync(int) { return SQLITE_OK; }

int SqliteVfsShim::open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* real = realOf(vfs);
    File* own = File::of(file);
    own->owner = ownerOf(vfs);
    own->flags = flags;
    own->real = reinterpret_cast<sqlite3_file*>(own + 1);
    // Cleared first because the covered xOpen may fail without setting it, and the test below must
    // then find null, not leftover memory.
    own->real->pMethods = nullptr;
    const int rc = real->xOpen(real, name, own->real, flags, outFlags);
    // SQLite closes a file whose methods are set, even after a failed open.
    own->base.pMethods = own->real->pMethods ? &File::kMethods : nullptr;
    return rc;
}
