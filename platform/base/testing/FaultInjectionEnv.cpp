/*
 * Wraps another Env and makes chosen operations fail with a set errno, passing the rest on to the
 * target. An operation that changes the disk first asks whether the full or read-only state
 * refuses it, then whether it is the call armed to fail, and only then reaches the target. Files
 * opened here are wrapped as well, so that their appends, syncs, closes and reads draw on counters
 * kept in the Env and shared by all its files.
 */
#include "FaultInjectionEnv.h"

#include <cerrno>

namespace zeltrova_test {

// Keeps its path because the disk state is checked at each append, so a file opened earlier is
// refused too once failChanges() covers it. It points back to the Env, which must outlive it.
class FaultInjectionEnv::File : public qmdisk::WritableFile {
public:
    File(std::unique_ptr<qmdisk::WritableFile> file, FaultInjectionEnv* env, std::string path)
        : file_(std::move(file)), env_(env), path_(std::move(path)) {}

    bool append(std::string_view data) override {
        if (env_->changeRefused(path_)) return false;
        // A refused append returned above without being counted, so it does not use up the armed
        // number. Of 10 bytes, 5 are written here; of 1 byte, none. errno is set last, as the real
        // append may change it.
        if (env_->shouldFail(env_->appendFail_, env_->appendCount_)) {
            // A disk that fills up midway: part of the data lands, then the write fails.
            file_->append(data.substr(0, data.size() / 2));
            errno = ENOSPC;
            return false;
        }
        return file_->append(data);
    }
    bool sync() override {
        if (env_->shouldFail(env_->syncFail_, env_->syncCount_)) {
            errno = EIO;
            return false;
        }
        return file_->sync();
    }
    void startSync() override { file_->startSync(); }
    bool close() override {
        // The real file is closed even when a failure is injected, so nothing stays open. Only the
        // first close of a file counts towards the armed number.
        const bool ok = file_->close();
        if (closed_) return ok;
        closed_ = true;
        if (env_->shouldFail(env_->closeFail_, env_->closeCount_)) {
            errno = EIO;
            return false;
        }
        return ok;
    }

private:
    std::unique_ptr<qmdisk::WritableFile> file_;
    FaultInjectionEnv* env_;
    const std::string path_;
    bool closed_ = false;
};

class FaultInjectionEnv::ReadFile : public qmdisk::SequentialFile {
public:
    ReadFile(std::unique_ptr<qmdisk::SequentialFile> file, FaultInjectionEnv* env)
        : file_(std::move(file)), env_(env) {}

    bool read(size_t n, std::string& out) override {
        if (env_->shouldFail(env_->readFail_, env_->readCount_)) {
            // Leaves no bytes of an earlier read that a caller could take for new data. The
            // underlying file is not read, so its position does not move.
            out.clear();
            errno = EIO;
            return false;
        }
        return file_->read(n, out);
    }

private:
    std::unique_ptr<qmdisk::SequentialFile> file_;
    FaultInjectionEnv* env_;
};

bool FaultInjectionEnv::changeRefused(const std::string& path, bool worksWhenFull) {
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(refusedMutex_);
        // The added slash keeps the match to whole names: with "/a" below, "/a/b" matches and
        // "/ab" does not.
        if (changesBelow_.empty() || path == changesBelow_ || path.starts_with(changesBelow_ + "/")) {
            error = changeError_;
        }
    }
    if (error == 0 || (error == ENOSPC && worksWhenFull)) return false;
    ++injected_;
    errno = error;
    return true;
}

// After failAppendAt(3), the first two calls raise the count to 1 and 2 and pass; the third
// matches, disarms the counter and fails. Nothing is counted while disarmed. The atomic increment
// lets just one of several threads hit the number.
bool FaultInjectionEnv::shouldFail(std::atomic<int>& fail, std::atomic<int>& count) {
    const int armed = fail.load();
    if (armed <= 0) return false;
    if (++count != armed) return false;
    fail = 0;
    ++injected_;
    return true;
}

std::unique_ptr<qmdisk::WritableFile> FaultInjectionEnv::wrap(std::unique_ptr<qmdisk::WritableFile> file,
                                                               const std::string& path) {
    if (!file) return nullptr;
    return std::make_unique<File>(std::move(file), this, path);
}

std::unique_ptr<qmdisk::WritableFile> FaultInjectionEnv::newWritableFile(const std::string& path, unsigned mode) {
    if (changeRefused(path)) return nullptr;
    if (shouldFail(createFail_, createCount_)) {
        errno = ENOSPC;
        return nullptr;
    }
    return wrap(target()->newWritableFile(path, mode), path);
}

