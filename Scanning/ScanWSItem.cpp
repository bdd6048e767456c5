/*
 * Carries one export from the job folder to the last word to its callback. run calls exportJob,
 * which loads the job, checks its documents and passes them to send; send groups them into batches
 * and uploads these. A failure comes back up as a user text, with the reasons gathered in ex on
 * the way. The flags running and cancelled, guarded by stateMutex, settle whether cancel or the
 * run tells the callback, and dropping the callback afterwards keeps it from being told twice.
 */
#include "ScanWSItem.h"

#include "ScanWSConnection.h"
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

ScanWSItem::ScanWSItem(ScanWSItemHost* host_, const u8string& jobPath_, ScanWSService* service_,
                       zmozIScanExportCallback* callback_, qmdisk::Env* env_)
    : host(host_), jobPath(jobPath_), callback(callback_), service(service_), env(env_) {}

// The mutex cannot be copied, so the members are listed by hand, and a new field has to be added
// here too. Those left out (running, cancelled, connection) start afresh: a copy does not take
// over a cancel.
ScanWSItem::ScanWSItem(const ScanWSItem& other)
    : DovrastVirtualBatchPackProgress(other),
      DovrastSendProgressI(other),
      host(other.host),
      jobPath(other.jobPath),
      packedKB(other.packedKB),
      totalKB(other.totalKB),
      callback(other.callback),
      service(other.service),
      env(other.env),
      retryPause(other.retryPause),
      timeLimit(other.timeLimit),
      answerDeadline(other.answerDeadline),
      lastProgress(other.lastProgress) {}

// Defined here because the header only declares ScanWSConnection, and the unique_ptr that holds
// one needs the full type to delete it.
ScanWSItem::~ScanWSItem() = default;

const ScanWSServiceConfig& ScanWSItem::config() const { return service->getConfig(); }

bool ScanWSItem::sendProgress(uint32_t value, uint32_t total) {
    // The steps of an upload report from their own start (each block from its offset, 97 after each request):
    // the item shows how far it got, which only grows.
    if (total == 100 && value < lastProgress) return true;
    // With lastProgress at 40, a report of 12 is dropped and 55 is passed on; a total other than
    // 100 is forwarded unfiltered.
    if (total == 100) lastProgress = value;
    host->reportProgress(value, total);
    return true;
}

bool ScanWSItem::cancelRequested() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return cancelled;
}

void ScanWSItem::filePacked(const u8string& path) {
    uint64_t size = 0;
    qmdisk::getFileSize(env, path, size);
    packedKB += static_cast<uint32_t>(size >> 10);
    // The cap keeps packing from passing step 10, and raising an empty total to 1 avoids a
    // division by zero. With 100 of 200 KB packed, the step is 3 + 700 / 200 = 6.
    if (packedKB > totalKB) packedKB = totalKB;
    if (totalKB == 0) totalKB = 1;
    sendProgress(3 + (7 * packedKB) / totalKB, 100);
}

void ScanWSItem::reportFailure(const u8string& userText, const ZeltrovaException& ex) {
    if (!callback) return;
    // A cancelled upload comes back as a failure too, so the flag decides which of the two the
    // callback hears.
    if (cancelRequested()) {
        callback->exportCancelled(NS_ConvertUTF8toUTF16(jobPath));
        callback.reset();
        return;
    }
    callback->exportFailed(NS_ConvertUTF8toUTF16(jobPath), NS_ConvertUTF8toUTF16(userText),
                           NS_ConvertUTF8toUTF16(ex.format()));
    callback.reset();
}

void ScanWSItem::cancel() {
    std::lock_guard<std::mutex> lock(stateMutex);
    cancelled = true;
    if (running) {
        // The run owns the callback; it reports the cancel when its upload has stopped.
        if (connection) connection->cancel();
        return;
    }
    if (!callback) return;
    callback->exportCancelled(NS_ConvertUTF8toUTF16(jobPath));
    callback.reset();
}

