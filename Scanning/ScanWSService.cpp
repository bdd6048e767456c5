/*
 * Presents one configured service to the scan component as a reference-counted export object.
 * Questions and export requests go through the shared link to the queue, and the outcome starts
 * out negative, so a link that runs nothing reads as a refusal. What the queue hands back is acted
 * on only after the link call has returned.
 */
#include "ScanWSService.h"

// The count starts at zero, so the first holder must call AddRef before any Release; only a
// Release that brings the count down to zero deletes the object.
ScanWSService::ScanWSService(std::shared_ptr<ScanWSQueueLink> link_, const ScanWSServiceConfig& config_)
    : config(config_), link(std::move(link_)) {}

nsresult ScanWSService::QueryInterface(const nsIID& iid, void** result) {
    if (!result) return NS_ERROR_NULL_POINTER;
    if (iid.Equals(NS_GET_IID(zmozIScanBatchExport)) || iid.Equals(NS_GET_IID(nsISupports))) {
        AddRef();
        *result = static_cast<zmozIScanBatchExport*>(this);
        return NS_OK;
    }
    *result = nullptr;
    return NS_NOINTERFACE;
}

uint32_t ScanWSService::AddRef() { return ++count; }

uint32_t ScanWSService::Release() {
    const uint32_t left = --count;
    if (left == 0) {
        count = 1;  // a reference taken and dropped while dying must not delete twice
        delete this;
        return 0;
    }
    return left;
}

nsresult ScanWSService::GetCaption(nsAString& caption) {
    caption = NS_ConvertUTF8toUTF16(config.getCaption());
    return NS_OK;
}

nsresult ScanWSService::ConfirmExport(bool allDocuments, bool* confirmed) {
    if (!confirmed) return NS_ERROR_NULL_POINTER;
    if (!allDocuments) {
        *confirmed = true;
        return NS_OK;
    }
    std::function<bool()> ask;
    // Only the question is fetched inside the link; it is asked after with() returns, so the link
    // is not held while the user decides. An empty function counts as no.
    link->with([&](ScanWSExportQueue& queue) { ask = queue.sendAllQuestion(); });
    *confirmed = ask && ask();
    return NS_OK;
}

nsresult ScanWSService::Export(const nsAString& jobPath, zmozIScanExportCallback* callback) {
    // Stays false both when the link runs nothing and when the queue refuses; the two cases end
    // alike below.
    bool queued = false;
    link->with([&](ScanWSExportQueue& queue) {
        queued = queue.enqueue(this, Zeltrova::u8string(NS_ConvertUTF16toUTF8(jobPath)), callback);
    });
    if (queued) return NS_OK;
    // Told outside the lock, like every end of an export that the queue reports.
    if (callback) callback->exportCancelled(jobPath);
    return NS_ERROR_FAILURE;
}
