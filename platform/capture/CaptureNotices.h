// Change notices of folders: which entries of a watched folder were created, removed, renamed or written since
// the last look. Only a hint that lets the application keep what it read; the files themselves are still read
// through the Env.
#pragma once

#include <string>
#include <vector>

namespace zcapture {

class FolderNotices {
public:
    FolderNotices();
    ~FolderNotices();
    FolderNotices(const FolderNotices&) = delete;
    FolderNotices& operator=(const FolderNotices&) = delete;

    // Starts watching the entries of folder; a handle, or -1 when the folder cannot be watched (then nothing read
    // from it may be kept).
    int watch(const std::string& folder);
    // Stops a watch; its last notices may still come.
    void unwatch(int handle);

    struct Notice {
        int handle = -1;  // -1: notices were lost, nothing kept can be trusted
        std::string name;  // the entry; empty when the folder itself is gone, moved or no longer watched
    };
    // The notices that came since the last call, in order.
    std::vector<Notice> take();

private:
    int fd_ = -1;
};

}  // namespace zcapture
