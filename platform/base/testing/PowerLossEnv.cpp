/*
 * Simulates a power cut at a chosen step of a program's file changes. Each change made through
 * this Env counts as one step before it is carried out on the target. Alongside, the Env records
 * what would survive: the bytes of a file as of its last sync, and the names in a folder as of its
 * last syncDir. When the chosen step comes, the tracked tree is deleted, rebuilt from those
 * records, and the process exits. Changes are serialized by changing_, which is taken before
 * mutex_, the lock on the records.
 */
#include "PowerLossEnv.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zeltrova_test {

// A file written through the Env: its bytes as written so far, made durable by sync.
class PowerLossEnv::File : public qmdisk::WritableFile {
public:
    File(std::unique_ptr<qmdisk::WritableFile> file, PowerLossEnv* env, uint64_t node, std::string content)
        : file_(std::move(file)), env_(env), node_(node), content_(std::move(content)) {}

    bool append(std::string_view data) override {
        std::lock_guard<std::recursive_mutex> changing(env_->changing_);
        env_->step();
        if (!file_->append(data)) return false;
        // Added only after the real write succeeded. It becomes durable when sync() copies the
        // whole content, not just the part appended since the last one.
        content_.append(data);
        return true;
    }
    // What a sync makes durable is recorded here; the disk itself need not wait for it.
    bool sync() override {
        std::lock_guard<std::recursive_mutex> changing(env_->changing_);
        env_->step();
        if (node_ != 0) {
            std::lock_guard<std::mutex> lock(env_->mutex_);
            env_->durable_[node_] = content_;
        }
        return true;
    }
    void startSync() override { file_->startSync(); }
    bool close() override {
        std::lock_guard<std::recursive_mutex> changing(env_->changing_);
        env_->step();
        return file_->close();
    }

private:
    std::unique_ptr<qmdisk::WritableFile> file_;
    PowerLossEnv* env_;
    uint64_t node_;  // 0: not below the tracked folder
    std::string content_;
};

PowerLossEnv::PowerLossEnv(const std::string& root, std::set<std::string> untracked, qmdisk::Env* target)
    : EnvWrapper(target), root_(root), untracked_(std::move(untracked)) {
    // Whatever exists at the start counts as durable, both names and bytes, so the root folder
    // should be in place before this runs.
    std::lock_guard<std::mutex> lock(mutex_);
    rootNode_ = nodeOf(root_, false);
    recordTree(root_);
}

PowerLossEnv::~PowerLossEnv() = default;

void PowerLossEnv::cutAt(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_ = 0;
    cutAt_ = n;
}

int PowerLossEnv::steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
}

void PowerLossEnv::step() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Steps count from 1 and are taken before the operation: with cutAt(3), two changes are done
    // and the third never happens. With 0 no step matches, so a whole run can be counted with
    // steps().
    if (++steps_ != cutAt_) return;
    try {
        losePower();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::_Exit(1);
    }
    // Ends the process without running destructors or flushing streams, so nothing more is
    // written, as after a real cut. Exit code 1 above tells a failed rebuild from the simulated
    // loss.
    std::_Exit(kPowerLost);
}

bool PowerLossEnv::tracked(const std::string& path) const {
    // The slash keeps "/rx" out when the root is "/r". Untracked paths match exactly; what lies
    // below an untracked folder is left alone because the tree walks never enter it.
    return (path == root_ || path.compare(0, root_.size() + 1, root_ + "/") == 0) && !untracked_.count(path);
}

bool PowerLossEnv::holdsUntracked(const std::string& dir) const {
    for (const std::string& path : untracked_) {
        if (path.compare(0, dir.size() + 1, dir + "/") == 0) return true;
    }
    return false;
}

// Maps device and inode to a number of its own, as the system may reuse an inode once its file is
// gone. With fresh, a new number is given even for a known inode, so a new file does not inherit
// the bytes recorded for a removed one. Returns 0 when the path has no file id.
uint64_t PowerLossEnv::nodeOf(const std::string& path, bool fresh) {
    qmdisk::FileId id;
    if (!target()->getFileId(path, id)) return 0;
    const std::pair<uint64_t, uint64_t> key(id.device, id.inode);
    const auto found = nodes_.find(key);
    if (!fresh && found != nodes_.end()) return found->second;
    return nodes_[key] = nextNode_++;
}

PowerLossEnv::Folder PowerLossEnv::listFolder(const std::string& dir) {
    Folder folder;
    std::vector<std::string> names;
    target()->getChildren(dir, names);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        if (!tracked(path)) continue;
        Entry entry;
        // A symbolic link to a folder is not treated as a folder, so the walk cannot leave the
        // tree or run in circles.
        entry.folder = target()->isDirectory(path) && !target()->isSymbolicLink(path);
        entry.node = nodeOf(path, false);
        folder[name] = entry;
    }
    return folder;
}

void PowerLossEnv::recordTree(const std::string& dir) {
    Folder& folder = folders_[nodeOf(dir, false)] = listFolder(dir);
    for (const auto& [name, entry] : folder) {
        const std::string path = dir + "/" + name;
        if (entry.folder) {
            // Descends into each folder; a file with several names is read once, since they share
            // a node.
            recordTree(path);
        } else if (!durable_.count(entry.node)) {
            qmdisk::readFileToString(target(), path, durable_[entry.node]);
        }
    }
}

std::unique_ptr<qmdisk::WritableFile> PowerLossEnv::track(std::unique_ptr<qmdisk::WritableFile> file,
                                                          const std::string& path, bool fresh, std::string initial) {
    if (!file) return nullptr;
    uint64_t node = 0;
    if (tracked(path)) {
        // The file has to exist by now, or it would have no id to look up.
        std::lock_guard<std::mutex> lock(mutex_);
        node = nodeOf(path, fresh);
    }
    return std::make_unique<File>(std::move(file), this, node, std::move(initial));
}