std::unique_ptr<qmdisk::WritableFile> FaultInjectionEnv::newAppendableFile(const std::string& path, unsigned mode) {
    if (changeRefused(path)) return nullptr;
    if (shouldFail(createFail_, createCount_)) {
        errno = ENOSPC;
        return nullptr;
    }
    return wrap(target()->newAppendableFile(path, mode), path);
}

std::unique_ptr<qmdisk::WritableFile> FaultInjectionEnv::newTempFile(const std::string& dir, const std::string& prefix,
                                                                     const std::string& suffix, std::string& path) {
    // The final name is not known yet, so the folder with the prefix stands in for it when
    // matching against changesBelow_.
    if (changeRefused(dir + "/" + prefix)) return nullptr;
    if (shouldFail(createFail_, createCount_)) {
        errno = ENOSPC;
        return nullptr;
    }
    auto file = target()->newTempFile(dir, prefix, suffix, path);
    return wrap(std::move(file), path);
}

bool FaultInjectionEnv::renameFile(const std::string& from, const std::string& to) {
    // Both ends are checked, as a rename changes the folder of each. The second check is skipped
    // when the first refuses, so one rename counts as one injected failure.
    if (changeRefused(from, true) || changeRefused(to, true)) return false;
    if (shouldFail(renameFail_, renameCount_)) {
        errno = EIO;
        return false;
    }
    return target()->renameFile(from, to);
}

// Opening to read is neither refused nor counted; failures come from the reads of the returned
// file.
std::unique_ptr<qmdisk::SequentialFile> FaultInjectionEnv::newSequentialFile(const std::string& path) {
    std::unique_ptr<qmdisk::SequentialFile> file = target()->newSequentialFile(path);
    if (!file) return nullptr;
    return std::make_unique<ReadFile>(std::move(file), this);
}

bool FaultInjectionEnv::failsStreamCreation(const std::string& path, const char* mode) {
    // The first letter decides, so "r" and "r+" go straight to the target. Writes to an opened
    // stream do not pass through File and are not counted as appends.
    if (!mode || (mode[0] != 'w' && mode[0] != 'a')) return false;
    if (changeRefused(path)) return true;
    if (!shouldFail(createFail_, createCount_)) return false;
    errno = ENOSPC;
    return true;
}

FILE* FaultInjectionEnv::openStream(const std::string& path, const char* mode) {
    return failsStreamCreation(path, mode) ? nullptr : target()->openStream(path, mode);
}

FILE* FaultInjectionEnv::openStreamNoFollow(const std::string& path, const char* mode) {
    return failsStreamCreation(path, mode) ? nullptr : target()->openStreamNoFollow(path, mode);
}

bool FaultInjectionEnv::linkFile(const std::string& from, const std::string& to) {
    // Only the new name is checked, because the link is made there.
    if (changeRefused(to)) return false;
    if (shouldFail(linkFail_, linkCount_)) {
        errno = ENOSPC;
        return false;
    }
    return target()->linkFile(from, to);
}

bool FaultInjectionEnv::removeFile(const std::string& path) {
    if (changeRefused(path, true)) return false;
    {
        // Comes before the armed counter, so a removal refused for its path does not use up the
        // number given to failRemoveAt().
        std::lock_guard<std::mutex> lock(refusedMutex_);
        if (!refused_.empty() && path == refused_) {
            ++injected_;
            errno = EACCES;
            return false;
        }
    }
    if (shouldFail(removeFail_, removeCount_)) {
        errno = EIO;
        return false;
    }
    return target()->removeFile(path);
}

// Not subject to failChanges(): only an armed failure stops a folder sync.
bool FaultInjectionEnv::syncDir(const std::string& dir) {
    if (shouldFail(syncDirFail_, syncDirCount_)) {
        errno = EIO;
        return false;
    }
    return target()->syncDir(dir);
}

bool FaultInjectionEnv::createDir(const std::string& path) {
    if (changeRefused(path)) return false;
    if (shouldFail(createDirFail_, createDirCount_)) {
        errno = ENOSPC;
        return false;
    }
    return target()->createDir(path);
}

bool FaultInjectionEnv::removeDir(const std::string& path) {
    if (changeRefused(path, true)) return false;
    return target()->removeDir(path);
}

bool FaultInjectionEnv::setPermissions(const std::string& path, unsigned mode) {
    if (changeRefused(path, true)) return false;
    return target()->setPermissions(path, mode);
}

}  // namespace zeltrova_test