void ScanWSItem::run() {
    {
        // Testing cancelled and setting running under one lock leaves no gap: a cancel comes
        // either before, and tells the callback itself, or after, and leaves that to the run.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (cancelled) return;  // the callback has been told already
        running = true;
    }
    // Clears running on every way out, but only after the callback has been told, so a cancel
    // arriving during that call still leaves the callback to the run.
    struct Ended {
        ScanWSItem& item;
        ~Ended() {
            std::lock_guard<std::mutex> lock(item.stateMutex);
            item.running = false;
        }
    } ended{*this};
    // The job, and with it its folder's lock, is let go before the callback learns the end: whoever the callback
    // tells may move, remove or export the folder again at once.
    ZeltrovaException ex;
    if (const std::optional<u8string> failure = exportJob(ex)) {
        reportFailure(*failure, ex);
        return;
    }
    // A cancel that came too late to make exportJob fail is not asked about here: the export is
    // reported as done.
    if (callback) {
        callback->exportDone(NS_ConvertUTF8toUTF16(jobPath), true);
        callback.reset();
    }
}

std::optional<u8string> ScanWSItem::exportJob(ZeltrovaException& ex) {
    ReferencedPtr<DistrIdentJobStatus> status;
    if (!DistrIdentJobStatus::read(env, jobPath, status)) {
        ZEX_ADD(ex, "Failed to read job info");
        return localized("Failed to read.");
    }
    ReferencedPtr<DistrDiskIdentJob> job(DistrDiskIdentJob::create(env));
    if (!job->load(status.get(), ex)) {
        ZEX_ADD(ex, "Failed to open");
        return localized("Failed to open batch.");
    }
    DistrIdentJob::DocumentList documents;
    job->getDocuments(documents);
    if (documents.empty()) {
        ZEX_ADD(ex, "Failed to send");
        return localized("There are no documents to export.");
    }

    const u8string mainAttribute = config().getMainAttribute();
    const u8string splitAttribute = config().getSplitAttribute();
    const ScanWSServiceConfig::AttrMode mode = config().getAttrMode();
    // In AM_REQUEST mode the service issues the main attribute, so a document must not bring one
    // along. In the other modes forbidden stays empty, which switches its check off.
    const u8string forbidden = mode == ScanWSServiceConfig::AM_REQUEST ? mainAttribute : u8string();
    for (const auto& document : documents) {
        if (mode == ScanWSServiceConfig::AM_REQUIRED &&
            (mainAttribute.empty() || valueOf(*document, mainAttribute).empty())) {
            ZEX_ADD(ex, "Documents without main attribute");
            return localized("Some documents are without main attributes. Please add this attribute.") + "\n" +
                   localized("Missing attribute : ") + mainAttribute;
        }
        // buildBatches groups by this value; without the check, documents lacking it would share a
        // batch with an empty name.
        if (!splitAttribute.empty() && valueOf(*document, splitAttribute).empty()) {
            ZEX_ADD(ex, "Documents without split attribute");
            return localized("Some documents are without split attribute. Please add this attribute.") + "\n" +
                   localized("Missing attribute : ") + splitAttribute;
        }
        if (!forbidden.empty() && !valueOf(*document, forbidden).empty()) {
            ZEX_ADD(ex, "Documents with wrong attribute");
            return localized("Document contains attribut issued by server. Please remove this attribute.");
        }
    }
    if (!send(job.get(), ex)) {
        ZEX_ADD(ex, "Failed to send");
        return localized("Failed to send data to the server. Please check your connection or try it later.");
    }
    return std::nullopt;
}

bool ScanWSItem::send(DistrIdentJob* job, ZeltrovaException& ex) {
    DistrIdentJob::DocumentList documents;
    job->getDocuments(documents);
    sendProgress(1, 100);
    if (config().getUploadOnlyActive()) {
        for (const auto& document : documents) {
            for (const auto& file : document->files) {
                // A removal changes the list being walked, so the walk breaks off and starts anew
                // until one version is left: three versions take two rounds.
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

// Without a split attribute each document gets a batch of its own; with one, documents of equal
// value share a batch, so the values A, B, A give two batches, one of them with documents 1 and 3.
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
            // In AM_NONE mode the name is the document's place in the job, from 1. Two documents
            // with the same main value still get separate batches, since the set compares
            // addresses, not names.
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

