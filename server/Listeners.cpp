/*
 * Receives events from the capture application through two dispatch sinks. A DocumentListener is
 * advised on one document; its invoke turns the send event into a call on the domain and then ends
 * the connection. A DomainListener is advised on the application and turns domain events into
 * console text. Each sink holds its source object and cookie from advise to unadvise, because
 * ending the connection needs both.
 */
#include "Listeners.h"

#include <string>
#include <utility>

#include "Automation.h"
#include "Domain.h"

namespace ZeltrovaServer {

namespace {

// Hands out this object as one of the interfaces it answers (IUnknown, IDispatch and the event interface L).
template <class L>
HRESULT answerInterface(L* self, const zcomIID& iid, void** out) {
    // The result is cleared before the interface is tested, so a refused request leaves null and
    // not a stale pointer.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == L::iid()) {
        *out = self;
        // The caller gets a reference of its own, which it must release.
        self->addRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

}  // namespace

ReferencedPtr<DocumentListener> DocumentListener::create(Domain* domain) {
    return ReferencedPtr<DocumentListener>(new qmbase::ReferencedImplMT<DocumentListener>(domain));
}

DocumentListener::~DocumentListener() = default;

bool DocumentListener::advise(zcomIDocument* document) {
    if (advised_ || !document) return false;
    document_ = document;
    if (zcomAdvise(document, this, IID_zcomIDocumentListener, &cookie_) != S_OK) {
        // The failed call may have written the cookie, so both fields go back to their unadvised
        // values and advise can be tried again.
        cookie_ = kNotAdvised;
        document_.reset();
        return false;
    }
    advised_ = true;
    return true;
}

void DocumentListener::unadvise() {
    // The call below may deliver a waiting event to this very listener, which unadvises itself again: the state
    // changes first, and the listener lives to the end of the call.
    ReferencedPtr<zcomIDocument> document = std::move(document_);
    // Even when not advised, the document moved out above is released as the local pointer goes
    // out of scope.
    if (!advised_) return;
    advised_ = false;
    const uint32_t cookie = std::exchange(cookie_, kNotAdvised);
    ReferencedPtr<DocumentListener> self(this);
    // The fields are already empty here, so the call works from the local document and cookie.
    zcomUnadvise(document.get(), IID_zcomIDocumentListener, cookie);
}

HRESULT DocumentListener::queryInterface(const zcomIID& iid, void** out) { return answerInterface(this, iid, out); }

HRESULT DocumentListener::getTypeInfoCount(uint32_t* count) {
    if (count) *count = 1;
    return S_OK;
}

HRESULT DocumentListener::getTypeInfo(uint32_t, zcomIUnknown**) { return E_NOTIMPL; }

// Matching ignores case: "OnDocumentSendError" is upper-cased in a copy and gives
// DISPID_zcomDocumentSendError. The first unknown name ends the loop; ids before it are filled,
// the rest are untouched.
HRESULT DocumentListener::getIDsOfNames(const Zeltrova::u8string* names, uint32_t count, DISPID* ids) {
    for (uint32_t i = 0; i < count; ++i) {
        Zeltrova::u8string name = names[i];
        name.toUpper();
        if (name == "ONDOCUMENTSENDSUCCESS") {
            ids[i] = DISPID_zcomDocumentSendSuccess;
        } else if (name == "ONDOCUMENTSENDCANCEL") {
            ids[i] = DISPID_zcomDocumentSendCancel;
        } else if (name == "ONDOCUMENTSENDERROR") {
            ids[i] = DISPID_zcomDocumentSendError;
        } else {
            return DISP_E_MEMBERNOTFOUND;
        }
    }
    return S_OK;
}

HRESULT DocumentListener::invoke(DISPID dispId, const zcomDispParams& params, zcomVariant*) {
    const auto& args = params.args;
    // The argument counts are settled before any argument is read, so args[0], and args[2] for an
    // error event, exist below.
    if (args.empty()) return DISP_E_PARAMNOTFOUND;
    switch (dispId) {
        case DISPID_zcomDocumentSendSuccess:
        case DISPID_zcomDocumentSendCancel:
            if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
            break;
        case DISPID_zcomDocumentSendError:
            if (args.size() != 3) return DISP_E_BADPARAMCOUNT;
            break;
        default: return DISP_E_MEMBERNOTFOUND;
    }
    // The id is the last argument, which stands first.
    const int32_t id = variantToInt(args[0]);
    // The domain may drop its last reference to this listener; keep it alive to the end of the call.
    ReferencedPtr<DocumentListener> self(this);
    if (dispId == DISPID_zcomDocumentSendSuccess) {
        domain_->onSendSuccess(id);
    } else if (dispId == DISPID_zcomDocumentSendCancel) {
        domain_->onSendCancel(id);
    } else {
        // Arguments stand in reverse order: args[2] is the event's first and args[1] its second.
        domain_->onSendError(id, args[2].bstrVal(), args[1].bstrVal());
    }
    unadvise();
    return S_OK;
}

ReferencedPtr<DomainListener> DomainListener::create() {
    return ReferencedPtr<DomainListener>(new qmbase::ReferencedImplMT<DomainListener>());
}

bool DomainListener::advise(zcomIApplication* application) {
    if (advised_ || !application) return false;
    // The application is stored only after success, so a failed advise keeps no reference to it.
    if (zcomAdvise(application, this, IID_zcomIDomainListener, &cookie_) != S_OK) return false;
    application_ = application;
    advised_ = true;
    return true;
}

void DomainListener::unadvise() {
    // The connection must end while application_ is still held, so the reset comes last.
    if (advised_) zcomUnadvise(application_.get(), IID_zcomIDomainListener, cookie_);
    advised_ = false;
    application_.reset();
}

HRESULT DomainListener::queryInterface(const zcomIID& iid, void** out) { return answerInterface(this, iid, out); }

HRESULT DomainListener::getTypeInfoCount(uint32_t* count) {
    if (count) *count = 0;
    return S_OK;
}

HRESULT DomainListener::getTypeInfo(uint32_t, zcomIUnknown**) { return E_NOTIMPL; }

HRESULT DomainListener::getIDsOfNames(const Zeltrova::u8string*, uint32_t, DISPID*) { return DISP_E_UNKNOWNNAME; }

// An event without arguments goes on with a null domain object. Unknown ids also give S_OK, unlike
// in DocumentListener.
HRESULT DomainListener::invoke(DISPID dispId, const zcomDispParams& params, zcomVariant*) {
    zcomIDispatch* domainObject = params.args.empty() ? nullptr : params.args[0].pdispVal();
    switch (dispId) {
        case DISPID_zcomDomainCreated: echoDomainEvent(domainObject, "DomainCreated"); break;
        case DISPID_zcomDomainRemoved: echoDomainEvent(domainObject, "DomainRemoved"); break;
        case DISPID_zcomDomainStateChanged: {
            std::string text = "Domain state changed - ";
            ReferencedPtr<zcomIDomain> domain;
            zcomVariant status;
            // The namespace is written out because the member queryInterface hides the free
            // function. A status of 2 gives "Domain state changed - 2"; if any of the three tests
            // fails, the text ends after the dash.
            if (ZeltrovaServer::queryInterface(domainObject, domain) && domain->status(&status) == S_OK &&
                status.vt() == VT_I4) {
                text += std::to_string(status.lVal());
            }
            echoDomainEvent(domainObject, text);
            break;
        }
        case DISPID_zcomDomainConfigurationChanged: echoDomainEvent(domainObject, "DomainConfigurationChanged"); break;
        default: break;
    }
    return S_OK;
}

}  // namespace ZeltrovaServer
