// The objects of one domain: the domain itself (status and connection), its configuration, its main frame and
// its components.
#include <algorithm>
#include <cctype>

#include "CaptureCall.h"
#include "CaptureFiles.h"

namespace zcapture {

namespace {

// Reads the domain's state, or fails the call when the domain is gone or its file is broken.
bool loadDomain(Call& call, World& world, DomainState& state, HRESULT& hr) {
    // Tested before the file is read, so that a domain that is gone gets its own text and not a
    // read error. As with the other helpers, hr is set when this returns false.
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

bool storeDomain(Call& call, World& world, const DomainState& state, HRESULT& hr) {
    std::string error;
    const bool stored = writeDomainState(world.env(), world.domainFile(call.domain(), "domain.xml"), state, error);
    // Done after a failed write too, so that the next read does not rest on what World held before
    // the attempt. It has to follow the write; a state read in between would be the old one.
    world.forgetDomainState(call.domain());
    if (stored) return true;
    hr = call.fail(E_FAIL, error);
    return false;
}

class MainFrame : public Automation<zcomIMainFrame> {
public:
    using Automation::Automation;

    HRESULT visible(VARIANT_BOOL* out) override {
        return answer(Op::MainFrameVisible, out, [&](Call& c, HRESULT& hr) {
            DomainState state;
            if (!loadDomain(c, *world_, state, hr)) return hr;
            *out = state.visible ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }

    HRESULT setVisible(VARIANT_BOOL visible) override {
        return answer(Op::MainFrameSetVisible, [&](Call& c, HRESULT& hr) {
            DomainState state;
            const std::string detail = visible != VARIANT_FALSE ? "visible=1" : "visible=0";
            if (loadDomain(c, *world_, state, hr)) {
                state.visible = visible != VARIANT_FALSE;
                // The return value can be ignored, since a failure is already in hr. The journal
                // line below therefore serves a failed load, a failed write and success alike.
                storeDomain(c, *world_, state, hr);
            }
            c.journal(detail, hr);
            return hr;
        });
    }
};

class Configuration : public Automation<zcomIDomainConfiguration> {
public:
    using Automation::Automation;

    HRESULT getValue(const zcomVariant& key, Zeltrova::u8string* value) override {
        return answer(Op::ConfigurationGetValue, value, [&](Call& c, HRESULT& hr) {
            if (!textArgument(c, key, "The key", hr)) return hr;
            DomainState state;
            // Needed for the login key, but done for each key, so a domain that is gone or has a
            // broken state file fails here whatever is asked. An entry in the config file under
            // the login key is never returned, as that key is answered first; offline, its value
            // is empty.
            if (!loadDomain(c, *world_, state, hr)) return hr;
            // The login of the connected user is the application's own state, not a setting.
            if (key.bstrVal() == "Zeltrova.Login.User") {
                *value = state.isOnline() ? state.connectedUser : Zeltrova::u8string();
                return S_OK;
            }
            ConfigFile config;
            if (!config.load(world_->env(), path())) return c.fail(E_FAIL, "Cannot read " + path());
            std::string text;
            if (config.get(key.bstrVal(), text)) {
                *value = text;
                return S_OK;
            }
            // Reached only when the file has no such key: an entry there takes precedence, and the
            // domain's own name is the fallback.
            if (key.bstrVal() == "Connection.Domain") {
                *value = domain_;
                return S_OK;
            }
            return c.fail(E_FAIL, "No configuration value " + key.bstrVal());
        });
    }

    HRESULT setValue(const zcomVariant& key, const zcomVariant& value) override {
        return answer(Op::ConfigurationSetValue, [&](Call& c, HRESULT& hr) {
            if (!textArgument(c, key, "The key", hr) || !textArgument(c, value, "The value", hr)) return hr;
            const std::string& k = key.bstrVal();
            const std::string& v = value.bstrVal();
            const std::string detail = k + "=" + (isSecret(k) ? std::string("***") : v);
            // An equals sign or a line break in the key, or a line break in the value, would blur
            // the bounds of an entry written as key=value on one line. An equals sign within the
            // value is allowed.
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
            // Compared before set overwrites the entry. A key that was absent counts as changed
            // even when the new value is empty. Setting the same value twice writes the file and
            // raises the event once, but both calls are journaled.
            const bool changed = !config.get(k, old) || old != v;
            config.set(k, v);
            if (changed && !config.save(world_->env(), path())) {
                c.journal(detail, E_FAIL);
                return c.fail(E_FAIL, "Cannot write " + path());
            }
            // The event follows a successful save, so a listener that reads the value in answer to
            // it finds the new one in the file.
            if (changed) {
                queueDomainEvent(*world_, domain_, DISPID_zcomDomainConfigurationChanged,
                                 "DomainConfigurationChanged");
            }
            c.journal(detail, S_OK);
            return S_OK;
        });
    }

private:
    std::string path() const { return world_->domainFile(domain_, "config"); }

    // Values of such keys stay out of the journal.
    static bool isSecret(std::string key) {
        // Works on its own copy, so the caller's key keeps its case. The unsigned char matters:
        // tolower is undefined for negative values, which a plain char can have beyond ASCII.
        // "Proxy.PassWord" is found this way and journaled as "Proxy.PassWord=***".
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return key.find("password") != std::string::npos;
    }
};

class Component : public Automation<zcomIComponent> {
public:
    using Automation::Automation;
    // Passes a factory function where Domain's children pass a type, because the document
    // manager's class is local to another file. No component name is kept, as Components hands out
    // a Component for one name only.
    HRESULT object(zcomIDispatch** out) override { return child(Op::ComponentObject, out, newDocumentManager); }
};

class Components : public Automation<zcomIComponents> {
public:
    using Automation::Automation;

    HRESULT item(const zcomVariant& name, zcomVariant* out) override {
        return answer(Op::ComponentsItem, out, [&](Call& c, HRESULT& hr) {
            if (!textArgument(c, name, "The component name", hr) || !domainExists(c, *world_, hr)) return hr;
            // An exact comparison: "documentmanager" is refused. The domain has been checked
            // before this, so a lost domain is reported ahead of a wrong name.
            if (name.bstrVal() != "DocumentManager") {
                return c.fail(E_INVALIDARG, "No component named " + name.bstrVal());
            }
            *out = zcomVariant::fromObject(make<Component>(world_, domain_).get());
            return S_OK;
        });
    }
};

class Domain : public Automation<zcomIDomain> {
public:
    using Automation::Automation;

    HRESULT configuration(zcomIDispatch** out) override { return child<Configuration>(Op::DomainConfiguration, out); }
    HRESULT components(zcomIDispatch** out) override { return child<Components>(Op::DomainComponents, out); }
    HRESULT mainFrame(zcomIDispatch** out) override { return child<MainFrame>(Op::DomainMainFrame, out); }

    HRESULT status(zcomVariant* out) override {
        return answer(Op::DomainStatus, out, [&](Call& c, HRESULT& hr) {
            DomainState state;
            if (!loadDomain(c, *world_, state, hr)) return hr;
            *out = zcomVariant::fromI4(state.status);
            return S_OK;
        });
    }

    HRESULT disconnect() override {
        return answer(Op::DomainDisconnect, [&](Call& c, HRESULT& hr) {
            DomainState state;
            if (!loadDomain(c, *world_, state, hr)) {
                c.journal("", hr);
                return hr;
            }
            // A domain that is already offline and has no user is left alone: the call succeeds
            // and is journaled, but writes no file and raises no event.
            if (state.status != 0 || !state.connectedUser.empty()) {
                state.status = 0;
                state.connectedUser.clear();
                // This flag stands for the link, not for the session, which ends through the two
                // fields above. Setting it keeps an earlier lost link from outliving the session.
                state.connected = true;
                if (!storeDomain(c, *world_, state, hr)) {
                    c.journal("", hr);
                    return hr;
                }
                queueDomainEvent(*world_, domain_, DISPID_zcomDomainStateChanged, "DomainStateChanged");
            }
            c.journal("", S_OK);
            return S_OK;
        });
    }

    // Not the shared opening: errorText may be absent, and an injected error text is also handed out there.
    HRESULT connect(const zcomVariant& user, const zcomVariant& password, const zcomVariant& mode,
                    zcomVariant* errorText) override {
        // Cleared before anything can fail, so an old text does not survive. It is filled again
        // only for an injected error or a refusal; other failures leave it empty and show in the
        // result alone.
        if (errorText) errorText->clear();
        Call c = call(Op::DomainConnect);
        HRESULT hr = S_OK;
        if (c.intercept(hr)) {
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
        // The first reason that applies wins. An unreachable server thus hides a wrong password,
        // and a wrong password hides the fact that another user is connected.
        if (mode.bstrVal() != "ONLINE") {
            refusal = "Unsupported connection mode " + mode.bstrVal();
        } else if (!state.reachable) {
            refusal = "Cannot reach the server of domain " + domain_;
        } else if (state.user.empty() || user.bstrVal() != state.user || password.bstrVal() != state.password) {
            refusal = "Wrong user name or password";
        } else if (state.isOnline() && !state.connectedUser.empty() && state.connectedUser != user.bstrVal()) {
            refusal = "The domain is connected with another user";
        }
        if (!refusal.empty()) {
            if (errorText) *errorText = zcomVariant::fromText(refusal);
            c.journal(detail, E_FAIL, refusal);
            return c.fail(E_FAIL, refusal);
        }
        // Must be worked out before the fields below are overwritten. The same user connecting
        // again over a working link gives false, so nothing is written and no event is raised;
        // with a lost link it gives true.
        const bool changed = !state.isConnected() || state.connectedUser != user.bstrVal();
        state.status = 2;
        state.connectedUser = user.bstrVal();
        state.connected = true;
        if (changed && !storeDomain(c, *world_, state, hr)) {
            c.journal(detail, hr);
            return hr;
        }
        // Queued only once the state is stored, so a listener that asks the domain in answer finds
        // the new state.
        if (changed) queueDomainEvent(*world_, domain_, DISPID_zcomDomainStateChanged, "DomainStateChanged");
        c.journal(detail, S_OK);
        return S_OK;
    }

    HRESULT isConnected(VARIANT_BOOL* out) override {
        return answer(Op::DomainIsConnected, out, [&](Call& c, HRESULT& hr) {
            DomainState state;
            if (!loadDomain(c, *world_, state, hr)) return hr;
            *out = state.isConnected() ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }

    HRESULT reconnect(VARIANT_BOOL* out) override {
        return answer(Op::DomainReconnect, out, [&](Call& c, HRESULT& hr) {
            DomainState state;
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
            // A link that stays down is still S_OK, so the caller has to read *out to learn the
            // result. After a successful store, the local state already shows the restored link.
            c.journal(state.isConnected() ? "connected=1" : "connected=0", S_OK);
            return S_OK;
        });
    }
};

}  // namespace

// Domain and the types below it are local to this file; this function is how other code gets one.
// It does not check that the domain exists: that is left to the object's methods.
ReferencedPtr<zcomIDispatch> newDomainObject(const std::shared_ptr<World>& world, const std::string& domain) {
    return ReferencedPtr<zcomIDispatch>(make<Domain>(world, domain).get());
}

}  // namespace zcapture
