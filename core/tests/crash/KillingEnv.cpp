/*
 * Counts file operations and ends the process just before the armed one reaches the wrapped Env.
 * Files opened for writing come back inside File, so their appends, syncs and closes advance the
 * same counter as the renames, links and folder operations made on the Env itself. The two syncs
 * are counted but not carried out.
 */
#include "KillingEnv.h"

#include <cstdlib>

namespace crashcheck {

class KillingEnv::File : public qmdisk::WritableFile {
public:
    File(std::unique_ptr<qmdisk::WritableFile> file, KillingEnv* env) : file_(std::move(file)), env_(env) {}
    bool append(std::string_view data) override {
        env_->step();
        return file_->append(data);
    }
    bool sync() override {
        env_->step();
        return true;
    }
    // Passed on without a step, so calls of it do not shift the numbers of the steps after them.
    void startSync() override { file_->startSync(); }
    bool close() override {
        env_->step();
        return file_->close();
    }

private:
    std::unique_ptr<qmdisk::WritableFile> file_;
    // Not owned: the KillingEnv must outlive the files it hands out.
    KillingEnv* env_;
};

void KillingEnv::step() {
    // Counts before comparing: after arm(3) two steps are carried out and the third call exits.
    // With 0 nothing matches, as the first count is already 1.
    if (++steps_ == killAt_) std::_Exit(kKilled);
}

std::unique_ptr<qmdisk::WritableFile> KillingEnv::wrap(std::unique_ptr<qmdisk::WritableFile> file) {
    // A failed open stays null for the caller to see; its step has been counted all the same.
    if (!file) return nullptr;
    return std::make_unique<File>(std::move(file), this);
}

std::unique_ptr<qmdisk::WritableFile> KillingEnv::newWritableFile(const std::string& p, unsigned m) {
    step();
    return wrap(target()->newWritableFile(p, m));
}

std::unique_ptr<qmdisk::WritableFile> KillingEnv::newAppendableFile(const std::string& p, unsigned m) {
    step();
    return wrap(target()->newAppendableFile(p, m));
}

std::unique_ptr<qmdisk::WritableFile> KillingEnv::newTempFile(const std::string& d, const std::string& pre,
                                                              const std::string& suf, std::string& path) {
    step();
    return wrap(target()->newTempFile(d, pre, suf, path));
}

bool KillingEnv::renameFile(const std::string& f, const std::string& t) {
    step();
    return target()->renameFile(f, t);
}

bool KillingEnv::removeFile(const std::string& p) {
    step();
    return target()->removeFile(p);
}

bool KillingEnv::linkFile(const std::string& f, const std::string& t) {
    step();
    return target()->linkFile(f, t);
}

bool KillingEnv::syncDir(const std::string& d) {
    step();
    // Answers without syncing, but still false for a folder that does not exist.
    return target()->isDirectory(d);
}

bool KillingEnv::createDir(const std::string& p) {
    step();
    return target()->createDir(p);
}

bool KillingEnv::removeDir(const std::string& p) {
    step();
    return target()->removeDir(p);
}

std::unique_ptr<qmdisk::FileLock> KillingEnv::lockFile(const std::string& p) {
    step();
    return target()->lockFile(p);
}

std::unique_ptr<qmdisk::FileLock> KillingEnv::lockFolder(const std::string& p) {
    step();
    return target()->lockFolder(p);
}

bool KillingEnv::setPermissions(const std::string& p, unsigned m) {
    step();
    return target()->setPermissions(p, m);
}

}  // namespace crashcheck
