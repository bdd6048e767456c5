// The document loop of a connected domain: pages checked, package pages saved, documents sent and their send
// events followed; plus a document's attributes and its removal for the web pages.
#include <string>

#include "Automation.h"
#include "Domain.h"
#include "EarthTime.h"
#include "Listeners.h"
#include "ValueTexts.h"

namespace ZeltrovaServer {

namespace {

// Works through the pending documents from the front of the list: runDocumentLoop takes the first
// one, has its packages opened, saved and closed, then sends it, which makes the next one first.
// The page methods return result codes, which recordUnprocessed and sendProcessed turn into a
// step: go on, stop until the next check, or fail. A send is tracked in pendingSends_ before it
// starts, because the onSend handlers find it there by id and correct the figures that
// sendProcessed counted in advance. Those figures are changed through updateValues.
constexpr char kPackageType[] = "ZELTROVA.PACKAGE";
// What is kept of one attribute name or value in the daily log; the log writer cuts the whole entry at 1024 bytes.
constexpr size_t kLogTextBytes = 1024;

// Reads the number of documents into count; false with ex on failure.
bool readCount(zcomIDocuments* documents, int32_t& count, ZeltrovaException& ex) {
    zcomVariant value;
    if (documents->count(&value) != S_OK) {
        ZEX_ADD(ex, "Failed to get number of documents");
        return false;
    }
    count = variantToInt(value);
    return true;
}

// The first document of the pending list, and its id; false with ex on failure.
bool firstPendingDocument(zcomIDocuments* documents, ReferencedPtr<zcomIDocument>& document, int32_t& id,
                          ZeltrovaException& ex) {
    // Index 0 is right on every pass: a sent document leaves the list, so the next pending one
    // moves to the front. A document that is not sent stays there and is met again at the next
    // check.
    zcomVariant item;
    if (documents->item(zcomVariant::fromI4(0), &item) != S_OK) {
        ZEX_ADD(ex, "Failed to get first item");
        return false;
    }
    if (item.vt() != VT_DISPATCH) {
        ZEX_ADD(ex, "Unexpected return type");
        return false;
    }
    if (!queryInterface(item.pdispVal(), document)) {
        ZEX_ADD(ex, "Failed to query zcomIDocument");
        return false;
    }
    zcomVariant idValue;
    if (FAILED(document->id(&idValue))) {
        ZEX_ADD(ex, "Failed to get document id");
        return false;
    }
    id = variantToInt(idValue);
    return true;
}

}  // namespace

// Adds the attributes to info without clearing it first. When a later row cannot be read, the rows
// before it are already in info, so a caller must not use info after false.
bool readDocumentInfo(zcomIDocument* document, DocumentInfo& info, ZeltrovaException& ex) {
    ReferencedPtr<zcomIAttributes> attributes;
    if (!document || FAILED(document->attributes(attributes.getAssigmentAddress())) || !attributes) {
        ZEX_ADD(ex, "Failed to get attributes");
        return false;
    }
    zcomVariant values;
    if (FAILED(attributes->values(&values))) {
        ZEX_ADD(ex, "Failed to get values");
        return false;
    }
    const zcomSafeArray* array = values.parray();
    if (values.vt() != (VT_ARRAY | VT_VARIANT) || !array) {
        ZEX_ADD(ex, "wrong type");
        return false;
    }
    // The values come as a table of two dimensions: the first index picks the attribute, the
    // second picks its name or its value.
    if (array->getDim() != 2) {
        ZEX_ADD(ex, "wrong dimension");
        return false;
    }
    int32_t lower = 0, upper = 0;
    if (array->getLBound(1, &lower) != S_OK || array->getUBound(1, &upper) != S_OK) {
        ZEX_ADD(ex, "cannot get upper bound");
        return false;
    }
    // The row is counted in 64 bits, so that an upper bound of 2147483647 cannot overflow the
    // counter and the loop still ends. Bounds of 0 and -1, an empty table, give no pass and the
    // result is true with nothing added.
    for (int64_t row = lower; row <= upper; ++row) {
        const int32_t nameAt[2] = {static_cast<int32_t>(row), 0};
        const int32_t valueAt[2] = {static_cast<int32_t>(row), 1};
        zcomVariant name, value;
        if (array->getElement(nameAt, &name) != S_OK || array->getElement(valueAt, &value) != S_OK ||
            name.vt() != VT_BSTR || value.vt() != VT_BSTR) {
            ZEX_ADD(ex, "Failed to read array");
            return false;
        }
        // A name that occurs twice keeps the value of its later row.
        info[name.bstrVal()] = value.bstrVal();
    }
    return true;
}

// Compares in upper case, so "Zeltrova.Package" matches as well as "ZELTROVA.PACKAGE". The
// constant must therefore stay in capitals, or nothing would match.
bool isPackageType(Zeltrova::u8string type) { return type.toUpper() == kPackageType; }

// Goes from the domain to its components, picks one by name, and asks that component for the
// object behind it. Nothing is kept between calls: the loop and the web requests walk this path
// anew each time.
bool Domain::getDocumentManager(ReferencedPtr<zcomIDocumentManagerComponent>& manager, ZeltrovaException& ex) {
    ReferencedPtr<zcomIComponents> components;
    if (!fetchInterface(domain_.get(), &zcomIDomain::components, components, "Faild to get components",
                        "Failed to query", ex)) {
        return false;
    }
    zcomVariant item;
    if (components->item(zcomVariant::fromText("DocumentManager"), &item) != S_OK) {
        ZEX_ADD(ex, "Failed to get component DocumentManager");
        return false;
    }
    if (item.vt() != VT_DISPATCH) {
        ZEX_ADD(ex, "Unexpected item type");
        return false;
    }
    ReferencedPtr<zcomIComponent> component;
    if (!queryInterface(item.pdispVal(), component)) {
        ZEX_ADD(ex, "Failed to query zcomIComponent");
        return false;
    }
    return fetchInterface(component.get(), &zcomIComponent::object, manager,
                          "Failed to get zcomIDocumentManagerComponent", "Failed to\tquery zcomIDocumentManagerComponent",
                          ex);
}

// True means that the loop ended without an error, not that the list is empty: a document that
// failed or still lacks data also ends it with true.
bool Domain::processPendingDocuments(ZeltrovaException& ex) {
    ReferencedPtr<zcomIDocumentManagerComponent> manager;
    if (!getDocumentManager(manager, ex)) {
        ZEX_ADD(ex, "Failed to get document manager");
        return false;
    }
    ReferencedPtr<zcomIDocuments> documents;
    if (!fetchInterface(manager.get(), &zcomIDocumentManagerComponent::documents, documents, "Failed to get documents",
                        "Failed to get documents", ex)) {
        return false;
    }
    if (!runDocumentLoop(documents.get(), ex)) {
        ZEX_ADD(ex, "Failed to process documents");
        return false;
    }
    return true;
}

// The entry takes its id from values(), not from the document, so documentId must be set before
// this is called. The attributes are gathered into one entry and logged with a single call.
bool Domain::logDocumentInfo(zcomIDocument* document, ZeltrovaException& ex) {
    DocumentInfo info;
    if (!readDocumentInfo(document, info, ex)) {
        ZEX_ADD(ex, "Failed to get document info");
        return false;
    }
    // Names and values come from the capture application: escaped, neither starts a line of its own.
    std::string entry = "Processing document id=" + unsignedText(values().documentId) + "\n";
    for (const auto& [name, value] : info) {
        entry += "\t" + qmutils::logText(name, kLogTextBytes) + " = " + qmutils::logText(value, kLogTextBytes) + "\n";
    }
    log(entry);
    return true;
}

// Returns true when the list is empty, when the front document has to wait, or when the state is
// no longer kConnected; false with ex when the connection, the list or the application fails. A
// waiting document holds back those behind it, since the loop does not skip past the front.
bool Domain::runDocumentLoop(zcomIDocuments* documents, ZeltrovaException& ex) {
    if (!validateConnection(ex)) {
        ZEX_ADD(ex, "Failed to validate connection");
        return false;
    }
    while (state_ == kConnected) {
        int32_t count = 0;
        // Read again on each pass, because the list changes with every send and may change from
        // outside between passes.
        if (!readCount(documents, count, ex)) return false;
        updateValues([&](DocumentValues& v) { v.pendingDocuments = count; });
        // Comes before the test for an empty list, so that with a count of 0 the backups started
        // ahead are dropped too.
        backup_.keepBackupsAheadOf(documents, count);
        if (count == 0) {
            updateValues([](DocumentValues& v) { v.lastDocumentStatus = kDocumentOk; });
            setLastError(ZeltrovaException());
            return true;
        }

        ReferencedPtr<zcomIDocument> document;
        int32_t id = 0;
        if (!firstPendingDocument(documents, document, id, ex)) return false;
        bool isNew = false;
        // Must run before the pages are processed: it makes this the current document in the
        // figures and decides isNew, which later settles whether a failure is logged.
        if (!noteCurrentDocument(document.get(), id, isNew, ex)) return false;
        const ProcessedDocument processed =
            savePackagePagesTimed(LoopDocument{document.get(), id, documents, count}, isNew);

        // Both branches end in the same three steps, so the switch need not know the result codes.
        const LoopStep next = processed.result == kProcessed ? sendProcessed(documents, processed, ex)
                                                             : recordUnprocessed(processed, ex);
        switch (next) {
            case LoopStep::kNextDocument: break;
            case LoopStep::kStop: return true;
            case LoopStep::kFail: return false;
        }
    }
    return true;
}

// Recognises a retry by the id: when the front document is the one noted last, nothing is logged
// again and isNew stays false. Otherwise the id is stored first, as logDocumentInfo reads it from
// there.
bool Domain::noteCurrentDocument(zcomIDocument* document, int32_t id, bool& isNew, ZeltrovaException& ex) {
    isNew = false;
    if (id == values().documentId) return true;
    updateValues([&](DocumentValues& v) { v.documentId = id; });
    if (!logDocumentInfo(document, ex)) {
        ZEX_ADD(ex, "Failed to log document info");
        return false;
    }
    isNew = true;
    return true;
}

// The time measured covers the whole attempt, including any wait for the backup. The failure
// reasons go into the record of this attempt, not into the loop's ex, so that recordUnprocessed
// can decide whether they end the loop.
Domain::ProcessedDocument Domain::savePackagePagesTimed(const LoopDocument& current, bool isNew) {
    updateValues([](DocumentValues& v) { v.timeOpened.setNowLocal(); });
    ProcessedDocument processed;
    processed.document = current.document;
    processed.id = current.id;
    processed.isNew = isNew;
    qmutils::TimeProfiler profiler;
    profiler.start();
    processed.result = savePackagePages(current, processed.record);
    profiler.stop();
    processed.elapsedMs = static_cast<int64_t>(profiler.getElapsedTime());
    return processed;
}

Domain::LoopStep Domain::recordUnprocessed(const ProcessedDocument& processed, ZeltrovaException& ex) {
    // Taken before the updates below, which overwrite the status that the log decisions compare
    // with.
    const int32_t lastStatus = values().lastDocumentStatus;
    if (processed.result == kResultMissingData) {
        // Logged on the change to kMissingData, so a document that is checked many times while its
        // data is still arriving gives one line.
        if (lastStatus != kMissingData) {
            updateValues([](DocumentValues& v) { v.lastDocumentStatus = kMissingData; });
            log("Document missing data.");
        }
        return LoopStep::kStop;
    }
    const ZeltrovaException& record = processed.record;
    // A failure is logged once while the same document keeps failing; an unknown result is not logged.
    const bool known = processed.result == kResultFailed || processed.result == kResultError;
    // With an earlier status of kDocumentOk, document 7 fails and is logged. It fails again at the
    // next check: the status is kDocumentFailed and isNew is false, so nothing is logged. If
    // document 8 is then at the front and fails, isNew is true and it is logged.
    if (known && (lastStatus != kDocumentFailed || processed.isNew)) {
        log("Document failed" + (record.empty() ? std::string(".") : ", exception: \n" + qmutils::logText(record)));
    }
    updateValues([](DocumentValues& v) { v.lastDocumentStatus = kDocumentFailed; });
    setLastError(record);
    // A failed document waits for the next check; an error of the application or an unknown result ends the loop.
    if (processed.result == kResultFailed) return LoopStep::kStop;
    // The last error was set from the record above, so it holds the reasons without the closing
    // line that is added here for the caller.
    ex = record;
    ZEX_ADD(ex, processed.result == kResultError ? "Failed to process document - Zeltrova error"
                                                 : "Unknown response, failed to process document");
    return LoopStep::kFail;
}

// Counts the document as processed before it is sent, because the send events correct that count.
// Returns kNextDocument once the send is accepted and the loop may go on, kStop when the send is
// refused or a stop is wanted, and kFail with ex otherwise.
Domain::LoopStep Domain::sendProcessed(zcomIDocuments* documents, const ProcessedDocument& processed,
                                       ZeltrovaException& ex) {
    // The figures hold 32-bit milliseconds, enough for about 24 days in one attempt.
    const auto elapsed = static_cast<int32_t>(processed.elapsedMs);
    updateValues([&](DocumentValues& v) {
        v.processedDocuments += 1;
        v.lastDocumentStatus = kDocumentOk;
        v.lastProcessingTime = elapsed;
        v.timeProcessed.setNowLocal();
        v.totalProcessingTime += elapsed;
    });
    setLastError(ZeltrovaException());
    log("Document was processed.");

    const int32_t id = processed.id;
    ReferencedPtr<DocumentListener> listener = DocumentListener::create(this);
    if (!listener) {
        ZEX_ADD(ex, "Failed to create document listener");
        return LoopStep::kFail;
    }
    // In the list before advise and send, so that an event which arrives during either call finds
    // its entry.
    pendingSends_.push_back(PendingSend{id, processed.document, listener});
    if (!listener->advise(processed.document)) {
        // Without unadvise, because the listener was not attached.
        removePendingSend(id, false);
        ZEX_ADD(ex, "Failed to init document listener");
        return LoopStep::kFail;
    }
    if (processed.document->send() != S_OK) {
        // No event will come for this send; the document is processed (and counted) again at the next check.
        updateValues([](DocumentValues& v) {
            v.lastDocumentStatus = kCommitFailed;
            v.processedDocuments -= 1;
        });
        // Here the listener is attached, so it has to be detached as well as taken off the list.
        removePendingSend(id, true);
        return LoopStep::kStop;
    }
    // The document has left the pending list; should it come back, it is backed up again.
    backup_.forgetBackedUp(id);
    int32_t count = 0;
    if (!readCount(documents, count, ex)) return LoopStep::kFail;
    updateValues([&](DocumentValues& v) { v.pendingDocuments = count; });
    // Asked between two documents, after the send was accepted, so a wish to stop does not break
    // off a document halfway. Without a progress_ object the loop simply goes on.
    if (progress_ && !progress_->canContinue()) return LoopStep::kStop;
    if (!validateConnection(ex)) {
        ZEX_ADD(ex, "Failed to validate connection");
        return LoopStep::kFail;
    }
    return LoopStep::kNextDocument;
}

// Walks the pages in order and ends at the first one that is not valid or not processed. Without
// backups, a package on page 1 may already be saved when page 2 turns out not to be valid yet; the
// next check then starts again from page 1.
int Domain::savePackagePages(const LoopDocument& current, ZeltrovaException& ex) {
    ReferencedPtr<zcomIPages> pages;
    if (!fetchInterface(current.document, &zcomIDocument::pages, pages, "Failed to get pages", "Failed to query pages",
                        ex)) {
        return kResultError;
    }
    zcomVariant countValue;
    if (FAILED(pages->count(&countValue))) {
        ZEX_ADD(ex, "Failed to get page count");
        return kResultError;
    }
    const int32_t count = variantToInt(countValue);
    updateValues([&](DocumentValues& v) { v.pageCount = count; });
    // A failure of this document, not an error of the application: kResultFailed leaves it for the
    // next check, while the kResultError returned above makes the whole loop fail.
    if (count <= 0) {
        ZEX_ADD(ex, "Unexpected number of pages");
        return kResultFailed;
    }

    ReferencedPtr<zcomIEnumVARIANT> enumerator;
    if (!fetchInterface(pages.get(), &zcomIPages::enumerator, enumerator, "Failed to get enumerator",
                        "Failed to query interface", ex)) {
        return kResultError;
    }
    for (;;) {
        zcomVariant item;
        uint32_t fetched = 0;
        const HRESULT hr = enumerator->next(1, &item, &fetched);
        if (FAILED(hr)) {
            // A broken walk must not pass for the end of the pages.
            ZEX_ADD(ex, "Failed to get page");
            return kResultError;
        }
        // S_FALSE, or no page fetched, is the normal end of the enumeration.
        if (hr != S_OK || fetched != 1) break;
        if (item.vt() != VT_DISPATCH) {
            ZEX_ADD(ex, "Failed to get page");
            return kResultError;
        }
        ReferencedPtr<zcomIPage> page;
        if (!queryInterface(item.pdispVal(), page)) {
            ZEX_ADD(ex, "Failed to query page");
            return kResultError;
        }
        VARIANT_BOOL valid = VARIANT_FALSE;
        if (page->isValid(&valid) != S_OK) {
            ZEX_ADD(ex, "Failed to check valid data");
            return kResultError;
        }
        if (valid != VARIANT_TRUE) return kResultMissingData;
        const int result = processPage(current, page.get(), ex);
        if (result != kProcessed) {
            ZEX_ADD(ex, "Failed to process page");
            return result;
        }
    }
    return kProcessed;
}

// A page of another type counts as processed without being opened, so a document with no package
// at all goes straight on to be sent. It is then not backed up here either, as the backup belongs
// to the opening of a package.
int Domain::processPage(const LoopDocument& current, zcomIPage* page, ZeltrovaException& ex) {
    Zeltrova::u8string type;
    if (page->type(&type) != S_OK) return kResultError;
    if (!isPackageType(type)) return kProcessed;
    const int result = processPackage(current, page, ex);
    if (result != kProcessed) ZEX_ADD(ex, "Failed to process Zeltrova package");
    return result;
}

// A failed backup or a page that does not open gives kResultFailed, so the document waits for the
// next check. Once the page is open, a failure of its view gives kResultError, which ends the loop
// with an error.
int Domain::processPackage(const LoopDocument& current, zcomIPage* page, ZeltrovaException& ex) {
    // The package is opened only once the document is backed up: once per run, however often it is retried.
    if (backup_.enabled()) {
        const int result = backup_.backupBeforeOpening(current, ex);
        // Passed on unchanged, so that the document is recorded as waiting for data and not as
        // failed.
        if (result == kResultMissingData) return result;
        if (result != kProcessed) {
            ZEX_ADD(ex, "Failed to back up the document");
            return kResultFailed;
        }
    }
    ReferencedPtr<zcomIDispatch> viewObject;
    if (page->open(viewObject.getAssigmentAddress()) != S_OK) {
        // The page's own error detail is added first, so the general message follows its cause.
        addErrorDetail(page, ex);
        ZEX_ADD(ex, "Failed to open page");
        return kResultFailed;
    }
    ReferencedPtr<zcomIObjectView> view;
    if (!queryInterface(viewObject.get(), view)) {
        ZEX_ADD(ex, "Failed to query IDispatch for zcomIObjectView");
        return kResultError;
    }
    if (view->save() != S_OK) {
        ZEX_ADD(ex, "Failed to save changes");
        return kResultError;
    }
    if (view->close() != S_OK) {
        ZEX_ADD(ex, "Failed to close view");
        return kResultError;
    }
    return kProcessed;
}

// Takes the entry with this id off the list; false when there is none, for example because an
// event has already removed it. Pass unadvise as true when the listener is attached and no event
// is expected to end the send.
bool Domain::removePendingSend(int32_t id, bool unadvise) {
    for (auto it = pendingSends_.begin(); it != pendingSends_.end(); ++it) {
        if (it->id == id) {
            // Out of the list before the unadvise call, which may deliver events that change the list.
            const PendingSend send = std::move(*it);
            pendingSends_.erase(it);
            // The local entry still holds the listener after the erase, so it stays alive for the
            // length of this call.
            if (unadvise) send.listener->unadvise();
            return true;
        }
    }
    return false;
}

// The processed count is left alone: sendProcessed has already counted this document.
void Domain::onSendSuccess(int32_t id) {
    removePendingSend(id, false);
    updateValues([](DocumentValues& v) { v.sendStatus = kSendSuccess; });
}

void Domain::onSendCancel(int32_t id) {
    removePendingSend(id, false);
    updateValues([](DocumentValues& v) {
        v.processedDocuments -= 1;
        // An earlier error is not hidden by a cancel: after an error the status stays kSendError,
        // while after a success it becomes kSendCancel. A later success replaces either.
        if (v.sendStatus != kSendError) v.sendStatus = kSendCancel;
    });
}

// Takes back the count made before the send, as a cancel does, but sets the status whatever it
// was.
void Domain::onSendError(int32_t id, const Zeltrova::u8string&, const Zeltrova::u8string&) {
    removePendingSend(id, false);
    updateValues([](DocumentValues& v) {
        v.processedDocuments -= 1;
        v.sendStatus = kSendError;
    });
}

bool Domain::getDocumentInfo(int32_t id, DocumentInfo& info, ZeltrovaException& ex) {
    ReferencedPtr<zcomIDocumentManagerComponent> manager;
    if (!getDocumentManager(manager, ex)) {
        ZEX_ADD(ex, "Failed to get document manager");
        return false;
    }
    ReferencedPtr<zcomIDocument> document;
    const auto getDocument = [&](zcomIDispatch** object) {
        // Ids are held signed here but handed to the manager unsigned; the cast keeps all 32 bits,
        // so -1 would go out as 4294967295.
        return manager->getDocument(zcomVariant::fromUInt(static_cast<uint32_t>(id)), object);
    };
    if (!fetchInterface(getDocument, document, "Failed to get document", "Failed to get document", ex)) return false;
    if (!readDocumentInfo(document.get(), info, ex)) {
        ZEX_ADD(ex, "Failed to get document info");
        return false;
    }
    return true;
}

// The document is removed first and its backup dropped after that succeeded. If the removal fails,
// the document may still be pending, and a backup started ahead for it remains usable when its
// turn comes.
bool Domain::deleteDocument(int32_t id, ZeltrovaException& ex) {
    ReferencedPtr<zcomIDocumentManagerComponent> manager;
    if (!getDocumentManager(manager, ex)) {
        ZEX_ADD(ex, "Failed to get document manager");
        return false;
    }
    if (FAILED(manager->remove(zcomVariant::fromUInt(static_cast<uint32_t>(id))))) {
        ZEX_ADD(ex, "Failed to remove document");
        return false;
    }
    log("Document was deleted, id=" + unsignedText(id));
    backup_.dropStartedBackup(id);
    return true;
}

}  // namespace ZeltrovaServer
