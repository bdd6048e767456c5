/*
 * Carries out the steps that calls on the simulated capture objects have in common, with the World
 * as their shared state. Constructing a Call checks the thread, enters the world, delivers waiting
 * events if it is the outermost call, and clears the error information. After that, intercept must
 * run before the call's own work, because it reports a refusal and applies an injected fault. The
 * free functions check domains and arguments, and on failure most of them leave both a result code
 * and an error text through the Call.
 */
#include "CaptureCall.h"

#include <set>

#include "Logs.h"

namespace zcapture {

namespace {

// What an injected "nointerface" hands out: an object that is nothing but itself.
class BareObject : public Automation<zcomIDispatch> {
public:
    using Automation::Automation;
};

// Notices domain folders that appeared or went since the last look.
void queueDomainChanges(World& world) {
    if (!world.hasSinks(World::applicationSource())) return;
    const std::set<std::string> now = world.listDomains();
    // A reference into the world, so the assignment at the end is what the next look compares
    // against. With A and B known and B and C now present, C is queued as created, then A as
    // removed.
    std::set<std::string>& known = world.knownDomains();
    for (const std::string& name : now) {
        if (!known.count(name)) queueDomainEvent(world, name, DISPID_zcomDomainCreated, "DomainCreated");
    }
    for (const std::string& name : known) {
        if (!now.count(name)) queueDomainEvent(world, name, DISPID_zcomDomainRemoved, "DomainRemoved");
    }
    known = now;
}

}  // namespace

Call::Call(const std::shared_ptr<World>& world, Op op, std::string domain)
    : world_(world), op_(op), domain_(std::move(domain)) {
    // Returns before enterCall, which is why the destructor skips leaveCall for a refused call. It
    // also returns before the error information is cleared, so the text set here stays for the
    // caller.
    if (!world_->isOwnerThread()) {
        refused_ = true;
        const std::string name = callInfo(op_).name;
        world_->journal("refused", domain_, name, zcomResultName(RPC_E_WRONG_THREAD));
        ZSYSLOG(1, "Capture simulation: " + name + " called from a thread that does not own the application");
        setError("The capture application is owned by another thread");
        return;
    }
    world_->takeNotices();
    // A sink may call back into these objects while it handles an event. Such a nested call gets a
    // higher count and does not start another delivery. Clearing the error information comes
    // afterwards, so errors left by sinks do not look like errors of this call.
    if (world_->enterCall() == 1) deliverEvents();
    zcomSetErrorInfo(nullptr);
}

bool Call::intercept(HRESULT& hr, zcomVariant* variant, zcomIDispatch** object, zcomIUnknown** unknown) {
    if (refused_) {
        hr = RPC_E_WRONG_THREAD;
        return true;
    }
    // Kept in the member because kinds not handled below return false, and the body can then read
    // the fault through fault().
    fault_ = world_->takeFault(callInfo(op_).name, domain_);
    switch (fault_.kind) {
        case FaultKind::None:
            return false;
        case FaultKind::Fail:
            hr = fail(E_FAIL, std::string("Simulated failure of ") + callInfo(op_).name);
            break;
        case FaultKind::Error:
            hr = fail(E_FAIL, fault_.text);
            break;
        case FaultKind::False:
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
            return false;
    }
    journal("injected " + describeFault(), hr);
    return true;
}

void Call::journal(std::string_view detail, HRESULT hr, std::string_view reason) {
    std::string result = zcomResultName(hr);
    if (!reason.empty()) result += " " + std::string(reason);
    world_->journal(callInfo(op_).name, domain_, detail, result);
}

void Call::setError(std::string_view text) {
    ReferencedPtr<zcomIErrorInfo> info;
    zcomCreateErrorInfo(text, info.getAssigmentAddress());
    zcomSetErrorInfo(info.get());
}

std::string Call::describeFault() const {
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

// At most one output is expected; the variant is tried first. The object answers only to IUnknown
// and IDispatch, so asking it for a capture interface gives E_NOINTERFACE. A call without any
// output fails with that code directly.
HRESULT Call::handOutBare(zcomVariant* variant, zcomIDispatch** object, zcomIUnknown** unknown) {
    auto bare = make<BareObject>(world_, domain_);
    if (variant) {
        *variant = zcomVariant::fromObject(bare.get());
    } else if (object) {
        handOut(bare, object);
    } else if (unknown) {
        zcomIUnknown* p = bare.get();
        // The local pointer gives up its reference on return, so the caller needs one of its own.
        p->addRef();
        *unknown = p;
    } else {
        return fail(E_NOINTERFACE, std::string("Simulated missing interface in ") + callInfo(op_).name);
    }
    return S_OK;
}

void Call::deliverEvents() {
    // Comes first so that folder changes noticed now go out in this same delivery.
    queueDomainChanges(*world_);
    for (PendingEvent& event : world_->takeEvents()) {
        zcomDispParams params;
        params.args = std::move(event.args);
        if (event.source == World::applicationSource()) {
            params.args.push_back(zcomVariant::fromObject(newDomainObject(world_, event.domain).get()));
        }
        // A copy, so a sink that connects or disconnects during invoke does not disturb the loop.
        // The journaled number counts the sinks called, whatever they answered.
        const auto sinks = world_->sinks(event.source);
        for (const auto& sink : sinks) sink->invoke(event.dispId, params, nullptr);
        world_->journal("event", event.domain, event.description, "delivered=" + std::to_string(sinks.size()));
    }
}

// On false, hr already holds the failure and the caller just returns it; on true, hr is left as it
// was.
bool domainExists(Call& call, World& world, HRESULT& hr) {
    if (world.domainExists(call.domain())) return true;
    hr = call.fail(E_FAIL, "The domain " + call.domain() + " no longer exists");
    return false;
}

bool idArgument(const zcomVariant& v, uint32_t& id) {
    if (v.vt() == VT_UINT) {
        id = v.uintVal();
        return true;
    }
    // A negative number is turned down because the cast would make a huge id of it: -1 would
    // become 4294967295. On false, id is left unchanged.
    if (v.vt() == VT_I4 && v.lVal() >= 0) {
        id = static_cast<uint32_t>(v.lVal());
        return true;
    }
    return false;
}

bool textArgument(Call& call, const zcomVariant& v, const char* what, HRESULT& hr) {
    if (v.vt() == VT_BSTR) return true;
    hr = call.fail(DISP_E_TYPEMISMATCH, std::string(what) + " must be text");
    return false;
}

void queueDomainEvent(World& world, const std::string& domain, DISPID id, const char* name) {
    if (!world.hasSinks(World::applicationSource())) return;
    // The arguments stay empty here; deliverEvents adds the domain object when the event goes out.
    world.queueEvent(PendingEvent{World::applicationSource(), id, domain, {}, name});
}

}  // namespace zcapture
