/*
 * Counts the writes and syncs that reach a database or its journal and, when an armed count is
 * reached, answers that one call with a SQLite error code.
 */
#include "FailingSqliteVfs.h"

namespace zeltrova_test {

void FailingSqliteVfs::failWriteAt(int n, int code) {
    writeCode_ = code;
    writeCount_ = 0;
    // Set last, because this value arms the failure and the code and count must be ready by then.
    writeFail_ = n;
}

void FailingSqliteVfs::failSyncAt(int n) {
    syncCount_ = 0;
    syncFail_ = n;
}

int FailingSqliteVfs::beforeWrite(int openFlags) {
    return shouldFail(openFlags, writeFail_, writeCount_) ? writeCode_.load() : SQLITE_OK;
}

int FailingSqliteVfs::beforeSync(int openFlags) {
    return shouldFail(openFlags, syncFail_, syncCount_) ? SQLITE_IOERR_FSYNC : SQLITE_OK;
}

// Only a database's or a journal's writes and syncs count.
bool FailingSqliteVfs::shouldFail(int openFlags, std::atomic<int>& fail, std::atomic<int>& count) {
    if ((openFlags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL)) == 0) return false;
    if (fail <= 0 || ++count != fail) return false;
    // Disarms after one hit: with 3 armed, calls 1 and 2 pass, the third fails and the fourth
    // passes.
    fail = 0;
    ++injected_;
    return true;
}

}  // namespace zeltrova_test
