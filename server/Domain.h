// One configured domain of the capture application and its session: found, put into service mode, connected,
// checked on the Processor's thread, its received documents processed and sent, and its daily log.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "DocumentLoop.h"
#include "DomainBackup.h"
#include "EarthTime.h"
#include "Env.h"
#include "Logs.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"
#include "zcomCapture.h"

namespace ZeltrovaServer {

class DocumentListener;

// Asked by a domain's document loop whether it may take the next document.
class Domain_Progress {
public:
    virtual bool canContinue() = 0;

protected:
    ~Domain_Progress() = default;
};

// The attributes of one document by name.
using DocumentInfo = std::map<Zeltrova::u8string, Zeltrova::u8string>;

// Domain states.
enum DomainState { kNotInitialized = 0, kNotExists = 1, kInactive = 2, kNotConnected = 3, kConnected = 4 };
// Last document states.
enum DocumentStatus { kNoDocuments = 0, kDocumentOk = 1, kMissingData = 2, kDocumentFailed = 3, kCommitFailed = 4 };
// Send states: the outcome of the last send event.
enum SendStatus { kNoSend = 0, kSendSuccess = 1, kSendCancel = 2, kSendError = 3 };

const char* domainStateText(int state);
const char* documentStatusText(int status);

// The statistics of a domain's document loop, read whole by other threads.
struct DocumentValues {
    int32_t lastDocumentStatus = kNoDocuments;
    int32_t sendStatus = kNoSend;
    int32_t pendingDocuments = 0;
    int32_t processedDocuments = 0;
    int32_t pageCount = 0;
    int32_t lastProcessingTime = 0;   // milliseconds
    int32_t totalProcessingTime = 0;  // milliseconds
    int32_t documentId = -1;
    qmbase::EarthTime timeOpened;
    qmbase::EarthTime timeProcessed;
};

// The status that the console and the web pages show for the last document: a send that failed shows as
// kCommitFailed whatever the document's own status.
int shownDocumentStatus(const DocumentValues& values);

class Domain {
public:
    // logFolder ends in "/"; backupFolder is empty when documents are not backed up; env holds the daily log and
    // the backups.
    Domain(const Zeltrova::u8string& name, const Zeltrova::u8string& user, const Zeltrova::u8string& password,
           const Zeltrova::u8string& logFolder, const Zeltrova::u8string& backupFolder, Domain_Progress* progress,
           qmdisk::Env* env);
    // Closes a domain that is not in state 0 and drops what it still holds.
    virtual ~Domain();
    Domain(const Domain&) = delete;
    Domain& operator=(const Domain&) = delete;

    // Session (every operation adds its message to ex and answers false on failure).
    // Sets the four values that make the domain work without anyone at the screen.
    virtual bool applyServiceConfiguration(ZeltrovaException& ex);
    // Finds the domain of the name in the application; a domain it does not know becomes state 1 (true).
    virtual bool findDomain(zcomIApplication* application, ZeltrovaException& ex);
    // Connects an offline domain; a refused connect leaves state 2 with its error (true).
    virtual bool activate(ZeltrovaException& ex);

    // Documents (run on the Processor's thread).
    // Gets the pending documents from the document manager and runs the document loop over them.
    virtual bool processPendingDocuments(ZeltrovaException& ex);
    // The document loop: while the domain stays connected, takes the first pending document, saves its package
    // pages and sends it; ends when none is left, one waits for its pages or fails, or the progress says stop.
    virtual bool runDocumentLoop(zcomIDocuments* documents, ZeltrovaException& ex);
    // Writes the document's id and attributes to the daily log.
    virtual bool logDocumentInfo(zcomIDocument* document, ZeltrovaException& ex);
    virtual bool getDocumentManager(ReferencedPtr<zcomIDocumentManagerComponent>& manager, ZeltrovaException& ex);
    // Checks that every page of the current document is there and saves its package pages; a ProcessResult.
    virtual int savePackagePages(const LoopDocument& current, ZeltrovaException& ex);
    // One page of the current document: a package page goes to processPackage, others need nothing.
    virtual int processPage(const LoopDocument& current, zcomIPage* page, ZeltrovaException& ex);
    // Backs the current document up when configured, then opens, saves and closes its package page.
    virtual int processPackage(const LoopDocument& current, zcomIPage* page, ZeltrovaException& ex);

    // Stores a new state and writes its daily-log line; nothing when the state and its error are unchanged.
    virtual void setState(int state, const ZeltrovaException& record);

    // Send events of documents sent by the loop.
    virtual void onSendSuccess(int32_t id);
    virtual void onSendCancel(int32_t id);
    virtual void onSendError(int32_t id, const Zeltrova::u8string& text1, const Zeltrova::u8string& text2);

