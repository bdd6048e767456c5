// The shared state of one simulated capture application: its world folder, the thread that owns it, the event
// sinks advised on its objects, the events waiting for delivery, and its journal.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "CaptureFaults.h"
#include "CaptureFiles.h"
#include "CaptureNotices.h"
#include "Env.h"
#include "ThreadMutex.h"
#include "zcomVariant.h"

namespace zcapture {

// An event waiting for the owning thread's next call.
struct PendingEvent {
    std::string source;  // the sink list it goes to (see World::applicationSource, documentSource)
    DISPID dispId = 0;
    std::string domain;             // domain events: the domain handed to the sink
    std::vector<zcomVariant> args;  // other events: the arguments, last first
    std::string description;        // for the journal
};

class World {
public:
    // root is the world folder; env carries all file access and must outlive the world.
    World(std::string root, qmdisk::Env* env);
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    const std::string& root() const { return root_; }
    qmdisk::Env* env() const { return env_; }

    std::string domainsDir() const;
    std::string domainDir(const std::string& domain) const;
    std::string domainFile(const std::string& domain, const char* leaf) const;
    // "journal" in the world folder.
    std::string journalPath() const;

    // The creating thread owns the world; only it may call, so the state below needs no lock. Other threads
    // reach nothing but the journal.
    bool isOwnerThread() const { return std::this_thread::get_id() == owner_; }

    // Call nesting on the owning thread: events are delivered only by the outermost call.
    int enterCall() { return ++depth_; }
    void leaveCall() { --depth_; }

    // Sink lists by source: the application's domain listeners and each document's send listeners.
    static std::string applicationSource() { return "application"; }
    static std::string documentSource(const std::string& domain, uint32_t id);
    // Keeps sink (already asked for the event interface) under a new cookie.
    uint32_t addSink(const std::string& source, ReferencedPtr<zcomIDispatch> sink);
    // False when the source has no sink of that cookie.
    bool removeSink(const std::string& source, uint32_t cookie);
    // The sinks of a source at this moment.
    std::vector<ReferencedPtr<zcomIDispatch>> sinks(const std::string& source) const;
    bool hasSinks(const std::string& source) const { return sinks_.count(source) != 0; }

    void queueEvent(PendingEvent event) { events_.push_back(std::move(event)); }
    // Takes every event queued so far.
    std::deque<PendingEvent> takeEvents() { return std::exchange(events_, {}); }

    // The domain folders known at the last look, for the created and removed events.
    std::set<std::string>& knownDomains() { return knownDomains_; }
    // The domain folder names now.
    std::set<std::string> listDomains();

    // What the world's files hold is kept between calls while change notices say it is unchanged; every call
    // on the owning thread first takes the notices that came, so a change made before a call is seen by it.
    void takeNotices();

    // The number of pending documents of the domain's inbox (see listPendingDocuments).
    size_t pendingCount(const std::string& domain);
    // The id of the pending document at position (ascending ids); false when there are not that many.
    bool pendingAt(const std::string& domain, size_t position, uint32_t& id);
    enum class ReadResult { Read, NotPending, Unreadable };
    // A pending document's description; error holds the reason when it cannot be read.
    ReadResult readDocument(const std::string& domain, uint32_t id, InboxDocument& doc, std::string& error);

    // Whether the domain's folder exists.
    bool domainExists(const std::string& domain);
    // The domain's domain.xml (see readDomainState in CaptureFiles.h).
    bool readDomainState(const std::string& domain, DomainState& state, std::string& error);
    // After the application wrote domain.xml itself.
    void forgetDomainState(const std::string& domain);

    // Fires the first rule for call in the domain's faults file, else in the global one, using one count.
    Fault takeFault(std::string_view call, const std::string& domain);

    // Appends "<call>\t<domain>\t<detail>\t<result>" to the journal; any thread may call.
    void journal(std::string_view call, std::string_view domain, std::string_view detail, std::string_view result);

private:
    // A faults file as last read: absent, or its text.
    struct KeptFaults {
        bool kept = false;
        bool present = false;
        std::string text;
    };
    // What is kept of one domain folder. Each watch handle is -1 while the folder is not watched.
    struct KeptDomain {
        int folderWatch = -1;
        int inboxWatch = -1;
        KeptFaults faults;
        bool stateKept = false;
        DomainState state;
        bool inboxKept = false;
        std::set<uint32_t> pending;
        // Entries named by an id that are not (yet) a document folder with document.xml; looked at on every use,
        // as their content is not watched.
        std::set<std::string> unfinished;
    };
    struct KeptDocument {
        int watch = -1;
        InboxDocument doc;
    };
    enum class Watched { Root, Domains, DomainFolder, Inbox, Document };
    struct WatchOwner {
        Watched what;
        std::string domain;
        uint32_t id = 0;
    };

    bool takeFaultFrom(const std::string& path, KeptFaults* kept, std::string_view call, Fault& fault);
    int addWatch(const std::string& folder, WatchOwner owner);
    void dropWatch(int& handle);
    // Each watched only when the level above it is.
    bool watchRoot();
    KeptDomain* watchDomain(const std::string& domain);
    KeptDomain* keptInbox(const std::string& domain);
    // Puts one inbox entry where it belongs now: pending, unfinished or gone.
    void classify(KeptDomain& kept, const std::string& domain, const std::string& name);
    void forgetAll();
    void forgetDomain(const std::string& domain);
    void forgetInbox(KeptDomain& kept, const std::string& domain);
    void forgetDocument(const std::string& domain, uint32_t id);
    void forgetDocuments(const std::string& domain);

    const std::string root_;
    qmdisk::Env* const env_;
    const std::thread::id owner_;
    qmbase::ThreadMutex journalMutex_;
    std::unique_ptr<qmdisk::WritableFile> journalFile_;  // open while it is the file at the journal's path
    qmdisk::FileId journalId_;
    FolderNotices notices_;
    std::map<int, WatchOwner> watchOwners_;
    int rootWatch_ = -1;
    int domainsWatch_ = -1;
    KeptFaults globalFaults_;
    bool domainNamesKept_ = false;
    std::set<std::string> domainNames_;
    std::map<std::string, KeptDomain> keptDomains_;
    std::map<std::pair<std::string, uint32_t>, KeptDocument> keptDocuments_;
    int depth_ = 0;
    uint32_t nextCookie_ = 1;
    std::map<std::string, std::map<uint32_t, ReferencedPtr<zcomIDispatch>>> sinks_;
    std::deque<PendingEvent> events_;
    std::set<std::string> knownDomains_;
    // The faults file text last reported on, by path, so each problem is reported once.
    std::map<std::string, std::string> reportedFaults_;
};

}  // namespace zcapture
