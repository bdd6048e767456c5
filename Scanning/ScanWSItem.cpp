#include "ScanWSItem.h"

#include <thread>

#include "ScanWSManager.h"
#include "ScanWSService.h"
#include "ZeltrovaL18N.h"
#include "qmdisk.h"

using Zeltrova::u8string;

namespace {

u8string localized(const char* english) { return ZeltrovaL18N::localize(english); }

// A document's value of attribute; empty when it has none.
u8string valueOf(const DistrIdentDocument& document, const u8string& attribute) {
    const auto it = document.attributes.find(attribute);
    return it == document.attributes.end() ? u8string() : it->second;
}

}  // namespace

ScanWSItem::ScanWSItem(ScanWSManager* manager_, const u8string& jobPath_, ScanWSService* service_,
                       zmozIScanExportCallback* callback_)
    : manager(manager_), jobPath(jobPath_), callback(callback_), service(service_) {}

ScanWSItem::ScanWSItem(const ScanWSItem& other)
    : DovrastVirtualBatchPackProgress(other),
      DovrastSendProgressI(other),
      manager(other.manager),
      jobPath(other.jobPath),
      packedKB(other.packedKB),
      totalKB(other.totalKB),
      callback(other.callback),
      service(other.service),
      retryPause(other.retryPause) {}

const ScanWSServiceConfig& ScanWSItem::config() const { return service->getConfig(); }

bool ScanWSItem::sendProgress(uint32_t value, uint32_t total) {
    manager->reportProgress(value, total);
    return true;
}

void ScanWSItem::filePacked(const u8string& path) {
    uint64_t size = 0;
    qmdisk::getFileSize(path, size);
    packedKB += static_cast<uint32_t>(size >> 10);
    if (packedKB > totalKB) packedKB = totalKB;
    if (totalKB == 0) totalKB = 1;
    sendProgress(3 + (7 * packedKB) / totalKB, 100);
}

void ScanWSItem::reportFailure(const u8string& userText, const ZeltrovaException& ex) {
    if (!callback) return;
    callback->exportFailed(NS_ConvertUTF8toUTF16(jobPath), NS_ConvertUTF8toUTF16(userText),
                           NS_ConvertUTF8toUTF16(ex.format()));
    callback.reset();
}

void ScanWSItem::cancel() {
    if (!callback) return;
    callback->exportCancelled(NS_ConvertUTF8toUTF16(jobPath));
    callback.reset();
}

void ScanWSItem::run() {
    ZeltrovaException ex;
    ReferencedPtr<DistrIdentJobStatus> status;
    if (!DistrIdentJobStatus::read(jobPath, status)) {
        ZEX_ADD(ex, "Failed to read job info");
        reportFailure(localized("Failed to read."), ex);
        return;
    }
    ReferencedPtr<DistrDiskIdentJob> job(DistrDiskIdentJob::create());
    if (!job->load(status.get(), ex)) {
        job.reset();
        ZEX_ADD(ex, "Failed to open");
        reportFailure(localized("Failed to open batch."), ex);
        return;
    }
    DistrIdentJob::DocumentList documents;
    job->getDocuments(documents);
    if (documents.empty()) {
        job.reset();
        ZEX_ADD(ex, "Failed to send");
        reportFailure(localized("There are no documents to export."), ex);
        return;
    }

    const u8string mainAttribute = config().getMainAttribute();
    const u8string splitAttribute = config().getSplitAttribute();
    const ScanWSServiceConfig::AttrMode mode = config().getAttrMode();
    const u8string forbidden = mode == ScanWSServiceConfig::AM_REQUEST ? mainAttribute : u8string();
    for (const auto& document : documents) {
        if (mode == ScanWSServiceConfig::AM_REQUIRED &&
            (mainAttribute.empty() || valueOf(*document, mainAttribute).empty())) {
            job.reset();
            ZEX_ADD(ex, "Documents without main attribute");
            reportFailure(localized("Some documents are without main attributes. Please add this attribute.") + "\n" +
                              localized("Missing attribute : ") + mainAttribute,
                          ex);
            return;
        }
        if (!splitAttribute.empty() && valueOf(*document, splitAttribute).empty()) {
            job.reset();
            ZEX_ADD(ex, "Documents without split attribute");
            reportFailure(localized("Some documents are without split attribute. Please add this attribute.") + "\n" +
                              localized("Missing attribute : ") + splitAttribute,
                          ex);
            return;
        }
        if (!forbidden.empty() && !valueOf(*document, forbidden).empty()) {
            job.reset();
            ZEX_ADD(ex, "Documents with wrong attribute");
            reportFailure(localized("Document contains attribut issued by server. Please remove this attribute."), ex);
            return;
        }
    }
    if (!send(job.get(), ex)) {
        job.reset();
        ZEX_ADD(ex, "Failed to send");
        reportFailure(localized("Failed to send data to the server. Please check your connection or try it later."), ex);
        return;
    }
    job.reset();
    if (callback) {
        callback->exportDone(NS_ConvertUTF8toUTF16(jobPath), true);
        callback.reset();
    }
}

