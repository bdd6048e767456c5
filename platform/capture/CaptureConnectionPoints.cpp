// The connection points through which sinks advise on the application's domain events and a document's send
// events.
#include "CaptureCall.h"

namespace zcapture {

namespace {

// Holds no sinks itself: advise and unadvise work on World's sinks under source_. Two points built
// for the same source are therefore interchangeable, and a cookie from one can be given back
// through the other.
class ConnectionPoint : public zcomIConnectionPoint {
public:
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
        return answer(world_, Op::Advise, domain_, cookie, [&](Call& call, HRESULT&) {
            if (!sink) return call.fail(E_POINTER, "No sink");
            ReferencedPtr<zcomIDispatch> events;
            // The sink is tested before anything is recorded, so a refused advise leaves World's
            // sinks and the known domains as they were.
            if (!querySink(sink, events)) {
                call.journal(source_, CONNECT_E_CANNOTCONNECT);
                return call.fail(CONNECT_E_CANNOTCONNECT, "The sink does not answer " + zcomIIDToString(iid_));
            }
            // Domain created and removed events count from the first listener on.
            if (source_ == World::applicationSource() && !world_->hasSinks(source_)) {
                // Must run before addSink, after which the source has a sink and the test above no
                // longer holds. A second listener leaves the list alone, so changes still due to
                // the first one are not lost by a newer snapshot.
                world_->knownDomains() = world_->listDomains();
            }
            *cookie = world_->addSink(source_, std::move(events));
            call.journal(source_ + " cookie=" + std::to_string(*cookie), S_OK);
            return S_OK;
        });
    }
    HRESULT unadvise(uint32_t cookie) override {
        return answer(world_, Op::Unadvise, domain_, [&](Call& call, HRESULT&) {
            const std::string detail = source_ + " cookie=" + std::to_string(cookie);
            if (!world_->removeSink(source_, cookie)) {
                call.journal(detail, CONNECT_E_NOCONNECTION);
                return call.fail(CONNECT_E_NOCONNECTION, "No sink is advised under " + std::to_string(cookie));
            }
            call.journal(detail, S_OK);
            return S_OK;
        });
    }

private:
    // Asks the sink for the listener interface that fits iid_ and passes it on as zcomIDispatch,
    // the form in which addSink gets it. The result of the query itself is not looked at: a null
    // listener marks the refusal, which advise reports as CONNECT_E_CANNOTCONNECT.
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

}  // namespace

HRESULT findPoint(const std::shared_ptr<World>& world, const std::string& domain, const std::string& source,
                  const zcomIID& offered, const zcomIID& iid, zcomIConnectionPoint** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The caller offers one event interface, so another iid gets no point and finds *out already
    // null. A match builds a new point each time; what lasts between calls is kept under source,
    // not in the object.
    if (!(iid == offered)) return CONNECT_E_NOCONNECTION;
    handOut(make<ConnectionPoint>(world, domain, source, iid), out);
    return S_OK;
}

}  // namespace zcapture
