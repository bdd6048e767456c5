// One export request of a job folder to one scan web service: reads the identification job, checks its
// documents against the service's attribute rules, groups them into virtual batches, packs them into one zip
// and uploads it (whole, or in blocks with retries), then tells the caller's callback how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "DistrIdentJob.h"
#include "DovrastSend.h"
#include "DovrastVirtualBatch.h"
#include "ScanWSService.h"
#include "ZeltrovaException.h"
#include "zmozScan.h"

struct ne_session_s;
class ScanWSManager;

class ScanWSItem : public DovrastVirtualBatchPackProgress, public DovrastSendProgressI {
public:
    // Batches in the order of their addresses, owned.
    using BatchSet = std::set<std::unique_ptr<DovrastVirtualBatch>>;

    // manager outlives the item; service and callback are held by counted references.
    ScanWSItem(ScanWSManager* manager, const Zeltrova::u8string& jobPath, ScanWSService* service,
               zmozIScanExportCallback* callback);
    // A copy starts without an HTTP session.
    ScanWSItem(const ScanWSItem& other);
    ScanWSItem& operator=(const ScanWSItem&) = delete;
    virtual ~ScanWSItem();

    // One file was packed: packing moves the item from 3 to 10 of its 100 steps.
    void filePacked(const Zeltrova::u8string& path) override;
    // Tells the callback that the export failed, with the user text and the formatted record; drops the callback.
    virtual void reportFailure(const Zeltrova::u8string& userText, const ZeltrovaException& ex);
    // Builds the batches of the job's documents and uploads them.
    virtual bool send(DistrIdentJob* job, ZeltrovaException& ex);
    // The whole export; the callback learns its end.
    virtual void run();
    // Tells a callback that has not yet learnt the end that the export was cancelled.
    virtual void cancel();
    // Forwards progress to the manager.
    bool sendProgress(uint32_t value, uint32_t total) override;

    // The pause before each retry of a block (2 seconds).
    void setRetryPause(std::chrono::milliseconds pause) { retryPause = pause; }

protected:
    bool buildBatches(const DistrIdentJob::DocumentList& documents, BatchSet& batches, ZeltrovaException& ex);
    bool uploadBatches(const Zeltrova::u8string& jobFolder, BatchSet& batches, ZeltrovaException& ex);
    bool createSession(ZeltrovaException& ex);
    bool sendXmlCommand(DovrastSendCommand& command, ZeltrovaException& ex);
    bool sendMultipart(DovrastSendCommandDataHTTPRequest& command, ZeltrovaException& ex);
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

    ScanWSManager* manager;
    Zeltrova::u8string jobPath;
    ne_session_s* session = nullptr;
    uint32_t packedKB = 0;
    uint32_t totalKB = 0;
    nsCOMPtr<zmozIScanExportCallback> callback;
    nsCOMPtr<ScanWSService> service;
    std::chrono::milliseconds retryPause{2000};
};