bool ScanWSItem::send(DistrIdentJob* job, ZeltrovaException& ex) {
    DistrIdentJob::DocumentList documents;
    job->getDocuments(documents);
    sendProgress(1, 100);
    if (config().getUploadOnlyActive()) {
        for (const auto& document : documents) {
            for (const auto& file : document->files) {
                while (file->getVersions().size() > 1) {
                    for (const auto& version : file->getVersions()) {
                        if (version.get() != file->getCurrent()) {
                            file->removeVersion(version.get());
                            break;
                        }
                    }
                }
            }
        }
    }
    sendProgress(2, 100);
    BatchSet batches;
    if (!buildBatches(documents, batches, ex)) {
        ZEX_ADD(ex, "Failed to create virtual batches");
        return false;
    }
    sendProgress(3, 100);
    const bool sent = uploadBatches(job->getPath(), batches, ex);
    batches.clear();
    if (!sent) {
        ZEX_ADD(ex, "Failed to send");
        return false;
    }
    sendProgress(99, 100);
    return true;
}

bool ScanWSItem::buildBatches(const DistrIdentJob::DocumentList& documents, BatchSet& batches, ZeltrovaException& ex) {
    const u8string& splitAttribute = config().getSplitAttribute();
    int number = 0;
    for (const auto& document : documents) {
        ++number;
        if (document->files.empty()) {
            ZEX_ADD(ex, "Document without pages.");
            return false;
        }
        if (splitAttribute.empty()) {
            const u8string name = config().getAttrMode() == ScanWSServiceConfig::AM_NONE
                                      ? u8string(std::to_string(number))
                                      : valueOf(*document, config().getMainAttribute());
            auto batch = std::make_unique<DovrastVirtualBatch>(name);
            batch->add(document.get());
            batches.insert(std::move(batch));
            continue;
        }
        const u8string value = valueOf(*document, splitAttribute);
        DovrastVirtualBatch* target = nullptr;
        for (const auto& batch : batches) {
            if (batch->getName() == value) {
                target = batch.get();
                break;
            }
        }
        if (!target) target = batches.insert(std::make_unique<DovrastVirtualBatch>(value)).first->get();
        target->add(document.get());
    }
    return true;
}

bool ScanWSItem::uploadBatches(const u8string& jobFolder, BatchSet& batches, ZeltrovaException& ex) {
    if (!session && !createSession(ex)) {
        ZEX_ADD(ex, "Cannot create session");
        return false;
    }
    const u8string user = manager->getName();
    if (config().getAttrMode() == ScanWSServiceConfig::AM_REQUEST) {
        std::vector<u8string> values;
        if (!allocateAttributes(user, "", values, static_cast<int>(batches.size()), ex)) {
            ZEX_ADD(ex, "Failed to allocate attributes");
            return false;
        }
        if (values.size() < batches.size()) {
            ZEX_ADD(ex, "The server allocated " + std::to_string(values.size()) + " values for " +
                            std::to_string(batches.size()) + " batches");
            ZEX_ADD(ex, "Failed to allocate attributes");
            return false;
        }
        size_t i = 0;
        for (const auto& batch : batches) batch->addMainAttribute(config().getMainAttribute(), values[i++]);
    }
    qmdisk::AutoDeleteFile zipFile;
    if (!qmdisk::createTempFile("zeltrova-dvb3-", ".zip", zipFile)) {
        ZEX_ADD(ex, "Failed to create temp file");
        return false;
    }
    nsCOMPtr<nsIZipWriter> zip;
    if (NS_FAILED(ZeltrovaXULUtils::createZipWriter(zipFile.getPath(), getter_AddRefs(zip))) || !zip) {
        ZEX_ADD(ex, "Failed to create zip writer");
        return false;
    }
    for (const auto& batch : batches) totalKB += static_cast<uint32_t>(batch->countSize(jobFolder) >> 10);
    for (const auto& batch : batches) {
        if (!batch->pack(jobFolder, zip.get(), this, ex)) {
            zip->Close();
            ZEX_ADD(ex, "Failed to pack batch");
            return false;
        }
    }
    zip->Close();
    uint64_t zipSize = 0;
    qmdisk::getFileSize(zipFile.getPath(), zipSize);
    // The block size is in KB; the product is taken in 32 bits, so absurd sizes wrap rather than overflow.
    const uint64_t blockLength = static_cast<uint32_t>(config().getBlockSize()) * 1024u;
    const bool sent = blockLength == 0 ? sendWholeBatch(user, "", zipFile.getPath(), zipSize, ex)
                                       : sendInBlocks(user, "", zipFile.getPath(), zipSize, blockLength, ex);
    if (!sent) {
        ZEX_ADD(ex, "Fail to send batches");
        return false;
    }
    return true;
}

