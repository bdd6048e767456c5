/*
 * Answers questions about a folder tree of domains, inboxes and documents, keeping what it read in
 * memory while folder watches report no change. takeNotices has to run before the queries: it
 * turns change notices into forget calls, and the next query reads the disk again. Queries climb
 * down through watchRoot, watchDomain and keptInbox, setting a watch before reading; where a watch
 * cannot be had, they read the disk directly and keep nothing. Fault rules are taken from files
 * that are rewritten as rules are used. Apart from that state, the world holds event sinks by
 * source and appends to a journal under its own mutex.
 */
#include "CaptureWorld.h"

#include "Logs.h"
#include "qmdisk.h"

namespace zcapture {

namespace {

// Keeps each journal field on its line and column.
std::string escaped(std::string_view text) {
    // The backslash is doubled too, so a tab in the text (written as backslash, t) stays distinct
    // from a backslash and a t that were there already (written as two backslashes, t).
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

World::World(std::string root, qmdisk::Env* env)
    : root_(std::move(root)), env_(env), owner_(std::this_thread::get_id()) {}

std::string World::domainsDir() const { return qmdisk::joinPath(root_, "domains"); }

std::string World::domainDir(const std::string& domain) const { return qmdisk::joinPath(domainsDir(), domain); }

std::string World::domainFile(const std::string& domain, const char* leaf) const {
    return qmdisk::joinPath(domainDir(domain), leaf);
}

std::string World::journalPath() const { return qmdisk::joinPath(root_, "journal"); }

std::string World::documentSource(const std::string& domain, uint32_t id) {
    return "document:" + domain + "/" + std::to_string(id);
}

uint32_t World::addSink(const std::string& source, ReferencedPtr<zcomIDispatch> sink) {
    // Cookies start at 1 and come from one counter shared by all sources, so two sources do not
    // hand out the same cookie. The inner map sorts by cookie, which makes sinks() return them in
    // the order they were added.
    const uint32_t cookie = nextCookie_++;
    sinks_[source][cookie] = std::move(sink);
    return cookie;
}

bool World::removeSink(const std::string& source, uint32_t cookie) {
    auto it = sinks_.find(source);
    if (it == sinks_.end() || it->second.erase(cookie) == 0) return false;
    // hasSinks tests only whether the source has an entry, so an empty list must not stay behind.
    if (it->second.empty()) sinks_.erase(it);
    return true;
}

std::vector<ReferencedPtr<zcomIDispatch>> World::sinks(const std::string& source) const {
    // The result is a copy of the list, so sinks added or removed while a caller walks it do not
    // disturb the walk.
    std::vector<ReferencedPtr<zcomIDispatch>> out;
    auto it = sinks_.find(source);
    if (it != sinks_.end()) {
        for (const auto& entry : it->second) out.push_back(entry.second);
    }
    return out;
}

std::set<std::string> World::listDomains() {
    if (domainNamesKept_ && domainsWatch_ >= 0) return domainNames_;
    std::set<std::string> domains;
    std::vector<std::string> names;
    // The watch comes before the listing: a folder created while the listing runs then raises a
    // notice that clears domainNamesKept_. Without both watches the names are returned but not
    // kept.
    const bool watched = watchRoot();
    if (env_->getChildren(domainsDir(), names)) {
        for (const std::string& name : names) {
            if (name[0] != '.' && env_->isDirectory(domainDir(name))) domains.insert(name);
        }
    }
    if (watched) {
        domainNames_ = domains;
        domainNamesKept_ = true;
    }
    return domains;
}

// ---- what is kept between calls

int World::addWatch(const std::string& folder, WatchOwner owner) {
    const int handle = notices_.watch(folder);
    // The owner entry is how takeNotices finds out what a handle stands for. A negative handle
    // means the folder is not watched, and nothing is recorded.
    if (handle >= 0) watchOwners_[handle] = std::move(owner);
    return handle;
}

void World::dropWatch(int& handle) {
    // Taking the handle by reference and leaving it at -1 makes a second drop harmless and lets
    // the next use set the watch anew.
    if (handle < 0) return;
    notices_.unwatch(handle);
    watchOwners_.erase(handle);
    handle = -1;
}

bool World::watchRoot() {
    // Either watch may fail on its own, for instance while the domains folder does not exist. The
    // one that succeeded stays, and the next call tries only the other.
    if (rootWatch_ < 0) rootWatch_ = addWatch(root_, WatchOwner{Watched::Root, {}, 0});
    if (rootWatch_ >= 0 && domainsWatch_ < 0) domainsWatch_ = addWatch(domainsDir(), WatchOwner{Watched::Domains, {}, 0});
    return rootWatch_ >= 0 && domainsWatch_ >= 0;
}

World::KeptDomain* World::watchDomain(const std::string& domain) {
    if (domain.empty() || !watchRoot()) return nullptr;
    // The pointer returned leads into the map and stays valid while other domains come and go, but
    // not past forgetDomain for this one. If the watch fails the entry remains with folderWatch at
    // -1, and the next call tries again.
    KeptDomain& kept = keptDomains_[domain];
    if (kept.folderWatch < 0) kept.folderWatch = addWatch(domainDir(domain), WatchOwner{Watched::DomainFolder, domain, 0});
    return kept.folderWatch >= 0 ? &kept : nullptr;
}

World::KeptDomain* World::keptInbox(const std::string& domain) {
    KeptDomain* kept = watchDomain(domain);
    if (!kept) return nullptr;
    // Null tells the caller to read the inbox from disk itself. Otherwise the pending set is
    // usable, as long as takeNotices has applied the changes that came in.
    const std::string inbox = domainFile(domain, "inbox");
    if (kept->inboxWatch < 0) {
        kept->inboxKept = false;
        kept->inboxWatch = addWatch(inbox, WatchOwner{Watched::Inbox, domain, 0});
        if (kept->inboxWatch < 0) return nullptr;
    }
    if (!kept->inboxKept) {
        // Watched first, listed second: a change during the listing comes as a notice as well.
        kept->pending.clear();
        kept->unfinished.clear();
        std::vector<std::string> names;
        if (!env_->getChildren(inbox, names)) {
            // A watch without a listing behind it would be of no use, so it is given up and the
            // next call starts over with both.
            dropWatch(kept->inboxWatch);
            return nullptr;
        }
        for (const std::string& name : names) classify(*kept, domain, name);
        kept->inboxKept = true;
    }
    // A folder's content is not watched, so one that is not a document yet is looked at again.
    const std::vector<std::string> unfinished(kept->unfinished.begin(), kept->unfinished.end());
    // The loop runs over a copy of the names because classify inserts into and erases from the
    // unfinished set.
    for (const std::string& name : unfinished) classify(*kept, domain, name);
    return kept;
}

void World::classify(KeptDomain& kept, const std::string& domain, const std::string& name) {
    uint32_t id = 0;
    // A writer builds a folder under a "." name and renames it into place when it is complete.
    if (name.empty() || name[0] == '.' || !parseDocumentId(name, id)) return;
    const std::string folder = qmdisk::joinPath(domainFile(domain, "inbox"), name);
    // An id ends up in at most one of the two sets. An entry such as "12" without document.xml
    // goes to unfinished, moves to pending once the file is there, and leaves both when the entry
    // is gone.
    if (env_->isDirectory(folder) && env_->isFile(qmdisk::joinPath(folder, "document.xml"))) {
        kept.pending.insert(id);
        kept.unfinished.erase(name);
    } else {
        kept.pending.erase(id);
        if (env_->exists(folder)) {
            kept.unfinished.insert(name);
        } else {
            kept.unfinished.erase(name);
        }
    }
}

void World::forgetDocument(const std::string& domain, uint32_t id) {
    auto it = keptDocuments_.find({domain, id});
    if (it == keptDocuments_.end()) return;
    dropWatch(it->second.watch);
    // forgetAll passes the key of this very entry as domain, so domain must not be used after the
    // erase.
    keptDocuments_.erase(it);
}

void World::forgetDocuments(const std::string& domain) {
    for (auto it = keptDocuments_.begin(); it != keptDocuments_.end();) {
        if (it->first.first == domain) {
            dropWatch(it->second.watch);
            it = keptDocuments_.erase(it);
        } else {
            ++it;
        }
    }
}

void World::forgetInbox(KeptDomain& kept, const std::string& domain) {
    // Documents go as well, since their folders lie inside the inbox and what was read from them
    // is no longer vouched for.
    dropWatch(kept.inboxWatch);
    kept.inboxKept = false;
    kept.pending.clear();
    kept.unfinished.clear();
    forgetDocuments(domain);
}

void World::forgetDomain(const std::string& domain) {
    auto it = keptDomains_.find(domain);
    if (it == keptDomains_.end()) return;
    // The watches are dropped before the entry is erased because their handles are stored only
    // there. The domain argument may be the key of the erased entry, so it must not be read after
    // that.
    forgetInbox(it->second, domain);
    dropWatch(it->second.folderWatch);
    keptDomains_.erase(it);
}

void World::forgetAll() {
    while (!keptDomains_.empty()) forgetDomain(keptDomains_.begin()->first);
    while (!keptDocuments_.empty()) forgetDocument(keptDocuments_.begin()->first.first, keptDocuments_.begin()->first.second);
    // Dropping these two sets them to -1, so the next query rebuilds the watches from the root
    // down.
    dropWatch(domainsWatch_);
    dropWatch(rootWatch_);
    globalFaults_ = KeptFaults();
    domainNamesKept_ = false;
}

void World::takeNotices() {
    for (const FolderNotices::Notice& notice : notices_.take()) {
        // A negative handle names no watch, so there is no telling what changed and everything is
        // read again.
        if (notice.handle < 0) {
            forgetAll();
            continue;
        }
        auto owner = watchOwners_.find(notice.handle);
        if (owner == watchOwners_.end()) continue;  // a watch given up already
        // Copied, not referenced: the forget calls below erase entries of watchOwners_, this one
        // possibly among them, while its domain is still in use.
        const WatchOwner what = owner->second;
        const std::string& name = notice.name;
        switch (what.what) {
            case Watched::Root:
                // Here and in the cases below, an empty name concerns the watched folder itself,
                // so everything kept from that level down is dropped. A name concerns one entry in
                // it, and only what depends on that entry goes.
                if (name.empty() || name == "domains") {
                    forgetAll();
                } else if (name == "faults") {
                    globalFaults_.kept = false;
                }
                break;
            case Watched::Domains:
                domainNamesKept_ = false;
                if (name.empty()) {
                    forgetAll();
                } else {
                    // The name may belong to a domain that was removed, replaced or just created.
                    // In each case the next query looks at the folder afresh; for a domain not
                    // kept this does nothing.
                    forgetDomain(name);
                }
                break;
            case Watched::DomainFolder:
                if (name.empty()) {
                    forgetDomain(what.domain);
                } else if (name == "faults") {
                    keptDomains_[what.domain].faults.kept = false;
                } else if (name == "domain.xml") {
                    keptDomains_[what.domain].stateKept = false;
                } else if (name == "inbox") {
                    forgetInbox(keptDomains_[what.domain], what.domain);
                }
                break;
            case Watched::Inbox: {
                KeptDomain& kept = keptDomains_[what.domain];
                if (name.empty()) {
                    forgetInbox(kept, what.domain);
                    break;
                }
                uint32_t id = 0;
                // The entry under this id may now be a different folder, so the description read
                // from the old one is dropped before the entry is sorted again.
                if (parseDocumentId(name, id)) forgetDocument(what.domain, id);
                if (kept.inboxKept) classify(kept, what.domain, name);
                break;
            }
            case Watched::Document:
                forgetDocument(what.domain, what.id);
                if (auto kept = keptDomains_.find(what.domain); kept != keptDomains_.end() && kept->second.inboxKept) {
                    // A change inside the folder can add or remove document.xml, so the id may
                    // have to move between pending and unfinished.
                    classify(kept->second, what.domain, std::to_string(what.id));
                }
                break;
        }
    }
}

bool World::domainExists(const std::string& domain) {
    // A watched folder exists until a notice says otherwise.
    return watchDomain(domain) != nullptr || env_->isDirectory(domainDir(domain));
}

bool World::readDomainState(const std::string& domain, DomainState& state, std::string& error) {
    // watchDomain runs before the file is read, so a write that comes later brings a notice
    // clearing stateKept. A failed read keeps nothing and is tried again on the next call.
    KeptDomain* kept = watchDomain(domain);
    if (kept && kept->stateKept) {
        state = kept->state;
        return true;
    }
    if (!zcapture::readDomainState(env_, domainFile(domain, "domain.xml"), state, error)) return false;
    if (kept) {
        kept->state = state;
        kept->stateKept = true;
    }
    return true;
}

void World::forgetDomainState(const std::string& domain) {
    // Notices are applied only in takeNotices, so without this a read later in the same call would
    // still get the state from before the write.
    if (auto it = keptDomains_.find(domain); it != keptDomains_.end()) it->second.stateKept = false;
}

size_t World::pendingCount(const std::string& domain) {
    if (const KeptDomain* kept = keptInbox(domain)) return kept->pending.size();
    return listPendingDocuments(env_, domainFile(domain, "inbox")).size();
}

bool World::pendingAt(const std::string& domain, size_t position, uint32_t& id) {
    KeptDomain* kept = keptInbox(domain);
    if (!kept) {
        const auto ids = listPendingDocuments(env_, domainFile(domain, "inbox"));
        if (position >= ids.size()) return false;
        id = ids[position];
        return true;
    }
    // A folder that lost its document.xml in place brings no notice of the inbox: the chosen one is made sure of.
    while (position < kept->pending.size()) {
        // With pending ids 3, 5, 9 and position 1, id 5 is checked. If its document.xml is gone,
        // classify takes 5 out, position 1 is now 9, and that is checked next. The id is
        // meaningful only when true is returned.
        id = *std::next(kept->pending.begin(), static_cast<std::ptrdiff_t>(position));
        const std::string name = std::to_string(id);
        if (env_->isFile(qmdisk::joinPath(qmdisk::joinPath(domainFile(domain, "inbox"), name), "document.xml"))) {
            return true;
        }
        classify(*kept, domain, name);
    }
    return false;
}

World::ReadResult World::readDocument(const std::string& domain, uint32_t id, InboxDocument& doc, std::string& error) {
    if (auto it = keptDocuments_.find({domain, id}); it != keptDocuments_.end()) {
        doc = it->second.doc;
        return ReadResult::Read;
    }
    const std::string folder = qmdisk::joinPath(domainFile(domain, "inbox"), std::to_string(id));
    if (!env_->isFile(qmdisk::joinPath(folder, "document.xml"))) return ReadResult::NotPending;
    // Watched before it is read, so that any later change of the folder drops what is kept.
    int watch = keptInbox(domain) ? addWatch(folder, WatchOwner{Watched::Document, domain, id}) : -1;
    if (!readInboxDocument(env_, folder, id, doc, error)) {
        // The watch is not in keptDocuments_ yet, so no forget call would find it; it has to be
        // dropped here.
        dropWatch(watch);
        return ReadResult::Unreadable;
    }
    if (watch >= 0) {
        // The server works on one document at a time; a few kept are plenty.
        if (keptDocuments_.size() >= 8) forgetDocument(keptDocuments_.begin()->first.first, keptDocuments_.begin()->first.second);
        // The entry dropped to make room is the first in order of domain and id, not the oldest
        // one. Without a watch the description is returned but not kept, as nothing would say when
        // it goes stale.
        keptDocuments_[{domain, id}] = KeptDocument{watch, doc};
    }
    return ReadResult::Read;
}

Fault World::takeFault(std::string_view call, const std::string& domain) {
    Fault fault;
    if (!domain.empty()) {
        KeptDomain* kept = watchDomain(domain);
        // The domain's own rules come first, and the global file is consulted only when none of
        // them fires. An empty domain goes straight to the global file.
        if (takeFaultFrom(domainFile(domain, "faults"), kept ? &kept->faults : nullptr, call, fault)) return fault;
    }
    takeFaultFrom(qmdisk::joinPath(root_, "faults"), watchRoot() ? &globalFaults_ : nullptr, call, fault);
    return fault;
}

bool World::takeFaultFrom(const std::string& path, KeptFaults* kept, std::string_view call, Fault& fault) {
    KeptFaults now;
    if (kept && kept->kept) {
        now = *kept;
    } else {
        // Absence is kept like content: while watched, a missing faults file costs no further disk
        // access until a notice names it. A file that cannot be read counts as missing.
        now.present = env_->exists(path) && qmdisk::readFileToString(env_, path, now.text);
        now.kept = true;
        // Kept only when watched: the watch was set before the file was read.
        if (kept) *kept = now;
    }
    if (!now.present) return false;
    FaultsFile file;
    std::vector<std::string> warnings;
    file.parse(now.text, warnings);
    if (!warnings.empty() && reportedFaults_[path] != now.text) {
        reportedFaults_[path] = now.text;
        for (const std::string& w : warnings) ZSYSLOG(2, "Capture simulation: " + path + ", " + w + " (ignored)");
    }
    if (!file.take(call, fault)) return false;
    // The file shows what is left, so writing the same rules again arms them again.
    if (kept) kept->kept = false;
    // Only the local copy of the rules has used up a count, and the file carries that over to the
    // next call. If the write fails the fault still fires, and the next call reads the old count
    // again.
    if (!qmdisk::writeFileAtomically(env_, file.text(), path)) {
        ZSYSLOG(1, "Capture simulation: cannot update " + path);
    }
    return true;
}

void World::journal(std::string_view call, std::string_view domain, std::string_view detail, std::string_view result) {
    // There are always four columns: tabs inside a field are escaped, and an empty domain is
    // written as "-".
    const std::string line = escaped(call) + "\t" + (domain.empty() ? std::string("-") : escaped(domain)) + "\t" +
                             escaped(detail) + "\t" + escaped(result) + "\n";
    qmbase::ThreadMutexGuard guard(journalMutex_);
    // The file stays open while it is the one at the journal's path; one removed or replaced is opened anew.
    qmdisk::FileId id;
    const bool same = journalFile_ && env_->getFileId(journalPath(), id) && id == journalId_;
    if (!same) {
        journalFile_ = env_->newAppendableFile(journalPath(), 0644);
        // Without the id of the opened file, later calls could not tell whether it was replaced,
        // so it is closed and this line is only reported as lost.
        if (!journalFile_ || !env_->getFileId(journalPath(), journalId_)) journalFile_.reset();
    }
    if (!journalFile_ || !journalFile_->append(line)) {
        // Closing after a failed append makes the next call open the journal again; the failed
        // line is not retried.
        journalFile_.reset();
        ZSYSLOG(1, "Capture simulation: cannot write the journal " + journalPath());
    }
}

}  // namespace zcapture
