// A SQLite VFS over the one that was the default when it was made: every call goes to that VFS, and a subclass
// may step in before a file's writes, truncations and syncs. It is registered while it lives, as the default when
// asked (the VFS it covers becomes the default again at its end). Connections opened through it must be closed
// before it goes.
#pragma once

#include <sqlite3.h>

#include <string>

class SqliteVfsShim {
public:
    // Throws std::runtime_error when there is no default VFS of version 3 or the name cannot be registered.
    SqliteVfsShim(std::string name, bool makeDefault);
    virtual ~SqliteVfsShim();
    SqliteVfsShim(const SqliteVfsShim&) = delete;
    SqliteVfsShim& operator=(const SqliteVfsShim&) = delete;

    // The name to open a connection with (sqlite3_open_v2).
    const char* name() const { return name_.c_str(); }

protected:
    // Called before each write, truncation or sync of a file opened with openFlags (SQLITE_OPEN_MAIN_DB, ...), on
    // the connection's thread. SQLITE_OK lets the call through; any other code fails it with that code.
    virtual int beforeWrite(int openFlags);
    virtual int beforeTruncate(int openFlags);
    virtual int beforeSync(int openFlags);

private:
    struct File;
    static SqliteVfsShim* ownerOf(sqlite3_vfs* vfs);
    static sqlite3_vfs* realOf(sqlite3_vfs* vfs);
    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags);

    std::string name_;
    bool isDefault_;
    sqlite3_vfs vfs_{};
    sqlite3_vfs* real_ = nullptr;
};
