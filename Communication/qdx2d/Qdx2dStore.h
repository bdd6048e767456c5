// Stores each received document as a document folder in the output folder. A folder is built under
// "<output>/.incoming" and renamed into place when complete, so the output folder only ever shows whole folders.
// Files are mode 0600, the document folders and ".incoming" 0700.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "Env.h"
#include "LumbrixServer.h"
#include "Workers.h"

namespace qdx2d {

// The work folder's name below the output folder.
inline constexpr const char* kWorkFolder = ".incoming";

class Store {
public:
    // log, when given, hears of a work folder made again.
    Store(std::string outputFolder, qmdisk::Env* env,
          std::function<void(const std::string& line)> log = nullptr);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Creates the output and work folders and empties the work folder; false when they cannot be made, with the
    // reason in reason when given.
    bool prepare(std::string* reason = nullptr);
    // Makes the output and work folders again, as prepare does, when an operator's clean-up removed them while the
    // server runs; false with the reason. Safe to call from several threads.
    bool restoreWorkFolder(std::string& reason);
    // Where the server should spool page content (inside the output folder, so pages are moved, not copied).
    std::string spoolFolder() const;
    // Writes document as a new folder with all the folder can hold of it (LumbrixLocalDocument::saveComplete);
    // 0, or LUMBRIX_E_FILE with message, which names the step that failed and the system's reason. folder
    // receives its path. Threads may store side by side.
    int32_t store(const LumbrixReceivedDocument& document, std::string& message, std::string& folder);

private:
    // A new empty folder under the work folder (made again first when it has gone); its name in name. False with
    // the reason.
    bool makeWorkFolder(std::string& name, std::string& reason);
    // Stores side by side share this many threads for the syncs that run beside their own; a store that finds
    // them all busy makes its syncs itself.
    static constexpr size_t kHelpers = 8;

    std::string output_;
    qmdisk::Env* env_;
    std::function<void(const std::string& line)> log_;
    std::mutex restoreMutex_;  // one restore at a time
    std::atomic<uint64_t> counter_{0};
    qmbase::Workers helpers_{kHelpers};
};

// The page file name a received page gets: "page-NNNN" plus its original extension when that is a short plain
// one (letters and digits), else ".bin".
std::string pageFileName(size_t index, const std::string& origName);

}  // namespace qdx2d
