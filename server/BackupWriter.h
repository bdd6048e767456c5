// Finishes document backups on threads of their own, so that the Processor's thread goes on with the capture
// application while the disk makes a backup durable. Pure file work through an Env; no automation object is used.
// With fewer threads than it asks for it works on with those it has; with none, submit makes the backup whole on
// the calling thread before it returns.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Env.h"
#include "Workers.h"

namespace ZeltrovaServer {

class BackupWriter {
public:
    // A backup folder whose page files are saved: what is left to make it whole.
    struct Job {
        std::string folder;                  // the hidden folder being built
        std::vector<std::string> pageFiles;  // names of the saved page files in folder
        std::string documentXml;             // the bytes of folder/document.xml
    };

    // The outcome of one job, once done.
    class Ticket {
    public:
        // Waits until the job has run; true when the folder is whole on disk, else false with the reason in error.
        bool wait(std::string& error);

    private:
        friend class BackupWriter;
        std::mutex mutex_;
        std::condition_variable done_;
        bool finished_ = false;
        bool whole_ = false;
        std::string error_;
    };

    // The backups of consecutive documents become durable side by side, so that their syncs share the disk's
    // flushes: the one the Processor waits for and those of the documents after it.
    static constexpr int kThreads = 3;

    explicit BackupWriter(qmdisk::Env* env) : env_(env) {}
    // Runs the jobs still queued, then ends the threads.
    ~BackupWriter() = default;
    BackupWriter(const BackupWriter&) = delete;
    BackupWriter& operator=(const BackupWriter&) = delete;

    // Queues a job. It makes the page files private and durable, then writes and syncs document.xml (mode 0600),
    // then syncs the folder and the folder that holds it: once the ticket reports it whole, the folder survives a
    // crash or a power loss under its name with every file it lists. Jobs start in the order queued; those that
    // queued up while every thread was busy share the sync of the folder that holds them.
    std::shared_ptr<Ticket> submit(Job job);

private:
    struct Queued {
        Job job;
        std::shared_ptr<Ticket> ticket;
    };

    // Takes every job queued and makes them whole together, until none is left.
    void run();
    // The job's file work up to the sync of its folder; false with the reason in error.
    bool finish(const Job& job, std::string& error);

    qmdisk::Env* env_;
    std::mutex mutex_;  // guards queue_
    std::deque<Queued> queue_;
    qmbase::Workers workers_{kThreads};  // last, so that it goes first, once the jobs still queued have run
};

}  // namespace ZeltrovaServer
