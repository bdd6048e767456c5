// An Env that ends the process before a chosen file step, as a kill would: no destructor, no clean-up.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Env.h"

namespace crashcheck {

// The exit code of a process that KillingEnv ended.
constexpr int kKilled = 86;

// Counts every file step (creating, writing, syncing or closing a file; renaming, linking or removing one; syncing,
// creating or removing a folder; taking a file lock; changing permissions) and ends the process before the armed one.
// A kill leaves what the process wrote, synced or not, so its syncs do not make the disk wait.
class KillingEnv : public qmdisk::EnvWrapper {
public:
    KillingEnv() : EnvWrapper(qmdisk::Env::Default()) {}

    // Counts from zero again; the process ends before step killAt (0: never).
    void arm(int killAt) {
        steps_ = 0;
        killAt_ = killAt;
    }
    int steps() const { return steps_; }

    std::unique_ptr<qmdisk::WritableFile> newWritableFile(const std::string& p, unsigned m) override;
    std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& p, unsigned m) override;
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& d, const std::string& pre,
                                                      const std::string& suf, std::string& path) override;
    bool renameFile(const std::string& f, const std::string& t) override;
    bool removeFile(const std::string& p) override;
    bool linkFile(const std::string& f, const std::string& t) override;
    bool syncDir(const std::string& d) override;
    bool createDir(const std::string& p) override;
    bool removeDir(const std::string& p) override;
    std::unique_ptr<qmdisk::FileLock> lockFile(const std::string& p) override;
    std::unique_ptr<qmdisk::FileLock> lockFolder(const std::string& p) override;
    bool setPermissions(const std::string& p, unsigned m) override;

    // One step: the process ends here when it is the armed one.
    void step();

private:
    class File;
    std::unique_ptr<qmdisk::WritableFile> wrap(std::unique_ptr<qmdisk::WritableFile> file);

    std::atomic<int> steps_{0};
    std::atomic<int> killAt_{0};
};

}  // namespace crashcheck
