// What the simulated capture application's automation objects share: one call's opening (thread check, event
// delivery, injected faults, error information), the common object base, and the helpers the object families
// use across their files. Only the capture objects include it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "CaptureWorld.h"
#include "zcomCapture.h"

namespace zcapture {

template <class T, class... A>
ReferencedPtr<T> make(A&&... args) {
    return ReferencedPtr<T>(new qmbase::ReferencedImplMT<T>(std::forward<A>(args)...));
}

// Gives the caller its own reference to object as interface I.
template <class I, class T>
void handOut(const ReferencedPtr<T>& object, I** out) {
    I* p = object.get();
    p->addRef();
    *out = p;
}

// One call of an automation object. On the owning thread the outermost call first delivers the events that are
// waiting; then the thread's error information is cleared. Calls from any other thread are refused, journaled
// and logged.
class Call {
public:
    Call(const std::shared_ptr<World>& world, Op op, std::string domain);
    ~Call() {
        if (!refused_) world_->leaveCall();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // True when the call ends here: refused, or an injected fault decides its result (in hr). Outputs are
    // cleared by the caller; a fault may fill the one of its kind.
    bool intercept(HRESULT& hr, zcomVariant* variant = nullptr, zcomIDispatch** object = nullptr,
                   zcomIUnknown** unknown = nullptr);

    const Fault& fault() const { return fault_; }
    const std::string& domain() const { return domain_; }

    // Leaves text as the thread's error information and answers hr.
    HRESULT fail(HRESULT hr, std::string_view text) {
        setError(text);
        return hr;
    }

    void journal(std::string_view detail, HRESULT hr, std::string_view reason = {});

private:
    static void setError(std::string_view text);
    std::string describeFault() const;
    HRESULT handOutBare(zcomVariant* variant, zcomIDispatch** object, zcomIUnknown** unknown);
    void deliverEvents();

    std::shared_ptr<World> world_;
    Op op_;
    std::string domain_;
    bool refused_ = false;
    Fault fault_;
};

// An output starts empty: no object, no text, false, zero.
inline void clearResult(zcomVariant* out) { out->clear(); }
inline void clearResult(Zeltrova::u8string* out) { out->clear(); }
inline void clearResult(VARIANT_BOOL* out) { *out = VARIANT_FALSE; }
inline void clearResult(uint32_t* out) { *out = 0; }
template <class T>
void clearResult(T** out) {
    *out = nullptr;
}

// Asks for an injected fault, which may fill an output of its own kind: a variant, an object or an unknown.
inline bool interceptInto(Call& call, HRESULT& hr, zcomVariant* out) { return call.intercept(hr, out); }
inline bool interceptInto(Call& call, HRESULT& hr, zcomIDispatch** out) { return call.intercept(hr, nullptr, out); }
inline bool interceptInto(Call& call, HRESULT& hr, zcomIUnknown** out) {
    return call.intercept(hr, nullptr, nullptr, out);
}
template <class T>
bool interceptInto(Call& call, HRESULT& hr, T*) {
    return call.intercept(hr);
}

// The opening every call shares. A call that answers through out fails with E_POINTER without it, else out
// starts empty. Then the call starts (see Call); a refusal or an injected fault ends it with its result (a fault
// may fill out). Otherwise body(call, hr), with hr S_OK, gives the result.
template <class Out, class Body>
HRESULT answer(const std::shared_ptr<World>& world, Op op, const std::string& domain, Out* out, Body&& body) {
    if (!out) return E_POINTER;
    clearResult(out);
    Call call(world, op, domain);
    HRESULT hr = S_OK;
    if (interceptInto(call, hr, out)) return hr;
    return body(call, hr);
}
// The same for a call without an output.
template <class Body>
HRESULT answer(const std::shared_ptr<World>& world, Op op, const std::string& domain, Body&& body) {
    Call call(world, op, domain);
    HRESULT hr = S_OK;
    if (call.intercept(hr)) return hr;
    return body(call, hr);
}

// True while the call's domain exists; else fails the call (in hr).
bool domainExists(Call& call, World& world, HRESULT& hr);

// The common part of the automation objects: identity, interface lookup and (absent) late binding.
template <class I>
class Automation : public I {
public:
    Automation(std::shared_ptr<World> world, std::string domain)
        : world_(std::move(world)), domain_(std::move(domain)) {}
    virtual ~Automation() = default;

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
        this->addRef();
        return S_OK;
    }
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

    Call call(Op op) { return Call(world_, op, domain_); }

    // See zcapture::answer: a call of this object's domain.
    template <class Out, class Body>
    HRESULT answer(Op op, Out* out, Body&& body) {
        return zcapture::answer(world_, op, domain_, out, std::forward<Body>(body));
    }
    template <class Body>
    HRESULT answer(Op op, Body&& body) {
        return zcapture::answer(world_, op, domain_, std::forward<Body>(body));
    }

    // Hands out a new object of this domain, made by maker(world, domain), while the domain exists.
    template <class Maker>
    HRESULT child(Op op, zcomIDispatch** out, Maker maker) {
        return answer(op, out, [&](Call& c, HRESULT& hr) {
            if (!domainExists(c, *world_, hr)) return hr;
            handOut(maker(world_, domain_), out);
            return S_OK;
        });
    }
    template <class T>
    HRESULT child(Op op, zcomIDispatch** out) {
        return child(op, out, [](const std::shared_ptr<World>& world, const std::string& domain) {
            return make<T>(world, domain);
        });
    }

    std::shared_ptr<World> world_;
    const std::string domain_;
};

// A document or id argument: VT_UINT, or a VT_I4 that is not negative.
bool idArgument(const zcomVariant& v, uint32_t& id);
// True for text; else fails the call (in hr), naming the argument as what.
bool textArgument(Call& call, const zcomVariant& v, const char* what, HRESULT& hr);

// Only while someone listens: a domain event is not kept for a listener that comes later.
void queueDomainEvent(World& world, const std::string& domain, DISPID id, const char* name);

// The connection point for iid on a connectable object that offers only offered; its sinks are kept under
// source.
HRESULT findPoint(const std::shared_ptr<World>& world, const std::string& domain, const std::string& source,
                  const zcomIID& offered, const zcomIID& iid, zcomIConnectionPoint** out);

// The objects that one family hands to another: a domain, and a domain's document manager.
ReferencedPtr<zcomIDispatch> newDomainObject(const std::shared_ptr<World>& world, const std::string& domain);
ReferencedPtr<zcomIDispatch> newDocumentManager(const std::shared_ptr<World>& world, const std::string& domain);

}  // namespace zcapture
