// An Env that keeps track of what a sync made durable below one folder, so that the power can go at a chosen call:
// everything that no later sync made durable is then taken back (a file's bytes count as of its last sync, a
// folder's names, of files created, renamed, linked or removed in it, as of the folder's last sync, whatever name the
// folder itself has: a renamed folder keeps the names it made durable) and the process ends at once, as it would
// without power. Its syncs only record: the disk is not made to wait. Changing calls from several threads run one at
// a time, so that the power never goes while another thread is halfway through one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Env.h"

namespace zeltrova_test {

class PowerLossEnv : public qmdisk::EnvWrapper {
public:
    // Everything below root (which must exist) counts as durable as it is now, except the paths in untracked
    // (files that other code writes, such as a database with its own syncs), which a power loss leaves as they are.
    PowerLossEnv(const std::string& root, std::set<std::string> untracked,
                 qmdisk::Env* target = qmdisk::Env::Default());
    ~PowerLossEnv() override;

    // The exit code of a process whose power went.
    static constexpr int kPowerLost = 87;

    // Counts from zero again; the power goes before the n-th changing call (0: never). Changing calls: creating,
    // writing, syncing or closing a file, renaming, linking or removing one, syncing, creating or removing a folder.
    void cutAt(int n);
    int steps() const;

    std::unique_ptr<qmdisk::WritableFile> newWritableFile(const std::string& path, unsigned mode) override;
    std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& path, unsigned mode) override;
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) override;
    bool renameFile(const std::string& from, const std::string& to) override;
    bool removeFile(const std::string& path) override;
    bool linkFile(const std::string& from, const std::string& to) override;
    bool syncDir(const std::string& dir) override;
    bool createDir(const std::string& path) override;
    bool removeDir(const std::string& path) override;

private:
    class File;
    struct Entry {
        bool folder = false;
        uint64_t node = 0;  // a file's or a folder's identity here (inode numbers are reused, these are not)
    };
    using Folder = std::map<std::string, Entry>;

    // Counts a changing call; the power goes here when it is the chosen one.
    void step();
    // Rewrites the folder to what is durable.
    void losePower();
    bool tracked(const std::string& path) const;
    bool holdsUntracked(const std::string& dir) const;
    // The node of the file now at path, made when the file is new to us.
    uint64_t nodeOf(const std::string& path, bool fresh);
    Folder listFolder(const std::string& dir);
    void recordTree(const std::string& dir);
    void rebuild(const std::string& dir, uint64_t node, std::map<uint64_t, std::string>& written);
    std::unique_ptr<qmdisk::WritableFile> track(std::unique_ptr<qmdisk::WritableFile> file, const std::string& path,
                                                bool fresh, std::string initial);

    std::string root_;
    std::set<std::string> untracked_;
    std::recursive_mutex changing_;  // held through each changing call
    mutable std::mutex mutex_;
    int steps_ = 0;
    int cutAt_ = 0;
    uint64_t nextNode_ = 1;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> nodes_;  // (device, inode) -> node, for files alive now
    std::map<uint64_t, std::string> durable_;                  // node -> bytes made durable
    std::map<uint64_t, Folder> folders_;                       // folder's node -> names made durable
    uint64_t rootNode_ = 0;
};

}  // namespace zeltrova_test