bool ScanWSItem::sendWholeBatch(const u8string& user, const u8string& info, const std::string& zipPath,
                                uint64_t zipSize, ZeltrovaException& ex) {
    DovrastSendSendAllBatch command(user, info, "", zipPath, zipSize, this);
    if (!sendMultipart(command, ex)) {
        ZEX_ADD(ex, "Communication fail");
        return false;
    }
    switch (command.getStatus()) {
        case 0:
            ZEX_ADD(ex, command.getErrorMessage().empty() ? std::string("Id collision")
                                                          : "Id collision:" + command.getErrorMessage());
            return false;
        case 2:
            ZEX_ADD(ex, command.getErrorMessage().empty() ? std::string("Server return fail")
                                                          : std::string(command.getErrorMessage()));
            return false;
        default:
            return true;
    }
}

bool ScanWSItem::sendInBlocks(const u8string& user, const u8string& info, const std::string& zipPath,
                              uint64_t zipSize, uint64_t blockLength, ZeltrovaException& ex) {
    DovrastSendStartSending start(user, info, zipSize, "");
    if (!sendXmlCommand(start, ex)) return false;
    if (start.getStatus() == 1) {
        ZEX_ADD(ex, "Fail to get handle for sending");
        return false;
    }
    if (zipSize == 0) return false;
    uint64_t offset = 0;
    for (;;) {
        const uint64_t length = std::min(blockLength, zipSize - offset);
        std::unique_ptr<DovrastSendSendDataBlock> block = sendBlock(start.getHandle(), offset, length, zipSize, zipPath, ex);
        if (!block) return false;
        const int32_t status = block->getStatus();
        block.reset();
        if (status == 2) return true;
        if (status == 1 || status == 4) return false;
        offset += length;
        // Every byte is out, yet the server has not confirmed the end.
        if (offset >= zipSize) return false;
    }
}

std::unique_ptr<DovrastSendSendDataBlock> ScanWSItem::sendBlock(const u8string& handle, uint64_t offset,
                                                                uint64_t length, uint64_t zipSize,
                                                                const std::string& zipPath, ZeltrovaException& ex) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(retryPause);
            std::unique_ptr<DovrastSendSendStatus> status = queryStatus(handle, 3);
            if (!status) {
                ZEX_ADD(ex, "Fail to get status of transmission");
                return nullptr;
            }
            switch (status->getStatus()) {
                case 3:
                    ZEX_ADD(ex, "Unable to continue transmission");
                    return std::make_unique<DovrastSendSendDataBlock>(4);
                case 1: return std::make_unique<DovrastSendSendDataBlock>(2);
                case 0: return std::make_unique<DovrastSendSendDataBlock>(1);
                default: break;  // 2: the server waits for this block again, at its own offset
            }
        }
        auto block = std::make_unique<DovrastSendSendDataBlock>(handle, zipPath, offset, length, zipSize, this);
        if (sendMultipart(*block, ex) && block->getStatus() != 0) return block;
    }
    return nullptr;
}

std::unique_ptr<DovrastSendSendStatus> ScanWSItem::queryStatus(const u8string& handle, int tries) {
    for (int i = 0; i < tries; ++i) {
        auto status = std::make_unique<DovrastSendSendStatus>(handle);
        ZeltrovaException own;
        if (sendXmlCommand(*status, own)) return status;
    }
    return nullptr;
}

bool ScanWSItem::allocateAttributes(const u8string& user, const u8string& info, std::vector<u8string>& values,
                                    int count, ZeltrovaException& ex) {
    DovrastSendAllocAttributes command(user, info, count);
    if (!sendXmlCommand(command, ex)) return false;
    if (!command.isOk()) {
        ZEX_ADD(ex, "Fail to allocate attributes, response is FAIL");
        return false;
    }
    values.insert(values.end(), command.getAttributes().begin(), command.getAttributes().end());
    return true;
}