    // Finds the domain and, when the capture application holds it connected, checks the user and applies the
    // service configuration.
    virtual bool prepare(zcomIApplication* application, ZeltrovaException& ex);
    // The periodic check: activates an offline domain or runs the document loop of a connected one.
    virtual bool check(ZeltrovaException& ex);
    // Waits a little for outstanding send events, drops the listeners, disconnects and returns to state 0.
    virtual void close();
    virtual bool showMainFrame(bool visible, ZeltrovaException& ex);
    virtual bool isMainFrameVisible(bool& visible, ZeltrovaException& ex);
    virtual bool getDocumentInfo(int32_t id, DocumentInfo& info, ZeltrovaException& ex);
    virtual bool deleteDocument(int32_t id, ZeltrovaException& ex);

    // Asks whether the domain is connected, reconnecting when not; sets state 4 or 3.
    bool validateConnection(ZeltrovaException& ex);

    // Readers for other threads: each answers one whole value.
    const Zeltrova::u8string& name() const { return name_; }
    const Zeltrova::u8string& backupFolder() const { return backupFolder_; }
    int state() const { return state_; }
    DocumentValues values() const;
    ZeltrovaException lastError() const;
    size_t pendingSendCount() const { return pendingSends_.size(); }
    // Today's daily log file.
    std::string dailyLogPath() const { return dailyLog_.currentPath(); }
    // The domain's backups (Processor's thread only).
    DomainBackup& backup() { return backup_; }

private:
    struct PendingSend {
        int32_t id;
        ReferencedPtr<zcomIDocument> document;
        ReferencedPtr<DocumentListener> listener;
    };

    void log(const std::string& line);
    // Stores a state without a daily-log line.
    void enterState(int state);
    void setLastError(const ZeltrovaException& record);
    // Changes the statistics under their lock.
    template <class F>
    void updateValues(F change) {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        change(values_);
    }
    // Unadvises and drops every pending send.
    void dropPendingSends();
    // Drops the pending send of id, unadvising its listener when unadvise is set; false when there was none.
    bool removePendingSend(int32_t id, bool unadvise);
    // The domain's main frame; false with the reason in ex.
    bool getMainFrame(ReferencedPtr<zcomIMainFrame>& frame, ZeltrovaException& ex);
    // For a domain that another user held at the preparation: released becomes true when that session has ended
    // (status 0) or now belongs to our user (then put into service mode), so that the check may go on; it stays
    // false while the other user keeps it. False with ex on a failure.
    bool takeOverReleasedDomain(int32_t status, bool& released, ZeltrovaException& ex);
    // Reads the status into status; false with ex on failure.
    bool readStatus(int32_t& status, ZeltrovaException& ex);
    // One document of the loop once savePackagePages has run.
    struct ProcessedDocument {
        zcomIDocument* document = nullptr;
        int32_t id = 0;
        bool isNew = false;  // not the document that the last turn of the loop looked at
        int result = kProcessed;
        int64_t elapsedMs = 0;
        ZeltrovaException record;  // why it was not processed
    };
    // Makes id the loop's current document; isNew when it is not the one before, whose attributes are then logged.
    // False with ex when they cannot be.
    bool noteCurrentDocument(zcomIDocument* document, int32_t id, bool& isNew, ZeltrovaException& ex);
    // Marks the document opened and saves its package pages, timed: the document's turn up to its sending.
    ProcessedDocument savePackagePagesTimed(const LoopDocument& current, bool isNew);
    // What the document loop does next: take the next document, end well, or end with the failure in ex.
    enum class LoopStep { kNextDocument, kStop, kFail };
    // Logs and records a document that was not processed (missing data, failed, an error of the application).
    LoopStep recordUnprocessed(const ProcessedDocument& processed, ZeltrovaException& ex);
    // Counts a processed document and sends it; a send the application refuses shows as a commit failure.
    LoopStep sendProcessed(zcomIDocuments* documents, const ProcessedDocument& processed, ZeltrovaException& ex);

    const Zeltrova::u8string name_, user_, password_, logFolder_, backupFolder_;
    qmdisk::Env* env_;
    qmutils::DailyLogger dailyLog_;
    qmutils::LogFormater logWriter_;
    Domain_Progress* progress_;
    std::atomic<int> state_{kNotInitialized};
    // Whether the current state 2 has had its daily-log line, and for which record (Processor's thread only).
    bool inactiveLogged_ = false;
    ZeltrovaException inactiveRecord_;
    // Another user held the session at the preparation and has not given it up since (Processor's thread only).
    bool heldByOtherUser_ = false;

    mutable std::mutex valuesMutex_;  // guards values_ and lastError_
    DocumentValues values_;
    ZeltrovaException lastError_;

    std::list<PendingSend> pendingSends_;  // Processor's thread only
    DomainBackup backup_;  // after the daily log it writes to; its writer's threads run while the domain is prepared
    ReferencedPtr<zcomIDomain> domain_;
};

// Reads the attribute list of a document into info (rows of name and value).
bool readDocumentInfo(zcomIDocument* document, DocumentInfo& info, ZeltrovaException& ex);

}  // namespace ZeltrovaServer
