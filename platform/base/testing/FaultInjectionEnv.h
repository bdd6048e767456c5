// An Env that fails chosen operations: the N-th append, sync, close, rename, link, removal, folder sync, folder
// creation or read from now on, every removal of one file (as one that may not be removed), or every change while
// the disk is full or read-only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Env.h"

namespace zeltrova_test {

class FaultInjectionEnv : public qmdisk::EnvWrapper {
public:
    explicit FaultInjectionEnv(qmdisk::Env* target = qmdisk::Env::Default()) : EnvWrapper(target) {}

    // Makes the n-th call (1 = the next one) of that kind fail once; 0 disarms it. Counting starts at the call.
    void failAppendAt(int n) { arm(appendFail_, appendCount_, n); }
    void failSyncAt(int n) { arm(syncFail_, syncCount_, n); }
    void failCloseAt(int n) { arm(closeFail_, closeCount_, n); }
    void failRenameAt(int n) { arm(renameFail_, renameCount_, n); }
    void failLinkAt(int n) { arm(linkFail_, linkCount_, n); }
    void failRemoveAt(int n) { arm(removeFail_, removeCount_, n); }
    void failSyncDirAt(int n) { arm(syncDirFail_, syncDirCount_, n); }
    void failCreateDirAt(int n) { arm(createDirFail_, createDirCount_, n); }
    // Fails the n-th read of an open file (EIO).
    void failReadAt(int n) { arm(readFail_, readCount_, n); }
    // Fails the n-th file creation (writable, appendable or temporary file, or a stream opened to write or append).
    void failCreateAt(int n) { arm(createFail_, createCount_, n); }
    // Fails every removal of path (EACCES), each counted as injected, until called with an empty path.
    void refuseRemoving(const std::string& path) {
        std::lock_guard<std::mutex> lock(refusedMutex_);
        refused_ = path;
    }
    // From now on, until called with 0, the disk is full (ENOSPC: creating, writing, linking files and creating
    // folders fail; removals, renames and modes still work) or read-only (EROFS: every change fails, syncs
    // excepted), for the folder below and every path in it (every path when empty). Each failure counts as injected.
    void failChanges(int error, const std::string& below = "") {
        std::lock_guard<std::mutex> lock(refusedMutex_);
        changeError_ = error;
        changesBelow_ = below;
    }
    // How many injected failures have fired.
    int injected() const { return injected_; }

    std::unique_ptr<qmdisk::WritableFile> newWritableFile(const std::string& path, unsigned mode) override;
    std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& path, unsigned mode) override;
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) override;
    std::unique_ptr<qmdisk::SequentialFile> newSequentialFile(const std::string& path) override;
    FILE* openStream(const std::string& path, const char* mode) override;
    FILE* openStreamNoFollow(const std::string& path, const char* mode) override;
    bool renameFile(const std::string& from, const std::string& to) override;
    bool linkFile(const std::string& from, const std::string& to) override;
    bool removeFile(const std::string& path) override;
    bool syncDir(const std::string& dir) override;
    bool createDir(const std::string& path) override;
    bool removeDir(const std::string& path) override;
    bool setPermissions(const std::string& path, unsigned mode) override;

private:
    class File;
    class ReadFile;

    // True, with errno set (and counted), when the disk is full or read-only at path and that refuses this change;
    // worksWhenFull for a change that takes no space (a removal, a rename, a mode).
    bool changeRefused(const std::string& path, bool worksWhenFull = false);
    // True when this call of the kind is the one armed to fail (and counts it).
    bool shouldFail(std::atomic<int>& fail, std::atomic<int>& count);
    static void arm(std::atomic<int>& fail, std::atomic<int>& count, int n) {
        count = 0;
        fail = n;
    }
    // True when a stream opened in mode creates or empties its file and the disk refuses it or it is the creation
    // armed to fail.
    bool failsStreamCreation(const std::string& path, const char* mode);
    std::unique_ptr<qmdisk::WritableFile> wrap(std::unique_ptr<qmdisk::WritableFile> file, const std::string& path);

    std::atomic<int> appendFail_{0}, appendCount_{0};
    std::atomic<int> syncFail_{0}, syncCount_{0};
    std::atomic<int> closeFail_{0}, closeCount_{0};
    std::atomic<int> renameFail_{0}, renameCount_{0};
    std::atomic<int> createFail_{0}, createCount_{0};
    std::atomic<int> linkFail_{0}, linkCount_{0};
    std::atomic<int> removeFail_{0}, removeCount_{0};
    std::atomic<int> syncDirFail_{0}, syncDirCount_{0};
    std::atomic<int> createDirFail_{0}, createDirCount_{0};
    std::atomic<int> readFail_{0}, readCount_{0};
    std::atomic<int> injected_{0};
    std::mutex refusedMutex_;  // guards refused_, changeError_ and changesBelow_
    std::string refused_;
    int changeError_ = 0;
    std::string changesBelow_;
};

}  // namespace zeltrova_test
