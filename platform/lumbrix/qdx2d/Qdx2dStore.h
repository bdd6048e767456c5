// Stores each received document as a document folder in the output folder. A folder is built under
// "<output>/.incoming" and renamed into place when complete, so the output folder only ever shows whole folders.
// Files are mode 0600, the document folders and ".incoming" 0700.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Env.h"
#include "LumbrixServer.h"
#include "SideThread.h"

namespace qdx2d {

// The work folder's name below the output folder.
inline constexpr const char* kWorkFolder = ".incoming";

class Store {
public:
    // log, when given, hears of a work folder made again.
    Store(std::string outputFolder, qmdisk::Env* env = qmdisk::Env::Default(),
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
    // receives its path.
    int32_t store(const LumbrixReceivedDocument& document, std::string& message, std::string& folder);

private:
    // A new empty folder under the work folder (made again first when it has gone); its name in name. False with
    // the reason.
    bool makeWorkFolder(std::string& name, std::string& reason);
    // A kept thread for a store under way (connections store side by side), and its return once that store is done.
    std::unique_ptr<qmbase::SideThread> takeHelper();
    void giveBack(std::unique_ptr<qmbase::SideThread> helper);

    std::string output_;
    qmdisk::Env* env_;
    std::function<void(const std::string& line)> log_;
    std::mutex restoreMutex_;  // one restore at a time
    std::atomic<uint64_t> counter_{0};
    std::mutex helpersMutex_;
    std::vector<std::unique_ptr<qmbase::SideThread>> helpers_;  // idle; as many as stores ran at once
};

// The page file name a received page gets: "page-NNNN" plus its original extension when that is a short plain
// one (letters and digits), else ".bin".
std::string pageFileName(size_t index, const std::string& origName);

}  // namespace qdx2d
