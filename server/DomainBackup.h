// The backups of one domain's received documents. Before a package page is opened, the document's pages are saved
// into a new document folder below the domain's backup folder, with a document.xml that lists its attributes and
// files. The folder is built under a hidden name, made durable by the backup writer's threads, and renamed into
// place when whole; that rename is synced before the package is opened, so a hidden folder is never a backup that
// was made: one that stays behind (an unfinished backup, a backup ahead of a document that went, one that could not
// be moved into place) is removed, at the latest by the next start. Only the server's account may read the backups.
// The next pending documents are backed up while the first one is processed.
//
// Threads: every operation runs on the Processor's thread (the domain's document loop and its web requests, which
// the Processor runs). The writer's threads start with the first backup and end at close; they only do file work.
// Failures that belong to no document's turn (a hidden folder that cannot be removed) go to the daily log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BackupWriter.h"
#include "DocumentLoop.h"
#include "Env.h"
#include "Logs.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"
#include "zcomCapture.h"

namespace ZeltrovaServer {

class DomainBackup {
public:
    // folder is the domain's backup folder, empty when documents are not backed up; env holds the backups; log is the
    // domain's daily log, which outlives this object.
    DomainBackup(const std::string& folder, qmdisk::Env* env, qmutils::LogFormater& log);
    // As close.
    ~DomainBackup();
    DomainBackup(const DomainBackup&) = delete;
    DomainBackup& operator=(const DomainBackup&) = delete;

    // Whether documents are backed up at all.
    bool enabled() const { return !folder_.empty(); }

    // Backup into a new document folder below the backup folder, built under a hidden name and renamed into place
    // once whole on disk: kProcessed; kResultMissingData while a page is not valid yet; kResultFailed with the
    // reason in ex. Nothing of a backup that was not made stays behind.
    int backupDocument(zcomIDocument* document, ZeltrovaException& ex);
    // Backs the current document up unless that is done in this run, finishing a backup started ahead, and starts
    // the backups of the next pending documents meanwhile: kProcessed once the backup is whole on disk, else as
    // backupDocument.
    int backupBeforeOpening(const LoopDocument& current, ZeltrovaException& ex);
    // The document id has left the pending list (it was sent): should it come back, it is backed up again.
    void forgetBackedUp(int32_t id);
    // Drops the backups started ahead whose documents are no longer among the first of the count pending ones.
    void keepBackupsAheadOf(zcomIDocuments* pending, int32_t count);
    // Waits for the backup started ahead for the document id, if any, and removes it: the document was not
    // processed (deleted, or gone from the application).
    void dropStartedBackup(int32_t id);
    // Ends the backups: those started ahead are dropped, the writer's threads end, and the hidden folders that
    // could not be removed are tried once more (the daily log names those that stay). A later backup starts anew.
    void close();

private:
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

    void log(const std::string& line);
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
    // Saves one page as <folder>/<position + 1><extension>; name receives the saved file's name. False with the
    // reason in ex.
    bool savePageFile(const std::string& folder, zcomIPage* page, int position, Zeltrova::u8string& name,
                      ZeltrovaException& ex);
    // Puts together the text of a backup's document.xml: the document's attributes and the saved files with their
    // types. False with the reason in ex when the attributes cannot be read or a value cannot be held.
    bool writeDocumentXml(zcomIDocument* document, const std::vector<Zeltrova::u8string>& names,
                          const std::vector<Zeltrova::u8string>& types, std::string& text, ZeltrovaException& ex);
    // Waits until the writer has made the folder whole and moves it into place, durably: kProcessed, else
    // kResultFailed with the reason in ex and no folder in view.
    int finishBackup(const StartedBackup& started, ZeltrovaException& ex);
    // Renames the whole hidden folder to its name, or the next free one of its stamp, which folder receives; false
    // with the reason in ex.
    bool moveIntoPlace(const StartedBackup& started, std::string& folder, ZeltrovaException& ex);
    // Starts the backups of the documents after the first of the count pending ones that have a package page and
    // none yet, skipping the document current.
    void backupAhead(zcomIDocuments* pending, int32_t count, int32_t current);
    void dropStartedBackups();
    // The next backup folder name of a stamp: the stamp, then "<stamp>-1", "-2" and so on within one stamp.
    std::string nextBackupName(const std::string& stamp);
    // Moves the names of the stamp on past every one that the backup folder holds already.
    void skipTakenBackupNames(const std::string& stamp);

    const std::string folder_;
    qmdisk::Env* const env_;
    qmutils::LogFormater& log_;
    // The documents backed up in this run and not sent yet, and those whose backup was started ahead of their turn.
    std::set<int32_t> backedUp_;
    std::map<int32_t, StartedBackup> startedBackups_;
    std::unique_ptr<BackupWriter> writer_;  // made by the first backup, ended by close
    // The stamp of the last backup folder, with the next suffix for it.
    std::string backupStamp_;
    int64_t backupSuffix_ = 0;
    bool partialsCleared_ = false;        // unfinished backups of earlier runs removed
    std::vector<std::string> leftovers_;  // hidden backup folders that could not be removed yet
};

}  // namespace ZeltrovaServer
