#include "BackupWriter.h"

#include <utility>

#include "ZeltrovaException.h"

namespace ZeltrovaServer {

using qmbase::failedStep;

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
        Queued next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Each submit hands the threads a run; a run finds nothing once an earlier one took the jobs.
            if (queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        std::string error;
        const bool whole = finish(next.job, error);
        Ticket& ticket = *next.ticket;
        {
            std::lock_guard<std::mutex> lock(ticket.mutex_);
            ticket.finished_ = true;
            ticket.whole_ = whole;
            ticket.error_ = std::move(error);
        }
        ticket.done_.notify_all();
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
            error = failedStep("Cannot open the page file", path);
            return false;
        }
        page->startSync();
        pages.push_back(std::move(page));
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        if (!pages[i]->sync() || !pages[i]->close()) {
            error = failedStep("Cannot sync the page file", prefix + job.pageFiles[i]);
            return false;
        }
    }
    const std::string xmlPath = prefix + "document.xml";
    std::unique_ptr<qmdisk::WritableFile> xml = env_->newWritableFile(xmlPath, 0600);
    if (!xml || !xml->append(job.documentXml) || !xml->sync() || !xml->close()) {
        error = failedStep("Cannot write", xmlPath);
        return false;
    }
    if (!env_->syncDir(job.folder)) {
        error = failedStep("Cannot sync", job.folder);
        return false;
    }
    return true;
}

}  // namespace ZeltrovaServer
