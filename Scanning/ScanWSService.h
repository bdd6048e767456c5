// One configured scan web service as the scan component sees it: an export service that hands export requests
// to its manager.
#pragma once

#include <atomic>

#include "ScanWSServiceConfig.h"
#include "zmozScan.h"

class ScanWSManager;

class ScanWSService : public zmozIScanBatchExport {
public:
    // Copies config; manager is not owned and must outlive the service or detach it first.
    ScanWSService(ScanWSManager* manager, const ScanWSServiceConfig& config);

    nsresult QueryInterface(const nsIID& iid, void** result) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    nsresult GetCaption(nsAString& caption) override;
    // Without all documents the export is confirmed at once; else the user is asked through the manager.
    nsresult ConfirmExport(bool allDocuments, bool* confirmed) override;
    // Queues the export of jobPath with the manager; a failure result once the manager has gone.
    nsresult Export(const nsAString& jobPath, zmozIScanExportCallback* callback) override;

    const ScanWSServiceConfig& getConfig() const { return config; }
    // Cuts the link to the manager, which is going away.
    void detach() { manager.store(nullptr); }

protected:
    ~ScanWSService() override = default;

private:
    std::atomic<uint32_t> count{0};
    const ScanWSServiceConfig config;
    std::atomic<ScanWSManager*> manager;
};
