// A SQLite VFS over the default one that fails a chosen write or sync of a database or its journal, as a full disk
// or a failing device does. While it lives it is the default VFS, so every connection opened meanwhile goes through
// it (the repository's own VFS covers it); connections must be closed before it goes.
#pragma once

#include <sqlite3.h>

#include <atomic>

#include "SqliteVfsShim.h"

namespace zeltrova_test {

class FailingSqliteVfs : public SqliteVfsShim {
public:
    FailingSqliteVfs() : SqliteVfsShim("zeltrova-failing", true) {}

    // The n-th write (1 = the next one) to a database or journal file fails once with code (SQLITE_FULL,
    // SQLITE_IOERR_WRITE); 0 disarms. Counting starts at the call.
    void failWriteAt(int n, int code);
    // The n-th sync of a database or journal file fails once with SQLITE_IOERR_FSYNC; 0 disarms.
    void failSyncAt(int n);
    // How many armed failures have fired.
    int injected() const { return injected_; }

private:
    int beforeWrite(int openFlags) override;
    int beforeSync(int openFlags) override;
    bool shouldFail(int openFlags, std::atomic<int>& fail, std::atomic<int>& count);

    std::atomic<int> writeFail_{0}, writeCount_{0}, writeCode_{SQLITE_FULL};
    std::atomic<int> syncFail_{0}, syncCount_{0};
    std::atomic<int> injected_{0};
};

}  // namespace zeltrova_test
