/*
 * Implements the automation objects of a simulated capture application, from the application
 * through its domains down to documents, pages and page views. The objects hold a shared World
 * plus a domain name or document id, and read the stored state and inbox again when called. A
 * working method opens a Call, which checks the thread, delivers waiting events and clears the
 * error information; then intercept() may let an injected fault decide the result, and after that
 * the real work starts. Changes are written to the domain's files, queued as events where they
 * concern listeners, and journaled; queued events reach the sinks at a later outermost call.
 */
#include "CaptureObjects.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "CaptureFiles.h"
#include "Logs.h"
#include "qmdisk.h"

namespace zcapture {

namespace {

// The classes below leave addRef() and release() to qmbase::ReferencedImplMT<T>, so objects are
// made through this function and not with a plain new. The returned pointer holds a reference: a
// raw pointer from get() is good while that pointer lives, or until someone else has added a
// reference.
template <class T, class... A>
ReferencedPtr<T> make(A&&... args) {
    return ReferencedPtr<T>(new qmbase::ReferencedImplMT<T>(std::forward<A>(args)...));
}

// Gives the caller its own reference to object as interface I.
template <class I, class T>
void handOut(const ReferencedPtr<T>& object, I** out) {
    // The implicit conversion picks the right base when T has several interfaces, which a cast
    // through void* would not do.
    I* p = object.get();
    // Must come before the caller's temporary goes: in handOut(make<T>(...), out) the pointer from
    // make() drops its reference at the end of that statement, and without this one the object
    // would be gone when the client uses it.
    p->addRef();
    *out = p;
}

// One call of an automation object. On the owning thread the outermost call first delivers the events that are
// waiting; then the thread's error information is cleared. Calls from any other thread are refused, journaled
// and logged.
class Call {
public:
    Call(const std::shared_ptr<World>& world, Op op, std::string domain)
        : world_(world), op_(op), domain_(std::move(domain)) {
        // A refused call touches the journal, the log and the calling thread's error information,
        // then leaves before the notices, the nesting count and the event delivery, which belong
        // to the owning thread.
        if (!world_->isOwnerThread()) {
            refused_ = true;
            const std::string name = callInfo(op_).name;
            world_->journal("refused", domain_, name, zcomResultName(RPC_E_WRONG_THREAD));
            ZSYSLOG(1, "Capture simulation: " + name + " called from a thread that does not own the application");
            setError("The capture application is owned by another thread");
            return;
        }
        // Taken in nested calls too, and before delivery, so that event handling and the method's
        // own reads come after the folder notices were handled.
        world_->takeNotices();
        // enterCall() answers the nesting depth. A sink that calls back into the application
        // during delivery gets 2 or more, so it does not start a second delivery inside the first;
        // events queued meanwhile wait for a later outermost call.
        if (world_->enterCall() == 1) deliverEvents();
        // Cleared after the delivery, because sinks may call back and leave error information of
        // their own, which the client would otherwise take for the result of this call.
        zcomSetErrorInfo(nullptr);
    }
    // Balances enterCall(), which a refused call did not reach. An extra leaveCall() would spoil
    // the depth by which the constructor recognizes the outermost call.
    ~Call() {
        if (!refused_) world_->leaveCall();
    }
    // A copy would run leaveCall() twice for one enterCall(). Automation::call() can still return
    // a Call by value, because C++17 builds the result directly in the caller's variable.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // True when the call ends here: refused, or an injected fault decides its result (in hr). Outputs are
    // cleared by the caller; a fault may fill the one of its kind.
    bool intercept(HRESULT& hr, zcomVariant* variant = nullptr, zcomIDispatch** object = nullptr,
                   zcomIUnknown** unknown = nullptr) {
        // Tested before takeFault(), so a call from a foreign thread takes no fault away from the
        // owning thread's calls.
        if (refused_) {
            hr = RPC_E_WRONG_THREAD;
            return true;
        }
        // Kept in fault_ so that a method can look at it afterwards; connect() passes the text of
        // an Error fault on to its own output.
        fault_ = world_->takeFault(callInfo(op_).name, domain_);
        switch (fault_.kind) {
            case FaultKind::None:
                // hr is left untouched here. Callers that go on to use it therefore start with
                // S_OK, and the others read it only after a true answer.
                return false;
            case FaultKind::Fail:
                hr = fail(E_FAIL, std::string("Simulated failure of ") + callInfo(op_).name);
                break;
            case FaultKind::Error:
                hr = fail(E_FAIL, fault_.text);
                break;
            case FaultKind::False:
                // S_FALSE is a success code, so FAILED() does not catch it. The caller's output
                // stays as it was cleared, which lets a client meet a successful call without a
                // result.
                hr = S_FALSE;
                break;
            case FaultKind::WrongType:
                *variant = zcomVariant::fromText("wrong type");
                hr = S_OK;
                break;
            case FaultKind::NoInterface:
                hr = handOutBare(variant, object, unknown);
                break;
            default:
                // Kinds such as SendCancel and SendError decide the outcome of a sent document,
                // not the result of a call. They let the method go on, without an "injected"
                // journal entry.
                return false;
        }
        journal("injected " + describeFault(), hr);
        return true;
    }

    const Fault& fault() const { return fault_; }
    const std::string& domain() const { return domain_; }

    // Leaves text as the thread's error information and answers hr.
    HRESULT fail(HRESULT hr, std::string_view text) {
        setError(text);
        return hr;
    }

    // Separate from fail(): a method that records its failures calls both. A reason is added after
    // the result's name with a space, as connect() does with its refusal text and ObjectView with
    // "closed".
    void journal(std::string_view detail, HRESULT hr, std::string_view reason = {}) {
        std::string result = zcomResultName(hr);
        if (!reason.empty()) result += " " + std::string(reason);
        world_->journal(callInfo(op_).name, domain_, detail, result);
    }

private:
    static void setError(std::string_view text) {
        ReferencedPtr<zcomIErrorInfo> info;
        zcomCreateErrorInfo(text, info.getAssigmentAddress());
        zcomSetErrorInfo(info.get());
    }

    // Short labels for the journal. The text of an Error fault is not repeated there: the entry
    // reads "injected error" beside the result E_FAIL, while the text itself goes into the error
    // information.
    std::string describeFault() const {
        switch (fault_.kind) {
            case FaultKind::Fail:
                return "E_FAIL";
            case FaultKind::False:
                return "S_FALSE";
            case FaultKind::WrongType:
                return "wrongtype";
            case FaultKind::NoInterface:
                return "nointerface";
            case FaultKind::Error:
                return "error";
            default:
                return "fault";
        }
    }

    // Defined further down because it makes a BareObject, whose base class Automation in turn
    // needs the complete Call.
    HRESULT handOutBare(zcomVariant* variant, zcomIDispatch** object, zcomIUnknown** unknown);
    // Defined at the end, since it makes Domain objects for the application's events.
    void deliverEvents();

    // A share of its own keeps the World there until the destructor has called leaveCall().
    std::shared_ptr<World> world_;
    Op op_;
    std::string domain_;
    bool refused_ = false;
    Fault fault_;
};

// The common part of the automation objects: identity, interface lookup and (absent) late binding.
template <class I>
class Automation : public I {
public:
    Automation(std::shared_ptr<World> world, std::string domain)
        : world_(std::move(world)), domain_(std::move(domain)) {}
    virtual ~Automation() = default;

