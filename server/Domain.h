// One configured domain of the capture application and its session: found, put into service mode, connected,
// checked on the Processor's thread, its received documents processed and sent, and its daily log.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BackupWriter.h"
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

// The results of savePackagePages.
enum ProcessResult { kProcessed = 0, kResultMissingData = 1, kResultFailed = 2, kResultError = 3 };

// The document that the document loop works on, as the loop holds it: the first of the pending documents, its id,
// and the pending list (the next documents on it are backed up meanwhile).
struct LoopDocument {
    zcomIDocument* document = nullptr;
    int32_t id = 0;
    zcomIDocuments* pending = nullptr;
    int32_t pendingCount = 0;
};

class Domain {
public:
    // logFolder ends in "/"; backupFolder is empty when documents are not backed up; env holds the daily log and
    // the backups.
    Domain(const Zeltrova::u8string& name, const Zeltrova::u8string& user, const Zeltrova::u8string& password,
           const Zeltrova::u8string& logFolder, const Zeltrova::u8string& backupFolder, Domain_Progress* progress,
           qmdisk::Env* env = qmdisk::Env::Default());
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

    // Backup into a new document folder below the backup folder, built under a hidden name and renamed into place
    // once whole on disk: kProcessed; kResultMissingData while a page is not valid yet; kResultFailed with the
    // reason in ex. Nothing of a backup that was not made stays behind.
    virtual int backupDocument(zcomIDocument* document, ZeltrovaException& ex);
    // Saves one page as <folder>/<position + 1><extension>; name receives the saved file's name. False with the
    // reason in ex.
    virtual bool savePageFile(const std::string& folder, zcomIPage* page, int position, Zeltrova::u8string& name,
                              ZeltrovaException& ex);
    // Puts together the text of a backup's document.xml: the document's attributes and the saved files with their
    // types. False with the reason in ex when the attributes cannot be read or a value cannot be held.
    virtual bool writeDocumentXml(zcomIDocument* document, const std::vector<Zeltrova::u8string>& names,
                                  const std::vector<Zeltrova::u8string>& types, std::string& text,
                                  ZeltrovaException& ex);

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
    bool getConfiguration(ReferencedPtr<zcomIDomainConfiguration>& configuration, const char* getFailure,
                          const char* queryFailure, ZeltrovaException& ex);
    bool getMainFrame(ReferencedPtr<zcomIMainFrame>& frame, ZeltrovaException& ex);
    // For a domain that another user held at the preparation: released becomes true when that session has ended
    // (status 0) or now belongs to our user (then put into service mode), so that the check may go on; it stays
    // false while the other user keeps it. False with ex on a failure.
    bool takeOverReleasedDomain(int32_t status, bool& released, ZeltrovaException& ex);
    // A page of a document to back up.
    struct BackupPage {
        ReferencedPtr<zcomIPage> page;
        Zeltrova::u8string type;
    };
    // A backup whose pages are saved and whose folder the backup writer makes whole.
    struct StartedBackup {
        std::string stamp, name;  // its folder's name once in place, and the stamp that name is of
        std::string partial;      // the hidden folder
        std::shared_ptr<BackupWriter::Ticket> ticket;
    };
    static bool isPackageType(Zeltrova::u8string type);
    // The pages of a document, every one valid: kProcessed; kResultMissingData while one is not valid yet;
    // kResultFailed with the reason in ex.
    int listBackupPages(zcomIDocument* document, std::vector<BackupPage>& pages, ZeltrovaException& ex);
    // Saves the pages into a new hidden folder and hands the rest to the backup writer: kProcessed with started,
    // else kResultFailed with the reason in ex and no folder left.
    int startBackup(zcomIDocument* document, const std::vector<BackupPage>& pages, StartedBackup& started,
                    ZeltrovaException& ex);
    // Removes the hidden folders that an earlier run left: none of them is a backup that was made.
    void removeEarlierPartials();
    // Removes a hidden backup folder that is not a backup; one that cannot be removed is noted, with the reason
    // in ex, and tried again later.
    void discardBackupFolder(const std::string& folder, ZeltrovaException& ex);
    // Tries again to remove the hidden folders that could not be removed.
    void removeLeftovers();
    // Saves the pages into the hidden folder partial and fills job with what the writer needs; false with the
    // reason in ex (the caller removes the folder).
    bool saveBackupFiles(zcomIDocument* document, const std::vector<BackupPage>& pages, const std::string& partial,
                         BackupWriter::Job& job, ZeltrovaException& ex);
    // Waits until the writer has made the folder whole and moves it into place, durably: kProcessed, else
    // kResultFailed with the reason in ex and no folder in view.
    int finishBackup(const StartedBackup& started, ZeltrovaException& ex);
    // Renames the whole hidden folder to its name, or the next free one of its stamp, which folder receives; false
    // with the reason in ex.
    bool moveIntoPlace(const StartedBackup& started, std::string& folder, ZeltrovaException& ex);
    // Backs the current document up unless that is done in this run, finishing a backup started ahead, and starts
    // the backups of the next pending documents meanwhile: kProcessed once the backup is whole on disk, else as
    // backupDocument.
    int backupBeforeOpening(const LoopDocument& current, ZeltrovaException& ex);
    // Starts the backups of the documents after the first of the count pending ones that have a package page and
    // none yet, skipping the document current.
    void backupAhead(zcomIDocuments* pending, int32_t count, int32_t current);
    // Waits for the backup started ahead for the document id, if any, and removes it: the document was not
    // processed.
    void dropStartedBackup(int32_t id);
    void dropStartedBackups();
    // Drops the backups started ahead whose documents are no longer among the first pending ones.
    void keepBackupsAheadOf(zcomIDocuments* documents, int32_t count);
    // Ends the backups: those started ahead are dropped, the writer's threads end, and the hidden folders that
    // could not be removed are tried once more (the daily log names those that stay).
    void closeBackups();
    // The next backup folder name of a stamp: the stamp, then "<stamp>-1", "-2" and so on within one stamp.
    std::string nextBackupName(const std::string& stamp);
    // Moves the names of the stamp on past every one that the backup folder holds already.
    void skipTakenBackupNames(const std::string& stamp);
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
    // Backups (Processor's thread only): the documents backed up in this run and not sent yet, those whose backup
    // was started ahead of their turn, the stamp of the last backup folder with the next suffix for it, and whether
    // leftovers of earlier runs were removed. The writer's threads run while the domain is prepared.
    std::set<int32_t> backedUp_;
    std::map<int32_t, StartedBackup> startedBackups_;
    std::unique_ptr<BackupWriter> backupWriter_;
    std::string backupStamp_;
    int64_t backupSuffix_ = 0;
    bool partialsCleared_ = false;         // unfinished backups of earlier runs removed
    std::vector<std::string> leftovers_;  // hidden backup folders that could not be removed yet
    ReferencedPtr<zcomIDomain> domain_;
};

// Reads the attribute list of a document into info (rows of name and value).
bool readDocumentInfo(zcomIDocument* document, DocumentInfo& info, ZeltrovaException& ex);

}  // namespace ZeltrovaServer
