// A writable file that passes every call on to another and runs a hook first at each sync, so that a test can
// delay, hold or watch syncs through an Env wrapper.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "Env.h"

namespace zeltrova_test {

class SyncHookFile : public qmdisk::WritableFile {
public:
    SyncHookFile(std::unique_ptr<qmdisk::WritableFile> file, std::function<void()> beforeSync)
        : file_(std::move(file)), beforeSync_(std::move(beforeSync)) {}
    // file wrapped with beforeSync; null when file is.
    static std::unique_ptr<qmdisk::WritableFile> wrap(std::unique_ptr<qmdisk::WritableFile> file,
                                                      std::function<void()> beforeSync) {
        if (!file) return nullptr;
        return std::make_unique<SyncHookFile>(std::move(file), std::move(beforeSync));
    }
    bool append(std::string_view data) override { return file_->append(data); }
    bool sync() override {
        beforeSync_();
        return file_->sync();
    }
    void startSync() override { file_->startSync(); }
    bool close() override { return file_->close(); }

private:
    std::unique_ptr<qmdisk::WritableFile> file_;
    std::function<void()> beforeSync_;
};

}  // namespace zeltrova_test
