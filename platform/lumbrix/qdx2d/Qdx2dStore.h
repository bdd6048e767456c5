// Stores each received document as a document folder in the output folder. A folder is built under
// "<output>/.incoming" and renamed into place when complete, so the output folder only ever shows whole folders.
// Files are mode 0600, the document folders and ".incoming" 0700.
#pragma once

#include <atomic>
#include <string>

#include "Env.h"
#include "LumbrixServer.h"
#include "Workers.h"

namespace qdx2d {

// The work folder's name below the output folder.
inline constexpr const char* kWorkFolder = ".incoming";

class Store {
public:
    Store(std::string outputFolder, qmdisk::Env* env = qmdisk::Env::Default());
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Creates the output and work folders; false when they cannot be made.
    bool prepare();
    // Where the server should spool page content (inside the output folder, so pages are moved, not copied).
    std::string spoolFolder() const;
    // Writes document as a new folder with all the folder can hold of it (LumbrixLocalDocument::saveComplete);
    // 0, or LUMBRIX_E_FILE with message. folder receives its path. Threads may store side by side.
    int32_t store(const LumbrixReceivedDocument& document, std::string& message, std::string& folder);

private:
    // A new empty folder under the work folder; its name in name.
    bool makeWorkFolder(std::string& name);
    // Stores side by side share this many threads for the syncs that run beside their own; a store that finds
    // them all busy makes its syncs itself.
    static constexpr size_t kHelpers = 8;

    std::string output_;
    qmdisk::Env* env_;
    std::atomic<uint64_t> counter_{0};
    qmbase::Workers helpers_{kHelpers};
};

// The page file name a received page gets: "page-NNNN" plus its original extension when that is a short plain
// one (letters and digits), else ".bin".
std::string pageFileName(size_t index, const std::string& origName);

}  // namespace qdx2d
