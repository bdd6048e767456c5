// The application object and its list of domains. The other objects are in files by family:
// CaptureDomainObjects.cpp, CaptureDocumentObjects.cpp, CaptureConnectionPoints.cpp; what they share (the
// opening of every call among it) is in CaptureCall.h.
#include "CaptureObjects.h"

#include "CaptureCall.h"
#include "qmdisk.h"

namespace zcapture {

namespace {

class Domains : public Automation<zcomIDomains> {
public:
    using Automation::Automation;

    HRESULT item(const zcomVariant& name, zcomVariant* out) override {
        // A domain's own faults file may fail the lookup of that domain.
        const std::string domain = name.vt() == VT_BSTR && isDomainName(name.bstrVal()) ? name.bstrVal() : "";
        return zcapture::answer(world_, Op::DomainsItem, domain, out, [&](Call& c, HRESULT& hr) {
            if (!textArgument(c, name, "The domain name", hr)) return hr;
            if (domain.empty() || !world_->env()->isDirectory(world_->domainDir(domain))) {
                return c.fail(E_FAIL, "No domain named " + name.bstrVal());
            }
            *out = zcomVariant::fromObject(newDomainObject(world_, domain).get());
            return S_OK;
        });
    }

private:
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
        return answer(Op::ApplicationDomains, out, [&](Call&, HRESULT&) {
            handOut(make<Domains>(world_, std::string()), out);
            return S_OK;
        });
    }

protected:
    void* otherInterface(const zcomIID& iid) override {
        return iid == IID_IConnectionPointContainer ? static_cast<zcomIConnectionPointContainer*>(this) : nullptr;
    }
};

}  // namespace

ReferencedPtr<zcomIApplication> createApplication(const std::shared_ptr<World>& world) {
    return ReferencedPtr<zcomIApplication>(make<Application>(world).get());
}

}  // namespace zcapture