std::unique_ptr<qmdisk::WritableFile> PowerLossEnv::newWritableFile(const std::string& path, unsigned mode) {
    std::lock_guard<std::recursive_mutex> changing(changing_);
    step();
    // Asked before the open creates the file. An existing file keeps its node and its durable
    // bytes: rewritten without a sync, it comes back with the old content.
    const bool fresh = !target()->exists(path);
    return track(target()->newWritableFile(path, mode), path, fresh, std::string());
}

std::unique_ptr<qmdisk::WritableFile> PowerLossEnv::newAppendableFile(const std::string& path, unsigned mode) {
    std::lock_guard<std::recursive_mutex> changing(changing_);
    step();
    const bool fresh = !target()->exists(path);
    std::string initial;
    // The content already there is the start of what a later sync records; without it only the
    // appended part would survive.
    if (!fresh) qmdisk::readFileToString(target(), path, initial);
    return track(target()->newAppendableFile(path, mode), path, fresh, std::move(initial));
}

std::unique_ptr<qmdisk::WritableFile> PowerLossEnv::newTempFile(const std::string& dir, const std::string& prefix,
                                                                const std::string& suffix, std::string& path) {
    std::lock_guard<std::recursive_mutex> changing(changing_);
    step();
    std::unique_ptr<qmdisk::WritableFile> file = target()->newTempFile(dir, prefix, suffix, path);
    return track(std::move(file), path, true, std::string());
}

// The records do not change here. If a synced temporary file replaces a name and the power goes
// before syncDir, that name comes back with its old bytes.
bool PowerLossEnv::renameFile(const std::string& from, const std::string& to) {
    std::lock_guard<std::recursive_mutex> changing(changing_);
    step();
    // A folder's durable names are kept by its node, so they go with it whatever it is called.
    return target()->renameFile(from, to);
}

// The durable name and bytes stay recorded, so the file returns after a cut unless its folder was
// synced since.
bool PowerLossEnv::removeFile(const std::string& path) {
    std::lock_guard<std::recursive_mutex> changing(changing_);
    step();
    return target()->removeFile(path);
}

bool PowerLossEnv::linkFile(const std::string& from, const std::string& to) {
    std::lock_guard<std::recursive_mutex> changing(changing_);
    step();
    return target()->linkFile(from, to);
}

bool PowerLossEnv::syncDir(const std::string& dir) {
    std::lock_guard<std::recursive_mutex> changing(changing_);
    step();
    if (!target()->isDirectory(dir)) return false;
    if (tracked(dir)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Records the names directly in this folder, replacing the earlier list; the contents of
        // its subfolders need a sync of their own. A file synced here by name but never itself
        // comes back empty.
        folders_[nodeOf(dir, false)] = listFolder(dir);
    }
    return true;
}

bool PowerLossEnv::createDir(const std::string& path) {
    std::lock_guard<std::recursive_mutex> changing(changing_);
    step();
    if (!target()->createDir(path)) return false;
    if (tracked(path)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A new number, so that a reused inode does not bring back the names of a removed folder.
        nodeOf(path, true);
    }
    return true;
}

bool PowerLossEnv::removeDir(const std::string& path) {
    std::lock_guard<std::recursive_mutex> changing(changing_);
    step();
    return target()->removeDir(path);
}

void PowerLossEnv::losePower() {
    // Everything tracked goes; then what is durable comes back, files of one node as links of one file.
    std::vector<std::string> pending{root_};
    std::vector<std::string> folders;
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        target()->getChildren(dir, names);
        for (const std::string& name : names) {
            const std::string path = dir + "/" + name;
            if (!tracked(path)) continue;
            if (target()->isDirectory(path) && !target()->isSymbolicLink(path)) {
                pending.push_back(path);
                // A folder is listed before the folders inside it, so going through the list
                // backwards removes the innermost first. The root is not listed and stays. These
                // calls go to the target directly and count no steps.
                folders.push_back(path);
            } else if (!target()->removeFile(path)) {
                throw std::runtime_error("cannot remove " + path);
            }
        }
    }
    // A folder that holds untracked files stays (it held them before the power went, too).
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (!holdsUntracked(*it) && !target()->removeDir(*it)) throw std::runtime_error("cannot remove " + *it);
    }
    std::map<uint64_t, std::string> written;
    // Maps each node to the first path written for it, shared by the whole rebuild so that links
    // across folders are found.
    rebuild(root_, rootNode_, written);
}

void PowerLossEnv::rebuild(const std::string& dir, uint64_t node, std::map<uint64_t, std::string>& written) {
    const auto folder = folders_.find(node);
    if (folder == folders_.end()) return;  // never synced since it was made: empty
    for (const auto& [name, entry] : folder->second) {
        const std::string path = dir + "/" + name;
        if (entry.folder) {
            // Creation may fail because the folder was kept for its untracked files; that is fine
            // as long as it is a folder.
            if (!target()->createDir(path) && !target()->isDirectory(path)) {
                throw std::runtime_error("cannot create " + path);
            }
            rebuild(path, entry.node, written);
            continue;
        }
        const auto first = written.find(entry.node);
        if (first != written.end()) {
            if (!target()->linkFile(first->second, path)) throw std::runtime_error("cannot link " + path);
            continue;
        }
        const auto bytes = durable_.find(entry.node);
        // No recorded bytes means that the name was synced but the file was not, so it is made
        // empty.
        if (!qmdisk::writeStringToFile(target(), bytes == durable_.end() ? std::string() : bytes->second, path)) {
            throw std::runtime_error("cannot write " + path);
        }
        written[entry.node] = path;
    }
}

}  // namespace zeltrova_test
