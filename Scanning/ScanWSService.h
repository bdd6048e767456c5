// One configured scan web service as the scan component sees it: an export service that hands export requests
// to its queue (the export manager) through a link that the manager cuts before it goes.
#pragma once

#include <atomic>
#include <memory>

#include "ScanWSExportQueue.h"
#include "ScanWSServiceConfig.h"
#include "zmozScan.h"

class ScanWSService : public zmozIScanBatchExport {
public:
    // Copies config; link is shared with the queue's other services.
    ScanWSService(std::shared_ptr<ScanWSQueueLink> link, const ScanWSServiceConfig& config);

    nsresult QueryInterface(const nsIID& iid, void** result) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    nsresult GetCaption(nsAString& caption) override;
    // Without all documents the export is confirmed at once; else the user is asked through the queue.
    nsresult ConfirmExport(bool allDocuments, bool* confirmed) override;
    // Queues the export of jobPath. When nothing runs exports (the queue is stopped or gone) the callback learns
    // that the export was cancelled and the result is a failure.
    nsresult Export(const nsAString& jobPath, zmozIScanExportCallback* callback) override;

    const ScanWSServiceConfig& getConfig() const { return config; }

protected:
    ~ScanWSService() override = default;

private:
    std::atomic<uint32_t> count{0};
    const ScanWSServiceConfig config;
    const std::shared_ptr<ScanWSQueueLink> link;
};
