#include "ScanWSService.h"

#include "ScanWSManager.h"

ScanWSService::ScanWSService(ScanWSManager* manager_, const ScanWSServiceConfig& config_)
    : config(config_), manager(manager_) {}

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
    ScanWSManager* owner = manager.load();
    *confirmed = owner && owner->confirmSendAll();
    return NS_OK;
}

nsresult ScanWSService::Export(const nsAString& jobPath, zmozIScanExportCallback* callback) {
    ScanWSManager* owner = manager.load();
    if (!owner) return NS_ERROR_FAILURE;
    owner->enqueue(this, Zeltrova::u8string(NS_ConvertUTF16toUTF8(jobPath)), callback);
    return NS_OK;
}
