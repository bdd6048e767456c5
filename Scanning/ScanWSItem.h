// One export request of a job folder to one scan web service: reads the identification job, checks its
// documents against the service's attribute rules, groups them into virtual batches, packs them into one zip
// and uploads it (whole, or in blocks with retries), then tells the caller's callback how it ended.
// The job and batch steps are in ScanWSItem.cpp, the upload in ScanWSUpload.cpp; the HTTP exchange itself is a
// ScanWSConnection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "DistrIdentJob.h"
#include "DovrastSend.h"
#include "DovrastVirtualBatch.h"
#include "ScanWSItemHost.h"
#include "ScanWSService.h"
#include "ZeltrovaException.h"
#include "zmozScan.h"

class ScanWSConnection;

class ScanWSItem : public DovrastVirtualBatchPackProgress, public DovrastSendProgressI {
public:
    // Batches in the order of their addresses, owned.
    using BatchSet = std::set<std::unique_ptr<DovrastVirtualBatch>>;

    // host outlives the item; service and callback are held by counted references.
    ScanWSItem(ScanWSItemHost* host, const Zeltrova::u8string& jobPath, ScanWSService* service,
               zmozIScanExportCallback* callback, qmdisk::Env* env);
    // A copy starts without an HTTP connection.
    ScanWSItem(const ScanWSItem& other);
    ScanWSItem& operator=(const ScanWSItem&) = delete;
    virtual ~ScanWSItem();

    // One file was packed: packing moves the item from 3 to 10 of its 100 steps.
    void filePacked(const Zeltrova::u8string& path) override;
    // Tells the callback that the export failed (or, after a cancel, that it was cancelled), with the user text
    // and the formatted record; drops the callback.
    virtual void reportFailure(const Zeltrova::u8string& userText, const ZeltrovaException& ex);
    // Builds the batches of the job's documents and uploads them.
    virtual bool send(DistrIdentJob* job, ZeltrovaException& ex);
    // The whole export; the callback learns its end.
    virtual void run();
    // Before the run: tells a callback that has not yet learnt the end that the export was cancelled. During the
    // run (from any thread): ends the request in flight and every later one; the run then reports the cancel.
    virtual void cancel();
    // Forwards progress to the host; the item's own progress never goes back.
    bool sendProgress(uint32_t value, uint32_t total) override;

    // The pause before each retry of a block (2 seconds).
    void setRetryPause(std::chrono::milliseconds pause) { retryPause = pause; }
    // The longest wait for the service in one request, sending or receiving (120 seconds).
    void setTimeLimit(std::chrono::seconds limit) { timeLimit = limit; }
    // The longest time from the end of a request's sending to the end of its answer (0, the default: ten times
    // the time limit).
    void setAnswerDeadline(std::chrono::seconds deadline) { answerDeadline = deadline; }

protected:
    // Reads, checks and sends the job. On failure: the text for the user, with the reason in ex. The job it
    // loads is released when it returns.
    std::optional<Zeltrova::u8string> exportJob(ZeltrovaException& ex);
    bool buildBatches(const DistrIdentJob::DocumentList& documents, BatchSet& batches, ZeltrovaException& ex);
    bool uploadBatches(const Zeltrova::u8string& jobFolder, BatchSet& batches, ZeltrovaException& ex);
    // Asks the service for a main attribute value per batch and adds one to each; false with the reason in ex.
    bool requestMainAttributes(const Zeltrova::u8string& user, BatchSet& batches, ZeltrovaException& ex);
    // Packs every batch into the zip file at zipPath, counting their size into totalKB first; zipSize is the
    // finished zip's. False with the reason in ex.
    bool packBatches(const Zeltrova::u8string& jobFolder, const BatchSet& batches, const std::string& zipPath,
                     uint64_t& zipSize, ZeltrovaException& ex);
    bool createSession(ZeltrovaException& ex);
    bool sendWholeBatch(const Zeltrova::u8string& user, const Zeltrova::u8string& info, const std::string& zipPath,
                        uint64_t zipSize, ZeltrovaException& ex);
    bool sendInBlocks(const Zeltrova::u8string& user, const Zeltrova::u8string& info, const std::string& zipPath,
                      uint64_t zipSize, uint64_t blockLength, ZeltrovaException& ex);
    // One block, with up to two retries after a status query each; null when it could not be placed.
    std::unique_ptr<DovrastSendSendDataBlock> sendBlock(const Zeltrova::u8string& handle, uint64_t offset,
                                                        uint64_t length, uint64_t zipSize, const std::string& zipPath,
                                                        ZeltrovaException& ex);
    // The first status query (of tries) whose exchange succeeded; null when none did.
    std::unique_ptr<DovrastSendSendStatus> queryStatus(const Zeltrova::u8string& handle, int tries);
    bool allocateAttributes(const Zeltrova::u8string& user, const Zeltrova::u8string& info,
                            std::vector<Zeltrova::u8string>& values, int count, ZeltrovaException& ex);

    const ScanWSServiceConfig& config() const;
    bool cancelRequested();

    ScanWSItemHost* host;
    Zeltrova::u8string jobPath;
    uint32_t packedKB = 0;
    uint32_t totalKB = 0;
    nsCOMPtr<zmozIScanExportCallback> callback;
    nsCOMPtr<ScanWSService> service;
    qmdisk::Env* env;  // the job's and the zip file's file steps
    std::chrono::milliseconds retryPause{2000};
    std::chrono::seconds timeLimit{120};
    std::chrono::seconds answerDeadline{0};

private:
    std::mutex stateMutex;  // guards running, cancelled and connection against a cancel from another thread
    bool running = false;
    bool cancelled = false;
    std::unique_ptr<ScanWSConnection> connection;
    uint32_t lastProgress = 0;
};
