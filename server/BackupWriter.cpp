#include "BackupWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ZeltrovaServer {

namespace {

std::string parentOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// What failed with the reason the file layer gave (errno of the step that just failed).
std::string failedStep(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool BackupWriter::Ticket::wait(std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_; });
    error = error_;
    return whole_;
}

std::shared_ptr<BackupWriter::Ticket> BackupWriter::submit(Job job) {
    auto ticket = std::make_shared<Ticket>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Queued{std::move(job), ticket});
    }
    workers_.post([this] { run(); });
    return ticket;
}

void BackupWriter::run() {
    for (;;) {
        std::deque<Queued> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Each submit hands the threads a run; a run finds nothing once an earlier one took the jobs.
            if (queue_.empty()) return;
            batch.swap(queue_);
        }
        struct Outcome {
            bool whole = false;
            std::string error;
        };
        std::vector<Outcome> outcomes(batch.size());
        std::vector<std::string> holders;
        for (size_t i = 0; i < batch.size(); ++i) {
            outcomes[i].whole = finish(batch[i].job, outcomes[i].error);
            const std::string holder = parentOf(batch[i].job.folder);
            if (outcomes[i].whole && std::find(holders.begin(), holders.end(), holder) == holders.end()) {
                holders.push_back(holder);
            }
        }
        // The folders' own names last: one sync of the folder that holds them for all that are whole.
        for (const std::string& holder : holders) {
            if (env_->syncDir(holder)) continue;
            const std::string error = failedStep("Cannot sync " + holder);
            for (size_t i = 0; i < batch.size(); ++i) {
                if (outcomes[i].whole && parentOf(batch[i].job.folder) == holder) {
                    outcomes[i] = Outcome{false, error};
                }
            }
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            Ticket& ticket = *batch[i].ticket;
            {
                std::lock_guard<std::mutex> lock(ticket.mutex_);
                ticket.finished_ = true;
                ticket.whole_ = outcomes[i].whole;
                ticket.error_ = std::move(outcomes[i].error);
            }
            ticket.done_.notify_all();
        }
    }
}

bool BackupWriter::finish(const Job& job, std::string& error) {
    std::string prefix = job.folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    // The application saved the pages; whether it synced them is its own affair. Their bytes must be durable
    // before document.xml can be, since a folder whose document.xml lists its files counts as whole. Writeback
    // of every page starts before the first sync waits.
    std::vector<std::unique_ptr<qmdisk::WritableFile>> pages;
    for (const std::string& name : job.pageFiles) {
        const std::string path = prefix + name;
        // The permission change also makes sure the file is there: the append mode below would create it.
        std::unique_ptr<qmdisk::WritableFile> page;
        if (!env_->setPermissions(path, 0600) || !(page = env_->newAppendableFile(path, 0600))) {
            error = failedStep("Cannot open the page file " + path);
            return false;
        }
        page->startSync();
        pages.push_back(std::move(page));
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        if (!pages[i]->sync() || !pages[i]->close()) {
            error = failedStep("Cannot sync the page file " + prefix + job.pageFiles[i]);
            return false;
        }
    }
    const std::string xmlPath = prefix + "document.xml";
    std::unique_ptr<qmdisk::WritableFile> xml = env_->newWritableFile(xmlPath, 0600);
    if (!xml || !xml->append(job.documentXml) || !xml->sync() || !xml->close()) {
        error = failedStep("Cannot write " + xmlPath);
        return false;
    }
    if (!env_->syncDir(job.folder)) {
        error = failedStep("Cannot sync " + job.folder);
        return false;
    }
    return true;
}

}  // namespace ZeltrovaServer
