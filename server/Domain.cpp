/*
 * Takes one domain of the capture application through its life: prepare finds it and settles who
 * is connected, repeated calls of check connect it or work on its pending documents, and close
 * waits for outstanding sends and disconnects. Failures return false and callers add their own
 * line to ex, so a record reads from the innermost failure outwards. A refused login is different:
 * it goes into the state and the last error, and the call succeeds. setState logs changes of state
 * and holds back repeats. The getters for values_ and lastError_ hand out copies made under
 * valuesMutex_.
 */
#include "Domain.h"

#include <chrono>
#include <thread>
#include <utility>

#include "Automation.h"
#include "Listeners.h"

namespace ZeltrovaServer {

namespace {

// close waits for outstanding send events in rounds of this length, at most this often.
constexpr auto kCloseRound = std::chrono::milliseconds(100);
// Together with the round length this bounds the sleeping in close to 10 seconds; the calls made
// in the rounds come on top.
constexpr int kCloseRounds = 100;

// ", exception: " and the record's text, or "." when it has none; leading is put before the text.
std::string exceptionSuffix(const ZeltrovaException& record, const char* leading) {
    const std::string text = qmutils::logText(record);
    return text.empty() ? std::string(".") : leading + text;
}

}  // namespace

const char* domainStateText(int state) {
    switch (state) {
        case kNotInitialized: return "Not initialized";
        case kNotExists: return "Not exists";
        case kInactive: return "Inactive";
        case kNotConnected: return "Not connected";
        case kConnected: return "Connected";
        default: return "Unknown";
    }
}

const char* documentStatusText(int status) {
    switch (status) {
        case kNoDocuments: return "No documents were processed";
        case kDocumentOk: return "OK";
        case kMissingData: return "Missing data";
        case kDocumentFailed: return "Failed";
        case kCommitFailed: return "Commit failed";
        default: return "Unknown";
    }
}

int shownDocumentStatus(const DocumentValues& values) {
    // A document that was processed well but could not be sent shows as a failed commit, since the
    // send error outranks its own status.
    return values.sendStatus == kSendError ? kCommitFailed : values.lastDocumentStatus;
}

Domain::Domain(const Zeltrova::u8string& name, const Zeltrova::u8string& user, const Zeltrova::u8string& password,
               const Zeltrova::u8string& logFolder, const Zeltrova::u8string& backupFolder, Domain_Progress* progress,
               qmdisk::Env* env)
    : name_(name),
      user_(user),
      password_(password),
      logFolder_(logFolder),
      backupFolder_(backupFolder),
      env_(env),
      dailyLog_(env),
      logWriter_(&dailyLog_, 1024, true),
      progress_(progress),
      backup_(backupFolder, env, logWriter_) {
    // The folder and the name are joined as they are, so logFolder has to end with its own
    // separator. Names come out as the domain name, a dash and what the logger adds before .log.
    dailyLog_.init_logger(100, logFolder_ + name_ + "-", ".log");
    values_.timeOpened.setNowLocal();
    values_.timeProcessed = values_.timeOpened;
}

Domain::~Domain() {
    // close returns early for a domain that does not exist, so the steps below repeat the cleanup
    // for that case. After a full close they find no sends left and no domain_, and backup_ is
    // closed a second time.
    if (state_ != kNotInitialized) close();
    backup_.close();
    dropPendingSends();
    domain_.reset();
}

void Domain::dropPendingSends() {
    // Unadvising calls the application, which may deliver events that change the list: work on a list of our own.
    const std::list<PendingSend> pending = std::exchange(pendingSends_, {});
    for (const PendingSend& send : pending) send.listener->unadvise();
}

void Domain::log(const std::string& line) { logWriter_.log(0, line); }

// Changes the state without a log line and forgets that an inactive report was logged, so that the
// next setState(kInactive) is written even though the state is the same.
void Domain::enterState(int state) {
    state_ = state;
    inactiveLogged_ = false;
}

DocumentValues Domain::values() const {
    // The copy is made while the lock is held, so the caller gets values that belong together and
    // may keep them.
    std::lock_guard<std::mutex> lock(valuesMutex_);
    return values_;
}

ZeltrovaException Domain::lastError() const {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    return lastError_;
}

void Domain::setLastError(const ZeltrovaException& record) {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    lastError_ = record;
}

// Logs a state once, not at every check: a repeat is dropped when it brings nothing new. Connected
// has no details to compare, and the other states count as new when their record differs.
void Domain::setState(int state, const ZeltrovaException& record) {
    if (state == state_) {
        if (state == kConnected) return;
        // The callers of state 2 store the record as the last error first, so compare with what was logged.
        if (state == kInactive ? inactiveLogged_ && record == inactiveRecord_ : record == lastError()) return;
    }
    // Has to come before the switch, since it clears inactiveLogged_, which the inactive case then
    // sets.
    enterState(state);
    switch (state) {
        case kNotExists: log("Domain does not exist."); break;
        case kInactive:
            // The text comes from lastError(), not from record, so callers must store the record
            // with setLastError before they report this state.
            log("Domain is inactive" + exceptionSuffix(lastError(), " , exception: "));
            inactiveLogged_ = true;
            inactiveRecord_ = record;
            break;
        case kNotConnected:
            setLastError(record);
            log("Domain is not connected" + exceptionSuffix(record, " , exception: "));
            break;
        case kConnected: log("Domain is connected."); break;
        default: break;
    }
}

// Has three outcomes: true with domain_ set, true with state kNotExists and domain_ untouched, or
// false with the reason in ex. The caller must therefore look at state_ after a true result.
bool Domain::findDomain(zcomIApplication* application, ZeltrovaException& ex) {
    ReferencedPtr<zcomIDomains> domains;
    if (!fetchInterface(application, &zcomIApplication::domains, domains, "Failed to get domains",
                        "Failed to query domain", ex)) {
        return false;
    }
    zcomVariant item;
    // A failed lookup by name is taken as a missing domain, not as an error, so prepare succeeds
    // and leaves the domain alone.
    if (domains->item(zcomVariant::fromText(name_), &item) != S_OK) {
        enterState(kNotExists);
        log("Domain not exists");
        return true;
    }
    if (item.vt() != VT_DISPATCH) {
        ZEX_ADD(ex, "Unexected returned value");
        return false;
    }
    ReferencedPtr<zcomIDomain> domain;
    if (!queryInterface(item.pdispVal(), domain)) {
        ZEX_ADD(ex, "Failed to query domain interface zcomIDomain");
        return false;
    }
    // Assigned last, so that domain_ is replaced only by an object that has answered for
    // zcomIDomain.
    domain_ = domain;
    return true;
}

bool Domain::readStatus(int32_t& status, ZeltrovaException& ex) {
    zcomVariant value;
    // A missing domain_ is reported like a failed call, so callers need no test of their own.
    // status is written on success alone.
    if (!domain_ || domain_->status(&value) != S_OK) {
        ZEX_ADD(ex, "Failed to get status");
        return false;
    }
    if (value.vt() != VT_I4) {
        ZEX_ADD(ex, "Unexpected status type");
        return false;
    }
    status = value.lVal();
    return true;
}

// Looks up the domain and leaves it inactive, without connecting it; check does that later. False
// means that the lookup or a query failed, that another user holds the domain, or that our own
// session could not be configured.
bool Domain::prepare(zcomIApplication* application, ZeltrovaException& ex) {
    if (!findDomain(application, ex)) {
        ZEX_ADD(ex, "Failed to prepare domain");
        return false;
    }
    if (state_ == kNotExists) return true;
    // enterState instead of setState: nothing has gone wrong yet, so nothing is logged, and the
    // first real reason for being inactive will be.
    enterState(kInactive);
    int32_t status = 0;
    if (!readStatus(status, ex)) return false;
    // Status 0 means no session to examine; check will call activate for it.
    if (status == 0) return true;

    // The capture application holds the domain connected already: it must be our user.
    ReferencedPtr<zcomIDomainConfiguration> configuration;
    if (!fetchInterface(domain_.get(), &zcomIDomain::configuration, configuration, "Failed to get configuration object",
                        "Failed to query configuration object", ex)) {
        return false;
    }
    Zeltrova::u8string connectedUser;
    if (configuration->getValue(zcomVariant::fromText("Zeltrova.Login.User"), &connectedUser) != S_OK) {
        ZEX_ADD(ex, "Failed to get connected user");
        return false;
    }
    if (connectedUser != user_) {
        // Someone works in this domain: the server keeps out of the session until it has been given up.
        const std::string message = "Domain is connected with other user, name: " + name_;
        ZeltrovaException record;
        ZEX_ADD(record, message);
        // From here on check asks takeOverReleasedDomain first and neither activates nor processes
        // documents until that reports the domain released.
        heldByOtherUser_ = true;
        // Stored before setState, which logs the stored record.
        setLastError(record);
        setState(kInactive, record);
        ZEX_ADD(ex, message);
        return false;
    }
    if (!applyServiceConfiguration(ex)) {
        ZEX_ADD(ex, "Failed to apply service configuration");
        return false;
    }
    return true;
}

bool Domain::applyServiceConfiguration(ZeltrovaException& ex) {
    ReferencedPtr<zcomIDomainConfiguration> configuration;
    if (!fetchInterface(domain_.get(), &zcomIDomain::configuration, configuration, "Failed to get configuration",
                        "Failed to query zcomIDomainConfiguration", ex)) {
        return false;
    }
    static const struct {
        const char* key;
        const char* value;
        const char* failure;
    } kSettings[] = {
        {"DocTree.DisplayFileOnReceive", "0", "Failed to set configuration value"},
        {"DocTree.DisconnectMessage.Display", "0", "Failed to set configuration value (2)"},
        {"Connection.Mode", "SERVICE", "Failed to set configuration value (3)"},
        {"Views.Ole.OpenMode", "0", "Failed to set configuration value (4)"},
    };
    // Stops at the first setting that is refused; those before it stay applied. Running it again
    // is harmless to the result, as the same values are set, and both activate and the takeover
    // rely on calling it afresh.
    for (const auto& setting : kSettings) {
        if (configuration->setValue(zcomVariant::fromText(setting.key), zcomVariant::fromText(setting.value)) != S_OK) {
            ZEX_ADD(ex, setting.failure);
            return false;
        }
    }
    return true;
}

// Configures the domain before it connects, so that the session starts with the service settings.
// A refused connect still returns true: the reason is kept as the last error, the domain is
// reported inactive, and a later check that finds status 0 tries again.
bool Domain::activate(ZeltrovaException& ex) {
    if (!applyServiceConfiguration(ex)) {
        ZEX_ADD(ex, "Failed to appy configuration");
        return false;
    }
    zcomVariant errorText;
    if (domain_->connect(zcomVariant::fromText(Zeltrova::u8string::fromAcp(user_)),
                         zcomVariant::fromText(Zeltrova::u8string::fromAcp(password_)), zcomVariant::fromText("ONLINE"),
                         &errorText) != S_OK) {
        ZeltrovaException record;
        // Without a text in the variant the record stays empty, and the log line is just "Domain
        // is inactive." with its full stop.
        if (errorText.vt() == VT_BSTR) record.add("", 0, errorText.bstrVal());
        setLastError(record);
        setState(kInactive, record);
        return true;
    }
    ReferencedPtr<zcomIDispatch> frameObject;
    // A main frame that cannot be had is tolerated; only an object that is not a zcomIMainFrame
    // makes activation fail.
    if (domain_->mainFrame(frameObject.getAssigmentAddress()) == S_OK) {
        ReferencedPtr<zcomIMainFrame> frame;
        if (!queryInterface(frameObject.get(), frame)) {
            ZEX_ADD(ex, "Failed to query main frame");
            return false;
        }
    }
    return true;
}

// Asks for the connection, makes one attempt to restore a lost one, and reports the outcome
// through setState. True means that the state is known, not that the domain is connected: a
// reconnect that answers S_OK with false gives kNotConnected and still returns true.
bool Domain::validateConnection(ZeltrovaException& ex) {
    VARIANT_BOOL connected = VARIANT_FALSE;
    if (!domain_ || domain_->isConnected(&connected) != S_OK) {
        ZEX_ADD(ex, "Fail to get connection status.");
        return false;
    }
    int state = kConnected;
    if (connected != VARIANT_TRUE) {
        VARIANT_BOOL reconnected = VARIANT_FALSE;
        if (domain_->reconnect(&reconnected) != S_OK) {
            ZEX_ADD(ex, "Fail to reconnect to domain.");
            // ex already holds the reconnect line, so it becomes both the last error and the
            // logged text.
            setState(kNotConnected, ex);
            return false;
        }
        state = reconnected == VARIANT_TRUE ? kConnected : kNotConnected;
    }
    setState(state, ex);
    return true;
}

// One step of the domain's work, meant to be called again and again: each call does at most one of
// waiting, connecting or processing documents, chosen by the status just read.
bool Domain::check(ZeltrovaException& ex) {
    if (state_ == kNotInitialized || state_ == kNotExists) {
        ZEX_ADD(ex, "Failed to check domain");
        return false;
    }
    int32_t status = 0;
    if (!readStatus(status, ex)) return false;
    // Comes before the status is acted on; otherwise a domain in another user's session would go
    // straight to document processing.
    if (heldByOtherUser_) {
        bool released = false;
        if (!takeOverReleasedDomain(status, released, ex)) return false;
        if (!released) return true;
    }
    // A connection is under way, so this call leaves it alone and a later one looks again.
    if (status == 1) {
        echoDomainEvent(domain_.get(), "Domain is connecting ...");
        return true;
    }
    if (status == 0) {
        if (!activate(ex)) {
            ZEX_ADD(ex, "Failed to activate");
            return false;
        }
        // Returns even after a successful connect; pending documents wait for a check that reads
        // the new status.
        return true;
    }
    if (!processPendingDocuments(ex)) {
        ZEX_ADD(ex, "Failed to process documents");
        return false;
    }
    return true;
}

// Returns false only for failed calls. True with released still false means that the domain is
// connecting or that the other user is still in it, and the caller should try again later.
bool Domain::takeOverReleasedDomain(int32_t status, bool& released, ZeltrovaException& ex) {
    released = false;
    if (status == 1) return true;
    // With status 0 the session has been given up, and activate will apply the configuration
    // itself. Any other status means a live session, which is taken over only if it now belongs to
    // our user.
    if (status != 0) {
        ReferencedPtr<zcomIDomainConfiguration> configuration;
        if (!fetchInterface(domain_.get(), &zcomIDomain::configuration, configuration,
                            "Failed to get configuration object", "Failed to query configuration object", ex)) {
            return false;
        }
        Zeltrova::u8string connectedUser;
        if (configuration->getValue(zcomVariant::fromText("Zeltrova.Login.User"), &connectedUser) != S_OK) {
            ZEX_ADD(ex, "Failed to get connected user");
            return false;
        }
        if (connectedUser != user_) return true;
        if (!applyServiceConfiguration(ex)) {
            ZEX_ADD(ex, "Failed to apply service configuration");
            return false;
        }
    }
    // Cleared after the configuration was applied, so that a failure above leaves the flag set and
    // the next check repeats the takeover.
    heldByOtherUser_ = false;
    released = true;
    return true;
}

void Domain::close() {
    // Makes a second close harmless, because the first one ends in kNotInitialized.
    if (state_ == kNotInitialized || state_ == kNotExists) return;
    // Send events reach this thread only during its own calls to the application, so each round makes one.
    for (int round = 0; round < kCloseRounds && !pendingSends_.empty(); ++round) {
        std::this_thread::sleep_for(kCloseRound);
        VARIANT_BOOL connected;
        if (domain_) domain_->isConnected(&connected);
    }
    // Sends that have not finished after the last round are given up here, while domain_ is still
    // held.
    dropPendingSends();
    backup_.close();
    if (domain_) {
        // An inactive domain has no session of ours to end; one held by another user is in this
        // state too, and its session is left running.
        if (state_ != kInactive) domain_->disconnect();
        domain_.reset();
    }
    enterState(kNotInitialized);
}

// Fails with a line in ex, not a crash, when domain_ is null, since fetchInterface counts a
// missing owner as a failed call.
bool Domain::getMainFrame(ReferencedPtr<zcomIMainFrame>& frame, ZeltrovaException& ex) {
    return fetchInterface(domain_.get(), &zcomIDomain::mainFrame, frame, "Fail to get mainframe",
                          "Failed to query main frame", ex);
}

bool Domain::isMainFrameVisible(bool& visible, ZeltrovaException& ex) {
    ReferencedPtr<zcomIMainFrame> frame;
    if (!getMainFrame(frame, ex)) return false;
    VARIANT_BOOL value = VARIANT_FALSE;
    if (frame->visible(&value) != S_OK) {
        ZEX_ADD(ex, "Failed to show main frame");
        return false;
    }
    // Written on success alone; after a failure the caller's value is unchanged.
    visible = value == VARIANT_TRUE;
    return true;
}

bool Domain::showMainFrame(bool visible, ZeltrovaException& ex) {
    ReferencedPtr<zcomIMainFrame> frame;
    if (!getMainFrame(frame, ex)) return false;
    // Converted by hand because VARIANT_TRUE is -1, while a plain bool would arrive as 1.
    if (frame->setVisible(visible ? VARIANT_TRUE : VARIANT_FALSE) != S_OK) {
        ZEX_ADD(ex, "Failed to show main frame");
        return false;
    }
    return true;
}

}  // namespace ZeltrovaServer