    // Answers the common interfaces itself and asks otherInterface() for the rest. IID_IUnknown
    // goes through I, so repeated lookups on one object give the same pointer; COM clients compare
    // that pointer to tell whether two interfaces belong to one object.
    HRESULT queryInterface(const zcomIID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown) {
            *out = static_cast<zcomIUnknown*>(static_cast<I*>(this));
        } else if (iid == IID_IDispatch) {
            *out = static_cast<zcomIDispatch*>(this);
        } else if (iid == I::iid()) {
            *out = static_cast<I*>(this);
        } else {
            *out = otherInterface(iid);
        }
        if (!*out) return E_NOINTERFACE;
        // Counts the pointer just handed out, whichever branch found it; otherInterface() adds no
        // reference. A failed lookup leaves null in the output and the count unchanged.
        this->addRef();
        return S_OK;
    }
    // No type information is offered: the count is 0, getTypeInfo() answers E_NOTIMPL with its
    // output cleared, and names and dispatch ids are unknown. Clients have to call the interface's
    // own methods.
    HRESULT getTypeInfoCount(uint32_t* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT getTypeInfo(uint32_t, zcomIUnknown** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT getIDsOfNames(const Zeltrova::u8string*, uint32_t, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT invoke(DISPID, const zcomDispParams&, zcomVariant*) override { return DISP_E_MEMBERNOTFOUND; }

protected:
    // Further interfaces of the object: the pointer to hand out (without a reference), or null.
    virtual void* otherInterface(const zcomIID&) { return nullptr; }

    // Methods keep the result in a local variable, so leaveCall() runs at whichever return they
    // take. Passing domain_ ties the fault lookup and the journal entries to the object's domain.
    Call call(Op op) { return Call(world_, op, domain_); }

    // Hands out a new T of this domain, while the domain exists.
    template <class T>
    HRESULT child(Op op, zcomIDispatch** out);

    std::shared_ptr<World> world_;
    // Empty for Application and Domains, which stand above the single domains.
    const std::string domain_;
};

// What an injected "nointerface" hands out: an object that is nothing but itself.
class BareObject : public Automation<zcomIDispatch> {
public:
    using Automation::Automation;
};

// Fills the first output given, in the order variant, object, unknown. The bare object answers no
// capture interface, so the method reports success and the client's following query for the
// expected interface fails. A method that passes no output, such as send(), can only report
// E_NOINTERFACE itself.
HRESULT Call::handOutBare(zcomVariant* variant, zcomIDispatch** object, zcomIUnknown** unknown) {
    auto bare = make<BareObject>(world_, domain_);
    if (variant) {
        *variant = zcomVariant::fromObject(bare.get());
    } else if (object) {
        handOut(bare, object);
    } else if (unknown) {
        zcomIUnknown* p = bare.get();
        p->addRef();
        *unknown = p;
    } else {
        return fail(E_NOINTERFACE, std::string("Simulated missing interface in ") + callInfo(op_).name);
    }
    return S_OK;
}

// A document or id argument: VT_UINT, or a VT_I4 that is not negative.
bool idArgument(const zcomVariant& v, uint32_t& id) {
    if (v.vt() == VT_UINT) {
        id = v.uintVal();
        return true;
    }
    // A VT_I4 of 7 gives 7, while -1 is refused instead of turning into 4294967295. Text such as
    // "7" is refused too, and id then keeps its former value.
    if (v.vt() == VT_I4 && v.lVal() >= 0) {
        id = static_cast<uint32_t>(v.lVal());
        return true;
    }
    return false;
}

std::string inboxOf(const World& world, const std::string& domain) { return world.domainFile(domain, "inbox"); }

// A page saved for the caller: a plain copy. Whoever keeps it makes it durable.
bool savePage(qmdisk::Env* env, const std::string& source, const std::string& target) {
    std::string bytes;
    // The order matters: the target is written after the whole source was read, so an unreadable
    // page neither creates the target nor overwrites an older one.
    return qmdisk::readFileToString(env, source, bytes) && qmdisk::writeStringToFile(env, bytes, target);
}

// Asks for the presence of document.xml and does not read it. getDocument() can therefore hand
// out, and remove() can move, a document whose content readPending() would refuse.
bool isPending(const World& world, const std::string& domain, uint32_t id) {
    const std::string folder = qmdisk::joinPath(inboxOf(world, domain), std::to_string(id));
    return world.env()->isFile(qmdisk::joinPath(folder, "document.xml"));
}

// Moves inbox/<id> into the domain's folder named area, under the id or, when that is taken, "<id>-<n>".
bool moveDocument(const World& world, const std::string& domain, uint32_t id, const char* area, std::string& target) {
    qmdisk::Env* env = world.env();
    const std::string dir = world.domainFile(domain, area);
    // The area folder is made on first use, so a new domain needs no outbox or removed folder.
    if (!env->isDirectory(dir) && !env->createDir(dir)) return false;
    const std::string name = std::to_string(id);
    target = qmdisk::joinPath(dir, name);
    // Numbering starts at 2 for the second document of an id: with 12 and 12-2 taken, document 12
    // goes to 12-3. Earlier ones are kept, so an id may come into the inbox again.
    for (int n = 2; env->exists(target); ++n) target = qmdisk::joinPath(dir, name + "-" + std::to_string(n));
    // One rename takes the document.xml and the page files along. From then on isPending() answers
    // false for the id, and objects still held for it fail in readPending().
    return env->renameFile(qmdisk::joinPath(inboxOf(world, domain), name), target);
}

// Reads a pending document, or fails the call.
bool readPending(Call& call, World& world, uint32_t id, InboxDocument& doc, HRESULT& hr) {
    std::string error;
    // Both failures reach the client as E_FAIL and differ in their text: a document that is gone
    // is named by its id, an unreadable one carries the reader's own message.
    switch (world.readDocument(call.domain(), id, doc, error)) {
        case World::ReadResult::Read:
            return true;
        case World::ReadResult::NotPending:
            hr = call.fail(E_FAIL, "Document " + std::to_string(id) + " is not pending");
            return false;
        case World::ReadResult::Unreadable:
            break;
    }
    hr = call.fail(E_FAIL, error);
    return false;
}

// Accepts VT_BSTR without converting other types, so a number is a type mismatch. Empty text
// passes; methods that need more, such as setValue() and saveAs(), test for it themselves.
bool textArgument(Call& call, const zcomVariant& v, const char* what, HRESULT& hr) {
    if (v.vt() == VT_BSTR) return true;
    hr = call.fail(DISP_E_TYPEMISMATCH, std::string(what) + " must be text");
    return false;
}

// ---- connection points

class ConnectionPoint : public zcomIConnectionPoint {
public:
    // The point holds no sinks of its own. They live in the World under source_, so a client may
    // release the point after advise() and take the sink off later through another point of the
    // same source.
    ConnectionPoint(std::shared_ptr<World> world, std::string domain, std::string source, const zcomIID& iid)
        : world_(std::move(world)), domain_(std::move(domain)), source_(std::move(source)), iid_(iid) {}
    virtual ~ConnectionPoint() = default;

    HRESULT queryInterface(const zcomIID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
            *out = static_cast<zcomIConnectionPoint*>(this);
            addRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT getConnectionInterface(zcomIID* iid) override {
        if (!iid) return E_POINTER;
        *iid = iid_;
        return S_OK;
    }
    HRESULT advise(zcomIUnknown* sink, uint32_t* cookie) override {
        if (!cookie) return E_POINTER;
        *cookie = 0;
        Call call(world_, Op::Advise, domain_);
        if (HRESULT hr; call.intercept(hr)) return hr;
        if (!sink) return call.fail(E_POINTER, "No sink");
        ReferencedPtr<zcomIDispatch> events;
        // The sink is tested for the listener interface before it is stored, so a wrong sink fails
        // here at once and not silently at the first event.
        if (!querySink(sink, events)) {
            call.journal(source_, CONNECT_E_CANNOTCONNECT);
            return call.fail(CONNECT_E_CANNOTCONNECT, "The sink does not answer " + zcomIIDToString(iid_));
        }
        // Domain created and removed events count from the first listener on.
        if (source_ == World::applicationSource() && !world_->hasSinks(source_)) {
            // Without this, queueDomainChanges() would compare with an older set and report
            // domains that had long existed as created. It has to run before addSink(), after
            // which hasSinks() is true and the first listener can no longer be told from the
            // second.
            world_->knownDomains() = world_->listDomains();
        }
        *cookie = world_->addSink(source_, std::move(events));
        call.journal(source_ + " cookie=" + std::to_string(*cookie), S_OK);
        return S_OK;
    }
    HRESULT unadvise(uint32_t cookie) override {
        Call call(world_, Op::Unadvise, domain_);
        if (HRESULT hr; call.intercept(hr)) return hr;
        const std::string detail = source_ + " cookie=" + std::to_string(cookie);
        if (!world_->removeSink(source_, cookie)) {
            call.journal(detail, CONNECT_E_NOCONNECTION);
            return call.fail(CONNECT_E_NOCONNECTION, "No sink is advised under " + std::to_string(cookie));
        }
        call.journal(detail, S_OK);
        return S_OK;
    }

private:
    // Asks for the typed listener but keeps it as zcomIDispatch, because deliverEvents() sends its
    // events through invoke(). findPoint() has already limited iid_ to the one interface its
    // container offers.
    bool querySink(zcomIUnknown* sink, ReferencedPtr<zcomIDispatch>& events) const {
        if (iid_ == IID_zcomIDomainListener) {
            ReferencedPtr<zcomIDomainListener> listener;
            zcomQueryInterface(sink, listener);
            events = listener.get();
        } else {
            ReferencedPtr<zcomIDocumentListener> listener;
            zcomQueryInterface(sink, listener);
            events = listener.get();
        }
        return events.get() != nullptr;
    }

    std::shared_ptr<World> world_;
    const std::string domain_;
    const std::string source_;
    const zcomIID iid_;
};

// Makes a new point for each request, which costs little because the sinks are in the World. No
// Call is opened here, so no fault, event delivery or journal entry belongs to this step; they
// come with advise().
HRESULT findPoint(const std::shared_ptr<World>& world, const std::string& domain, const std::string& source,
                  const zcomIID& offered, const zcomIID& iid, zcomIConnectionPoint** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == offered)) return CONNECT_E_NOCONNECTION;
    handOut(make<ConnectionPoint>(world, domain, source, iid), out);
    return S_OK;
}

// ---- domain objects

class Domain;

// There is no window behind it: visibility is the visible flag of the domain's stored state, so
// each MainFrame object of a domain shows the same value.
class MainFrame : public Automation<zcomIMainFrame> {
public:
    using Automation::Automation;
    HRESULT visible(VARIANT_BOOL* out) override;
    HRESULT setVisible(VARIANT_BOOL visible) override;
};

// Reads the domain's state, or fails the call when the domain is gone or its file is broken.
bool loadDomain(Call& call, World& world, DomainState& state, HRESULT& hr) {
    // Asked first so that a removed domain gets its own message and not that of a state file that
    // cannot be read.
    if (!world.domainExists(call.domain())) {
        hr = call.fail(E_FAIL, "The domain " + call.domain() + " no longer exists");
        return false;
    }
    std::string error;
    if (!world.readDomainState(call.domain(), state, error)) {
        hr = call.fail(E_FAIL, error);
        return false;
    }
    return true;
}

// Writes the complete state. Load it with loadDomain() in the same call and change the fields that
// matter, or the other fields are overwritten with defaults.
bool storeDomain(Call& call, World& world, const DomainState& state, HRESULT& hr) {
    std::string error;
    const bool stored = writeDomainState(world.env(), world.domainFile(call.domain(), "domain.xml"), state, error);
    // Done even when the write failed, so that the next read does not rely on a state remembered
    // from before the attempt.
    world.forgetDomainState(call.domain());
    if (stored) return true;
    hr = call.fail(E_FAIL, error);
    return false;
}

// Only while someone listens: a domain event is not kept for a listener that comes later.
void queueDomainEvent(World& world, const std::string& domain, DISPID id, const char* name) {
    if (!world.hasSinks(World::applicationSource())) return;
    // The event carries the domain's name and no arguments; deliverEvents() turns the name into a
    // Domain object at delivery.
    world.queueEvent(PendingEvent{World::applicationSource(), id, domain, {}, name});
}

// For methods that need the domain to be there but not its state, which loadDomain() would read as
// well.
bool domainExists(Call& call, World& world, HRESULT& hr) {
    if (world.domainExists(call.domain())) return true;
    hr = call.fail(E_FAIL, "The domain " + call.domain() + " no longer exists");
    return false;
}

template <class I>
template <class T>
HRESULT Automation<I>::child(Op op, zcomIDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Call c = call(op);
    HRESULT hr = S_OK;
    // The injected fault comes first, so its result is not replaced by that of the domain check.
    // Since a fault may have filled *out and set S_OK, the true answer of intercept() ends the
    // method, not the value of hr.
    if (c.intercept(hr, nullptr, out) || !domainExists(c, *world_, hr)) return hr;
    handOut(make<T>(world_, domain_), out);
    return S_OK;
}

class Configuration : public Automation<zcomIDomainConfiguration> {
public:
    using Automation::Automation;

    HRESULT getValue(const zcomVariant& key, Zeltrova::u8string* value) override {
        if (!value) return E_POINTER;
        value->clear();
        Call c = call(Op::ConfigurationGetValue);
        HRESULT hr = S_OK;
        if (c.intercept(hr) || !textArgument(c, key, "The key", hr)) return hr;
        DomainState state;
        // Loaded for ordinary keys as well, so a removed domain or a broken state file fails the
        // call before the config file is looked at.
        if (!loadDomain(c, *world_, state, hr)) return hr;
        // The login of the connected user is the application's own state, not a setting.
        if (key.bstrVal() == "Zeltrova.Login.User") {
            *value = state.isOnline() ? state.connectedUser : Zeltrova::u8string();
            // Without an online session this is empty text with S_OK, whereas an unknown key
            // fails. An entry of the same name in the config file is not consulted.
            return S_OK;
        }
        ConfigFile config;
        if (!config.load(world_->env(), path())) return c.fail(E_FAIL, "Cannot read " + path());
        std::string text;
        // An entry in the file wins, even for "Connection.Domain"; the domain's own name is the
        // fallback for that key.
        if (config.get(key.bstrVal(), text)) {
            *value = text;
            return S_OK;
        }
        if (key.bstrVal() == "Connection.Domain") {
            *value = domain_;
            return S_OK;
        }
        return c.fail(E_FAIL, "No configuration value " + key.bstrVal());
    }

    HRESULT setValue(const zcomVariant& key, const zcomVariant& value) override {
        Call c = call(Op::ConfigurationSetValue);
        HRESULT hr = S_OK;
        if (c.intercept(hr) || !textArgument(c, key, "The key", hr) || !textArgument(c, value, "The value", hr)) {
            return hr;
        }
        const std::string& k = key.bstrVal();
        const std::string& v = value.bstrVal();
        // Built before the checks, so the entries of failed calls are masked too: a key
        // "Mail.Password" is journaled as "Mail.Password=***".
        const std::string detail = k + "=" + (isSecret(k) ? std::string("***") : v);
        // The equals sign is refused in the key but allowed in the value, so key "Filter" with
        // value "a=b" passes while key "a=b" does not. An empty value is allowed.
        if (k.empty() || k.find_first_of("=\r\n") != std::string::npos ||
            v.find_first_of("\r\n") != std::string::npos) {
            c.journal(detail, E_INVALIDARG);
            return c.fail(E_INVALIDARG, "A key must be one word without \"=\" and values one line");
        }
        if (!domainExists(c, *world_, hr)) {
            c.journal(detail, hr);
            return hr;
        }
        ConfigFile config;
        std::string old;
        if (!config.load(world_->env(), path())) return c.fail(E_FAIL, "Cannot read " + path());
        // A missing key counts as a change even when the new value is empty, since old would be
        // empty as well and the comparison alone would miss it. An unchanged value is neither
        // saved nor announced, yet the call succeeds and is journaled.
        const bool changed = !config.get(k, old) || old != v;
        config.set(k, v);
        if (changed && !config.save(world_->env(), path())) {
            c.journal(detail, E_FAIL);
            return c.fail(E_FAIL, "Cannot write " + path());
        }
        if (changed) {
            queueDomainEvent(*world_, domain_, DISPID_zcomDomainConfigurationChanged, "DomainConfigurationChanged");
        }
        c.journal(detail, S_OK);
        return S_OK;
    }

private:
    std::string path() const { return world_->domainFile(domain_, "config"); }

    // Values of such keys stay out of the journal.
    static bool isSecret(std::string key) {
        // The lambda takes unsigned char because std::tolower has undefined behavior for negative
        // values, which a plain char of non-ASCII text can be. key is a copy, so it may be changed
        // in place.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return key.find("password") != std::string::npos;
    }
};

// The methods follow further down, because item() makes a Document.
class Documents : public Automation<zcomIDocuments> {
public:
    using Automation::Automation;
    HRESULT count(zcomVariant* out) override;
    HRESULT item(const zcomVariant& index, zcomVariant* out) override;
};

class DocumentManager : public Automation<zcomIDocumentManagerComponent> {
public:
    using Automation::Automation;
    HRESULT documents(zcomIDispatch** out) override;
    HRESULT getDocument(const zcomVariant& id, zcomIDispatch** out) override;
    HRESULT remove(const zcomVariant& id) override;
};

// The step between Components and the document manager: a client takes the component by name and
// asks it for the object that does the work.
class Component : public Automation<zcomIComponent> {
public:
    using Automation::Automation;
    HRESULT object(zcomIDispatch** out) override { return child<DocumentManager>(Op::ComponentObject, out); }
};

class Components : public Automation<zcomIComponents> {
public:
    using Automation::Automation;
    HRESULT item(const zcomVariant& name, zcomVariant* out) override {
        if (!out) return E_POINTER;
        out->clear();
        Call c = call(Op::ComponentsItem);
        HRESULT hr = S_OK;
        if (c.intercept(hr, out) || !textArgument(c, name, "The component name", hr) || !domainExists(c, *world_, hr)) {
            return hr;
        }
        if (name.bstrVal() != "DocumentManager") {
            return c.fail(E_INVALIDARG, "No component named " + name.bstrVal());
        }
        *out = zcomVariant::fromObject(make<Component>(world_, domain_).get());
        return S_OK;
    }
};

// The session lives in the stored state as status, connectedUser and connected. connect() and
// disconnect() set all three, while reconnect() restores connected alone. A change is stored
// before its event is queued, so a listener that reads the state sees the new values.
class Domain : public Automation<zcomIDomain> {
public:
    using Automation::Automation;

    HRESULT configuration(zcomIDispatch** out) override { return child<Configuration>(Op::DomainConfiguration, out); }
    HRESULT components(zcomIDispatch** out) override { return child<Components>(Op::DomainComponents, out); }
    HRESULT mainFrame(zcomIDispatch** out) override { return child<MainFrame>(Op::DomainMainFrame, out); }

    HRESULT status(zcomVariant* out) override {
        if (!out) return E_POINTER;
        out->clear();
        Call c = call(Op::DomainStatus);
        HRESULT hr = S_OK;
        DomainState state;
        if (c.intercept(hr, out) || !loadDomain(c, *world_, state, hr)) return hr;
        *out = zcomVariant::fromI4(state.status);
        return S_OK;
    }

    HRESULT disconnect() override {
        Call c = call(Op::DomainDisconnect);
        HRESULT hr = S_OK;
        DomainState state;
        if (c.intercept(hr)) return hr;
        if (!loadDomain(c, *world_, state, hr)) {
            c.journal("", hr);
            return hr;
        }
        // A domain that has no session left is not written again and raises no event; the call
        // still succeeds.
        if (state.status != 0 || !state.connectedUser.empty()) {
            state.status = 0;
            state.connectedUser.clear();
            // This flag describes the link, not the session: online without it is what reconnect()
            // takes for a lost link. Ending the session clears that condition as well.
            state.connected = true;
            if (!storeDomain(c, *world_, state, hr)) {
                c.journal("", hr);
                return hr;
            }
            queueDomainEvent(*world_, domain_, DISPID_zcomDomainStateChanged, "DomainStateChanged");
        }
        c.journal("", S_OK);
        return S_OK;
    }

    HRESULT connect(const zcomVariant& user, const zcomVariant& password, const zcomVariant& mode,
                    zcomVariant* errorText) override {
        if (errorText) errorText->clear();
        Call c = call(Op::DomainConnect);
        HRESULT hr = S_OK;
        if (c.intercept(hr)) {
            // A client finds the fault's text in the same place as a genuine refusal. Other faults
            // leave errorText empty.
            if (errorText && c.fault().kind == FaultKind::Error) *errorText = zcomVariant::fromText(c.fault().text);
            return hr;
        }
        if (!textArgument(c, user, "The user", hr) || !textArgument(c, password, "The password", hr) ||
            !textArgument(c, mode, "The mode", hr)) {
            return hr;
        }
        // The password never reaches the journal.
        const std::string detail = "user=" + user.bstrVal() + " mode=" + mode.bstrVal();
        DomainState state;
        if (!loadDomain(c, *world_, state, hr)) {
            c.journal(detail, hr);
            return hr;
        }
        std::string refusal;
        // The first condition that applies gives the refusal, so an unreachable server hides a
        // wrong password. A domain whose state names no user refuses everyone; without that test
        // an empty user and password would match.
        if (mode.bstrVal() != "ONLINE") {
            refusal = "Unsupported connection mode " + mode.bstrVal();
        } else if (!state.reachable) {
            refusal = "Cannot reach the server of domain " + domain_;
        } else if (state.user.empty() || user.bstrVal() != state.user || password.bstrVal() != state.password) {
            refusal = "Wrong user name or password";
        } else if (state.isOnline() && !state.connectedUser.empty() && state.connectedUser != user.bstrVal()) {
            // Concerns a different user while the session is online. The same user may connect
            // again, which is also a way to bring back a lost link.
            refusal = "The domain is connected with another user";
        }
        if (!refusal.empty()) {
            if (errorText) *errorText = zcomVariant::fromText(refusal);
            c.journal(detail, E_FAIL, refusal);
            return c.fail(E_FAIL, refusal);
        }
        // Must be worked out before the fields below are overwritten. A repeated connect of the
        // same user over a good link is no change: nothing is stored and no event is queued. After
        // a lost link isConnected() is false, so it counts as one.
        const bool changed = !state.isConnected() || state.connectedUser != user.bstrVal();
        state.status = 2;
        state.connectedUser = user.bstrVal();
        state.connected = true;
        if (changed && !storeDomain(c, *world_, state, hr)) {
            c.journal(detail, hr);
            return hr;
        }
        if (changed) queueDomainEvent(*world_, domain_, DISPID_zcomDomainStateChanged, "DomainStateChanged");
        c.journal(detail, S_OK);
        return S_OK;
    }

    HRESULT isConnected(VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = VARIANT_FALSE;
        Call c = call(Op::DomainIsConnected);
        HRESULT hr = S_OK;
        DomainState state;
        if (c.intercept(hr) || !loadDomain(c, *world_, state, hr)) return hr;
        *out = state.isConnected() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    // Needs no password, since the session still has its user. A link that cannot come back is not
    // a failure: the call answers S_OK with VARIANT_FALSE in the output.
    HRESULT reconnect(VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = VARIANT_FALSE;
        Call c = call(Op::DomainReconnect);
        HRESULT hr = S_OK;
        DomainState state;
        if (c.intercept(hr)) return hr;
        if (!loadDomain(c, *world_, state, hr)) {
            c.journal("", hr);
            return hr;
        }
        // A lost link comes back when the server is reachable and the session has a user.
        if (!state.isConnected() && state.isOnline() && state.reachable && !state.connectedUser.empty()) {
            state.connected = true;
            if (!storeDomain(c, *world_, state, hr)) {
                c.journal("", hr);
                return hr;
            }
            queueDomainEvent(*world_, domain_, DISPID_zcomDomainStateChanged, "DomainStateChanged");
        }
        *out = state.isConnected() ? VARIANT_TRUE : VARIANT_FALSE;
        c.journal(state.isConnected() ? "connected=1" : "connected=0", S_OK);
        return S_OK;
    }
};

HRESULT MainFrame::visible(VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    *out = VARIANT_FALSE;
    Call c = call(Op::MainFrameVisible);
    HRESULT hr = S_OK;
    DomainState state;
    if (c.intercept(hr) || !loadDomain(c, *world_, state, hr)) return hr;
    *out = state.visible ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT MainFrame::setVisible(VARIANT_BOOL visible) {
    Call c = call(Op::MainFrameSetVisible);
    HRESULT hr = S_OK;
    DomainState state;
    const std::string detail = visible != VARIANT_FALSE ? "visible=1" : "visible=0";
    if (c.intercept(hr)) return hr;
    if (loadDomain(c, *world_, state, hr)) {
        // Anything but VARIANT_FALSE means visible, so a client that passes 1 gets the same as
        // with VARIANT_TRUE, which is -1.
        state.visible = visible != VARIANT_FALSE;
        // The answer can be ignored, because a failure is also left in hr, and that is journaled
        // and returned below.
        storeDomain(c, *world_, state, hr);
    }
    c.journal(detail, hr);
    return hr;
}

// ---- documents and pages

// An object of one document of the domain.
template <class I>
class DocumentPart : public Automation<I> {
public:
    // Keeps the id and not the content, so methods read the document anew through enter() or
    // readPending(). An object held after send() or remove() then fails with "is not pending"
    // instead of answering from old data.
    DocumentPart(std::shared_ptr<World> world, std::string domain, uint32_t id)
        : Automation<I>(std::move(world), std::move(domain)), id_(id) {}

protected:
    // Lets the call go on to the pending document: false, with the call's result in hr, when it ends here.
    bool enter(Call& c, InboxDocument& doc, HRESULT& hr, zcomVariant* variant = nullptr,
               zcomIDispatch** object = nullptr, zcomIUnknown** unknown = nullptr) {
        // An injected fault skips the read. Callers have to go by the returned bool: a fault can
        // end the call with S_OK and a filled output. The this-> is needed because the base class
        // depends on I.
        return !c.intercept(hr, variant, object, unknown) && readPending(c, *this->world_, id_, doc, hr);
    }

    const uint32_t id_;
};

class Attributes : public DocumentPart<zcomIAttributes> {
public:
    using DocumentPart::DocumentPart;

    HRESULT values(zcomVariant* out) override {
        if (!out) return E_POINTER;
        out->clear();
        Call c = call(Op::AttributesValues);
        HRESULT hr = S_OK;
        InboxDocument doc;
        if (!enter(c, doc, hr, out)) return hr;
        const auto rows = static_cast<uint32_t>(doc.attributes.size());
        // Two dimensions, both counted from 0: the row is the attribute and the column is 0 for
        // its name, 1 for its value. Attributes A=x and B=y give [0,0]=A, [0,1]=x, [1,0]=B,
        // [1,1]=y. A document without attributes gives an array of no rows, not an empty variant.
        auto array = std::make_shared<zcomSafeArray>(std::vector<zcomSafeArray::Bound>{{0, rows}, {0, 2}});
        for (uint32_t row = 0; row < rows; ++row) {
            const int32_t name[2] = {static_cast<int32_t>(row), 0};
            const int32_t value[2] = {static_cast<int32_t>(row), 1};
            array->putElement(name, zcomVariant::fromText(doc.attributes[row].first));
            array->putElement(value, zcomVariant::fromText(doc.attributes[row].second));
        }
        *out = zcomVariant::fromArray(std::move(array));
        return S_OK;
    }
};

class ObjectView : public Automation<zcomIObjectView> {
public:
    // The view shows and saves nothing: its calls are journaled under the page's description, and
    // closed_ is its one piece of state. It does not look at the document again, so it keeps
    // working after the document was sent.
    ObjectView(std::shared_ptr<World> world, std::string domain, std::string page)
        : Automation(std::move(world), std::move(domain)), page_(std::move(page)) {}

    HRESULT save() override { return act(Op::ViewSave, false); }
    HRESULT close() override { return act(Op::ViewClose, true); }

private:
    HRESULT act(Op op, bool closing) {
        Call c = call(op);
        // A fault returns before closed_ is set, so a close() that was made to fail can be tried
        // again.
        if (HRESULT hr; c.intercept(hr)) return hr;
        if (closed_) {
            c.journal(page_, E_FAIL, "closed");
            return c.fail(E_FAIL, "The view is closed");
        }
        // Reached while the view is open, so save(), which passes false, changes nothing. After
        // close() both methods fail, a second close() included.
        closed_ = closing;
        c.journal(page_, S_OK);
        return S_OK;
    }

    const std::string page_;  // "id=<id> page=<n>", for the journal
    bool closed_ = false;
};

class Document;

class Page : public DocumentPart<zcomIPage>, public zcomISupportErrorInfo {
public:
    // One count for both interface bases.
    void addRef() override = 0;
    void release() override = 0;
    Page(std::shared_ptr<World> world, std::string domain, uint32_t id, uint32_t index)
        : DocumentPart(std::move(world), std::move(domain), id), index_(index) {}

    // Both interface bases declare this method; the one override serves them both and leads to the
    // lookup in Automation.
    HRESULT queryInterface(const zcomIID& iid, void** out) override { return DocumentPart::queryInterface(iid, out); }
    // Tells clients that the thread's error information may be relied on after a failed zcomIPage
    // call.
    HRESULT interfaceSupportsErrorInfo(const zcomIID& iid) override { return iid == IID_zcomIPage ? S_OK : S_FALSE; }

    HRESULT document(zcomIDispatch** out) override;

    HRESULT type(Zeltrova::u8string* out) override {
        if (!out) return E_POINTER;
        out->clear();
        Call c = call(Op::PageType);
        HRESULT hr = S_OK;
        InboxDocument doc;
        if (c.intercept(hr) || !read(c, doc, hr)) return hr;
        *out = doc.pages[index_].mimeType;
        return S_OK;
    }

    HRESULT saveAs(const zcomVariant& path, int32_t, Zeltrova::u8string* written) override {
        if (!written) return E_POINTER;
        written->clear();
        Call c = call(Op::PageSaveAs);
        HRESULT hr = S_OK;
        InboxDocument doc;
        if (c.intercept(hr) || !textArgument(c, path, "The path", hr)) return hr;
        std::string source;
        if (path.bstrVal().empty()) hr = c.fail(E_INVALIDARG, "No path");
        // The FAILED(hr) test leads an empty path into the same journaling branch as an unreadable
        // document or a missing page file, and keeps E_INVALIDARG from being replaced.
        if (FAILED(hr) || !read(c, doc, hr) || !validFile(c, doc, source, hr)) {
            c.journal(describe() + " path=" + path.bstrVal(), hr);
            return hr;
        }
        // The extension of the page's file is appended whatever path ends with, so the file
        // written differs from the path asked for. Clients must take the real name from written,
        // which is filled after a successful save.
        const std::string target = path.bstrVal() + qmdisk::extractExtension(doc.pages[index_].fileName);
        if (!savePage(world_->env(), source, target)) {
            c.journal(describe() + " path=" + target, E_FAIL);
            return c.fail(E_FAIL, "Cannot write " + target);
        }
        *written = target;
        c.journal(describe() + " path=" + target, S_OK);
        return S_OK;
    }

    HRESULT open(zcomIDispatch** view) override {
        if (!view) return E_POINTER;
        *view = nullptr;
        Call c = call(Op::PageOpen);
        HRESULT hr = S_OK;
        InboxDocument doc;
        std::string source;
        if (c.intercept(hr, nullptr, view)) return hr;
        if (!read(c, doc, hr) || !validFile(c, doc, source, hr)) {
            c.journal(describe(), hr);
            return hr;
        }
        handOut(make<ObjectView>(world_, domain_, describe()), view);
        c.journal(describe(), S_OK);
        return S_OK;
    }

    HRESULT isValid(VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = VARIANT_FALSE;
        Call c = call(Op::PageIsValid);
        HRESULT hr = S_OK;
        InboxDocument doc;
        std::string source;
        if (c.intercept(hr) || !read(c, doc, hr)) return hr;
        *out = validFile(c, doc, source, hr) ? VARIANT_TRUE : VARIANT_FALSE;
        // A missing file is an answer here, not a failure.
        zcomSetErrorInfo(nullptr);
        // Not hr, which validFile() has set to E_FAIL when the file is missing or badly named. A
        // document that is gone or lacks this page has already failed above.
        return S_OK;
    }

protected:
    void* otherInterface(const zcomIID& iid) override {
        return iid == IID_ISupportErrorInfo ? static_cast<zcomISupportErrorInfo*>(this) : nullptr;
    }

private:
    // Pages are counted from 1 in texts and from 0 in index_, so the first page reads "page=1".
    std::string describe() const { return "id=" + std::to_string(id_) + " page=" + std::to_string(index_ + 1); }

    // The index is checked at each use, because document.xml is read anew and may list fewer pages
    // than when this object was made. After true, doc.pages[index_] exists; validFile() and the
    // callers rely on that.
    bool read(Call& c, InboxDocument& doc, HRESULT& hr) {
        if (!readPending(c, *world_, id_, doc, hr)) return false;
        if (index_ < doc.pages.size()) return true;
        hr = c.fail(E_FAIL, "Document " + std::to_string(id_) + " has no page " + std::to_string(index_ + 1));
        return false;
    }

    // The page's content is its file: a plain leaf name that exists as a file in the document folder.
    bool validFile(Call& c, const InboxDocument& doc, std::string& source, HRESULT& hr) {
        const InboxPage& page = doc.pages[index_];
        source = doc.pagePath(page);
        // An empty path is the document's sign for a name that is more than a leaf, so a page
        // entry cannot lead out of the document folder.
        if (source.empty()) {
            hr = c.fail(E_FAIL, "The page file name " + page.fileName + " is not a plain file name");
            return false;
        }
        if (!world_->env()->isFile(source)) {
            hr = c.fail(E_FAIL, "The page file " + page.fileName + " is missing");
            return false;
        }
        return true;
    }

    const uint32_t index_;
};

class PageEnumerator : public zcomIEnumVARIANT {
public:
    // Walks a list of page objects that was fixed when Pages::enumerator() ran. Later changes of
    // the document do not alter the list, though the Page objects themselves read it anew.
    // position_ runs from 0 to items_.size() and does not pass it.
    PageEnumerator(std::shared_ptr<World> world, std::string domain, std::vector<zcomVariant> items,
                   size_t position = 0)
        : world_(std::move(world)), domain_(std::move(domain)), items_(std::move(items)), position_(position) {}
    virtual ~PageEnumerator() = default;

    HRESULT queryInterface(const zcomIID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_IEnumVARIANT)) return E_NOINTERFACE;
        *out = static_cast<zcomIEnumVARIANT*>(this);
        addRef();
        return S_OK;
    }

    HRESULT next(uint32_t count, zcomVariant* items, uint32_t* fetched) override {
        if (fetched) *fetched = 0;
        // Asking for nothing succeeds before items is looked at and before a Call is opened, so it
        // neither takes a fault nor delivers events.
        if (count == 0) return S_OK;
        if (!items) return E_POINTER;
        Call c(world_, Op::EnumNext, domain_);
        if (HRESULT hr; c.intercept(hr, items)) {
            // An injected item takes the place of the next page.
            if (hr == S_OK) {
                // With three pages and position 0, an injected item lands in items[0] and the next
                // call goes on with the second page. Without this step the client would get one
                // item more than there are pages. A fault that fails the call leaves the position
                // alone.
                if (position_ < items_.size()) ++position_;
                if (fetched) *fetched = 1;
            }
            return hr;
        }
        uint32_t n = 0;
        for (; n < count && position_ < items_.size(); ++n) items[n] = items_[position_++];
        if (fetched) *fetched = n;
        // Asking for 5 with 3 left gives 3 items, fetched 3 and S_FALSE. That is a success code,
        // so clients have to read fetched.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT skip(uint32_t count) override {
        // Cannot wrap around, because position_ stays within the list. skip(5) with 3 left moves
        // to the end and answers S_FALSE.
        const size_t left = items_.size() - position_;
        position_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT reset() override {
        position_ = 0;
        return S_OK;
    }
    // The copy starts at the current position and then moves independently of this one.
    HRESULT clone(zcomIEnumVARIANT** out) override {
        if (!out) return E_POINTER;
        handOut(make<PageEnumerator>(world_, domain_, items_, position_), out);
        return S_OK;
    }

private:
    std::shared_ptr<World> world_;
    const std::string domain_;
    const std::vector<zcomVariant> items_;
    size_t position_;
};

class Pages : public DocumentPart<zcomIPages> {
public:
    using DocumentPart::DocumentPart;

    HRESULT count(zcomVariant* out) override {
        if (!out) return E_POINTER;
        out->clear();
        Call c = call(Op::PagesCount);
        HRESULT hr = S_OK;
        InboxDocument doc;
        if (!enter(c, doc, hr, out)) return hr;
        *out = zcomVariant::fromI4(static_cast<int32_t>(doc.pages.size()));
        return S_OK;
    }

    HRESULT enumerator(zcomIUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        Call c = call(Op::PagesEnumerator);
        HRESULT hr = S_OK;
        InboxDocument doc;
        // The output goes into the last slot, so that an injected bare object is handed out as
        // zcomIUnknown, the type of out.
        if (!enter(c, doc, hr, nullptr, nullptr, out)) return hr;
        std::vector<zcomVariant> items;
        for (uint32_t i = 0; i < doc.pages.size(); ++i) {
            items.push_back(zcomVariant::fromObject(make<Page>(world_, domain_, id_, i).get()));
        }
        handOut(make<PageEnumerator>(world_, domain_, std::move(items)), out);
        return S_OK;
    }
};

class Document : public DocumentPart<zcomIDocument>, public zcomIConnectionPointContainer {
public:
    // One count for both interface bases.
    void addRef() override = 0;
    void release() override = 0;
    using DocumentPart::DocumentPart;

    HRESULT queryInterface(const zcomIID& iid, void** out) override { return DocumentPart::queryInterface(iid, out); }
    // The source is made of domain and id, not of this object. A sink advised through one Document
    // object is therefore also called when the document is sent through another of the same id.
    HRESULT findConnectionPoint(const zcomIID& iid, zcomIConnectionPoint** out) override {
        return findPoint(world_, domain_, World::documentSource(domain_, id_), IID_zcomIDocumentListener, iid, out);
    }

    HRESULT attributes(zcomIAttributes** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        Call c = call(Op::DocumentAttributes);
        HRESULT hr = S_OK;
        InboxDocument doc;
        // No output is passed, since out is a typed zcomIAttributes and a bare object does not
        // fit. An injected missing interface therefore fails the call with E_NOINTERFACE.
        if (!enter(c, doc, hr)) return hr;
        handOut(make<Attributes>(world_, domain_, id_), out);
        return S_OK;
    }

    HRESULT pages(zcomIDispatch** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        Call c = call(Op::DocumentPages);
        HRESULT hr = S_OK;
        InboxDocument doc;
        if (!enter(c, doc, hr, nullptr, out)) return hr;
        handOut(make<Pages>(world_, domain_, id_), out);
        return S_OK;
    }

    HRESULT send() override {
        Call c = call(Op::DocumentSend);
        HRESULT hr = S_OK;
        const std::string detail = "id=" + std::to_string(id_);
        InboxDocument doc;
        if (c.intercept(hr)) return hr;
        // Called apart from intercept() instead of through enter(), because an injected result is
        // already journaled while a failed read is journaled here. One combined test could not
        // tell the two cases apart.
        if (!readPending(c, *world_, id_, doc, hr)) {
            c.journal(detail, hr);
            return hr;
        }
        std::string target;
        // The document moves before the outcome is chosen, so after a cancel or error event it is
        // in the outbox as well, not back in the inbox.
        if (!moveDocument(*world_, domain_, id_, "outbox", target)) {
            c.journal(detail, E_FAIL);
            return c.fail(E_FAIL, "Cannot move document " + std::to_string(id_) + " to the outbox");
        }
        // The outcome is chosen now and reported at the owning thread's next call.
        const Fault outcome = world_->takeFault(kSendEventCall, domain_);
        PendingEvent event{World::documentSource(domain_, id_),
                           DISPID_zcomDocumentSendSuccess,
                           domain_,
                           {zcomVariant::fromUInt(id_)},
                           ""};
        std::string name = "success";
        if (outcome.kind == FaultKind::SendCancel) {
            event.dispId = DISPID_zcomDocumentSendCancel;
            name = "cancel";
        } else if (outcome.kind == FaultKind::SendError) {
            event.dispId = DISPID_zcomDocumentSendError;
            name = "error";
            // "first | second" gives the two texts; the arguments run last first.
            const size_t bar = outcome.text.find('|');
            auto trim = [](std::string s) {
                while (!s.empty() && s.back() == ' ') s.pop_back();
                while (!s.empty() && s.front() == ' ') s.erase(0, 1);
                return s;
            };
            // For id 7 and the text "disk | full" the arguments become 7, "full", "disk", which a
            // listener reads from the end as "disk", "full", 7. Without a bar, substr(0, npos)
            // takes the whole text as the first one and the second is empty.
            const std::string first = trim(outcome.text.substr(0, bar));
            const std::string second = bar == std::string::npos ? std::string() : trim(outcome.text.substr(bar + 1));
            event.args.push_back(zcomVariant::fromText(second));
            event.args.push_back(zcomVariant::fromText(first));
        }
        // The order must follow the dispatch ids, which the next statement uses as an index
        // counted from the success id: 0 for success, 1 for cancel, 2 for error.
        static const char* const kEventNames[] = {"ONDOCUMENTSENDSUCCESS", "ONDOCUMENTSENDCANCEL",
                                                  "ONDOCUMENTSENDERROR"};
        event.description = std::string(kEventNames[event.dispId - DISPID_zcomDocumentSendSuccess]) + " " + detail;
        world_->queueEvent(std::move(event));
        c.journal(detail + " outcome=" + name, S_OK);
        return S_OK;
    }

    // Answers from the field without reading the inbox, so a listener can still ask for the id
    // after the document was sent or removed.
    HRESULT id(zcomVariant* out) override {
        if (!out) return E_POINTER;
        out->clear();
        Call c = call(Op::DocumentId);
        if (HRESULT hr; c.intercept(hr, out)) return hr;
        *out = zcomVariant::fromUInt(id_);
        return S_OK;
    }

protected:
    void* otherInterface(const zcomIID& iid) override {
        return iid == IID_IConnectionPointContainer ? static_cast<zcomIConnectionPointContainer*>(this) : nullptr;
    }
};

HRESULT Page::document(zcomIDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Call c = call(Op::PageDocument);
    HRESULT hr = S_OK;
    InboxDocument doc;
    if (c.intercept(hr, nullptr, out) || !read(c, doc, hr)) return hr;
    handOut(make<Document>(world_, domain_, id_), out);
    return S_OK;
}

HRESULT Documents::count(zcomVariant* out) {
    if (!out) return E_POINTER;
    out->clear();
    Call c = call(Op::DocumentsCount);
    HRESULT hr = S_OK;
    if (c.intercept(hr, out) || !domainExists(c, *world_, hr)) return hr;
    *out = zcomVariant::fromI4(static_cast<int32_t>(world_->pendingCount(domain_)));
    return S_OK;
}

HRESULT Documents::item(const zcomVariant& index, zcomVariant* out) {
    if (!out) return E_POINTER;
    out->clear();
    Call c = call(Op::DocumentsItem);
    HRESULT hr = S_OK;
    uint32_t position = 0;
    if (c.intercept(hr, out) || !domainExists(c, *world_, hr)) return hr;
    if (!idArgument(index, position)) return c.fail(DISP_E_TYPEMISMATCH, "The index must be a number");
    uint32_t id = 0;
    // The position is turned into an id once and the Document keeps the id, so later arrivals or
    // removals do not make it stand for another document.
    if (!world_->pendingAt(domain_, position, id)) {
        return c.fail(DISP_E_BADINDEX, "No pending document at position " + std::to_string(position));
    }
    *out = zcomVariant::fromObject(make<Document>(world_, domain_, id).get());
    return S_OK;
}

HRESULT DocumentManager::documents(zcomIDispatch** out) { return child<Documents>(Op::ManagerDocuments, out); }

HRESULT DocumentManager::getDocument(const zcomVariant& id, zcomIDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Call c = call(Op::ManagerGetDocument);
    HRESULT hr = S_OK;
    uint32_t number = 0;
    if (c.intercept(hr, nullptr, out)) return hr;
    if (!idArgument(id, number)) return c.fail(DISP_E_TYPEMISMATCH, "The id must be a number");
    if (!isPending(*world_, domain_, number)) {
        return c.fail(E_INVALIDARG, "No pending document " + std::to_string(number));
    }
    handOut(make<Document>(world_, domain_, number), out);
    return S_OK;
}

// Nothing is deleted: the document folder moves to the domain's "removed" folder and stays
// readable there. No event is queued.
HRESULT DocumentManager::remove(const zcomVariant& id) {
    Call c = call(Op::ManagerRemove);
    HRESULT hr = S_OK;
    uint32_t number = 0;
    if (c.intercept(hr)) return hr;
    if (!idArgument(id, number)) return c.fail(DISP_E_TYPEMISMATCH, "The id must be a number");
    const std::string detail = "id=" + std::to_string(number);
    std::string target;
    if (!isPending(*world_, domain_, number)) {
        c.journal(detail, E_INVALIDARG);
        return c.fail(E_INVALIDARG, "No pending document " + std::to_string(number));
    }
    if (!moveDocument(*world_, domain_, number, "removed", target)) {
        c.journal(detail, E_FAIL);
        return c.fail(E_FAIL, "Cannot move document " + std::to_string(number) + " to removed");
    }
    c.journal(detail, S_OK);
    return S_OK;
}

// ---- application

class Domains : public Automation<zcomIDomains> {
public:
    using Automation::Automation;

    HRESULT item(const zcomVariant& name, zcomVariant* out) override {
        if (!out) return E_POINTER;
        out->clear();
        // A domain's own faults file may fail the lookup of that domain.
        const std::string domain = name.vt() == VT_BSTR && isDomainName(name.bstrVal()) ? name.bstrVal() : "";
        // Built directly and not with call(), whose domain is empty in this class. A name that is
        // no text or no plain folder name leaves the domain empty here as well.
        Call c(world_, Op::DomainsItem, domain);
        HRESULT hr = S_OK;
        if (c.intercept(hr, out) || !textArgument(c, name, "The domain name", hr)) return hr;
        // The empty test keeps a refused name from being joined into a path; the folder is asked
        // for after that.
        if (domain.empty() || !world_->env()->isDirectory(world_->domainDir(domain))) {
            return c.fail(E_FAIL, "No domain named " + name.bstrVal());
        }
        *out = zcomVariant::fromObject(make<Domain>(world_, domain).get());
        return S_OK;
    }

private:
    // Names that begin with a dot are refused, so "." and ".." cannot pass as domains.
    static bool isDomainName(const std::string& name) { return qmdisk::isPlainLeafName(name) && name[0] != '.'; }
};

class Application : public Automation<zcomIApplication>, public zcomIConnectionPointContainer {
public:
    // One count for both interface bases.
    void addRef() override = 0;
    void release() override = 0;
    explicit Application(std::shared_ptr<World> world) : Automation(std::move(world), std::string()) {}

    HRESULT queryInterface(const zcomIID& iid, void** out) override { return Automation::queryInterface(iid, out); }
    HRESULT findConnectionPoint(const zcomIID& iid, zcomIConnectionPoint** out) override {
        return findPoint(world_, "", World::applicationSource(), IID_zcomIDomainListener, iid, out);
    }

    HRESULT domains(zcomIDispatch** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        Call c = call(Op::ApplicationDomains);
        if (HRESULT hr; c.intercept(hr, nullptr, out)) return hr;
        handOut(make<Domains>(world_, std::string()), out);
        return S_OK;
    }

protected:
    void* otherInterface(const zcomIID& iid) override {
        return iid == IID_IConnectionPointContainer ? static_cast<zcomIConnectionPointContainer*>(this) : nullptr;
    }
};

// Notices domain folders that appeared or went since the last look.
void queueDomainChanges(World& world) {
    // With nobody listening the known set is left to go stale, which does no harm because advise()
    // refreshes it for the first listener.
    if (!world.hasSinks(World::applicationSource())) return;
    const std::set<std::string> now = world.listDomains();
    std::set<std::string>& known = world.knownDomains();
    // With A and B known and B and C present now, this loop reports C as created and the next one
    // A as removed.
    for (const std::string& name : now) {
        if (!known.count(name)) queueDomainEvent(world, name, DISPID_zcomDomainCreated, "DomainCreated");
    }
    for (const std::string& name : known) {
        if (!now.count(name)) queueDomainEvent(world, name, DISPID_zcomDomainRemoved, "DomainRemoved");
    }
    // known refers to the World's own set, so this stores the result for the next look. It comes
    // last because both loops need the old set; without it the same changes would be reported
    // again at the following call.
    known = now;
}

}  // namespace

void Call::deliverEvents() {
    // Before takeEvents(), so that folder changes found now go out in this same round.
    queueDomainChanges(*world_);
    for (PendingEvent& event : world_->takeEvents()) {
        zcomDispParams params;
        params.args = std::move(event.args);
        if (event.source == World::applicationSource()) {
            // Arguments run last first, so the domain added at the end is the listener's first
            // argument. For a removed domain the object is still made from the name, but its
            // methods that need the folder fail.
            params.args.push_back(zcomVariant::fromObject(make<Domain>(world_, event.domain).get()));
        }
        // A copy of the list, so a sink may advise or unadvise during its event without disturbing
        // the loop.
        const auto sinks = world_->sinks(event.source);
        for (const auto& sink : sinks) sink->invoke(event.dispId, params, nullptr);
        // Counts the sinks that were called. What invoke() answered is not looked at, so a sink
        // that fails keeps neither the others nor later events from being delivered.
        world_->journal("event", event.domain, event.description, "delivered=" + std::to_string(sinks.size()));
    }
}

// Several applications made over one World share its sinks, queued events and call depth. The
// returned pointer takes its own reference while the temporary from make() still holds the object.
ReferencedPtr<zcomIApplication> createApplication(const std::shared_ptr<World>& world) {
    return ReferencedPtr<zcomIApplication>(make<Application>(world).get());
}

}  // namespace zcapture
