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
    std::set<std::string> listDomains() const;

    // Fires the first rule for call in the domain's faults file, else in the global one, using one count.
    Fault takeFault(std::string_view call, const std::string& domain);

    // Appends "<call>\t<domain>\t<detail>\t<result>" to the journal; any thread may call.
    void journal(std::string_view call, std::string_view domain, std::string_view detail, std::string_view result);

private:
    bool takeFaultFrom(const std::string& path, std::string_view call, Fault& fault);

    const std::string root_;
    qmdisk::Env* const env_;
    const std::thread::id owner_;
    qmbase::ThreadMutex journalMutex_;
    int depth_ = 0;
    uint32_t nextCookie_ = 1;
    std::map<std::string, std::map<uint32_t, ReferencedPtr<zcomIDispatch>>> sinks_;
    std::deque<PendingEvent> events_;
    std::set<std::string> knownDomains_;
    // The faults file text last reported on, by path, so each problem is reported once.
    std::map<std::string, std::string> reportedFaults_;
};

}  // namespace zcapture
