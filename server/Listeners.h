// Event sinks on the capture application: the send listener of one sent document, and the domain events' echo.
#pragma once

#include <cstdint>

#include "Referenced.h"
#include "zcomCapture.h"

namespace ZeltrovaServer {

class Domain;

// Waits for the send event of one document and hands it to the domain; unadvises itself after the event.
class DocumentListener : public zcomIDocumentListener {
public:
    static constexpr uint32_t kNotAdvised = 0xFEFEFEFE;

    // A new listener with one reference for the caller.
    static ReferencedPtr<DocumentListener> create(Domain* domain);
    virtual ~DocumentListener();

    // Keeps the document and advises this listener on it; a listener is advised once at most.
    bool advise(zcomIDocument* document);
    // Unadvises (when advised) and releases the document.
    void unadvise();
    bool isAdvised() const { return advised_; }

    HRESULT queryInterface(const zcomIID& iid, void** out) override;
    HRESULT getTypeInfoCount(uint32_t* count) override;
    HRESULT getTypeInfo(uint32_t index, zcomIUnknown** info) override;
    HRESULT getIDsOfNames(const Zeltrova::u8string* names, uint32_t count, DISPID* ids) override;
    HRESULT invoke(DISPID dispId, const zcomDispParams& params, zcomVariant* result) override;

    // Use create: the object is counted.
    explicit DocumentListener(Domain* domain) : domain_(domain) {}

private:
    Domain* domain_;
    ReferencedPtr<zcomIDocument> document_;
    uint32_t cookie_ = kNotAdvised;
    bool advised_ = false;
};

// Echoes the application's domain events on the console.
class DomainListener : public zcomIDomainListener {
public:
    static ReferencedPtr<DomainListener> create();
    virtual ~DomainListener() = default;

    // Advises on the application; false when that fails.
    bool advise(zcomIApplication* application);
    void unadvise();

    HRESULT queryInterface(const zcomIID& iid, void** out) override;
    HRESULT getTypeInfoCount(uint32_t* count) override;
    HRESULT getTypeInfo(uint32_t index, zcomIUnknown** info) override;
    HRESULT getIDsOfNames(const Zeltrova::u8string* names, uint32_t count, DISPID* ids) override;
    HRESULT invoke(DISPID dispId, const zcomDispParams& params, zcomVariant* result) override;

    // Use create: the object is counted.
    DomainListener() = default;

private:
    ReferencedPtr<zcomIApplication> application_;
    uint32_t cookie_ = 0;
    bool advised_ = false;
};

}  // namespace ZeltrovaServer
