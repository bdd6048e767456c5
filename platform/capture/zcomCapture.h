// The capture application's automation interfaces: application, domains, domain configuration, components,
// document manager, documents, attributes, pages, object views and main frame, plus the two event interfaces.
// Text arguments and results are UTF-8. Objects are handed out as zcomIDispatch carrying one reference; the
// caller asks them for the interface it needs.
#pragma once

#include "zcomUnknown.h"
#include "zcomVariant.h"

inline constexpr zcomIID LIBID_ZeltrovaCapture = zcomMakeIID("{B8E9B776-B403-445A-BDA0-0BAA324A8F88}");
inline constexpr zcomIID IID_zcomIApplication = zcomMakeIID("{A7003131-C75E-4523-9772-A4F1D44DBE65}");
inline constexpr zcomIID IID_zcomIDomains = zcomMakeIID("{BA031138-2E75-4B50-AD4A-AE4EE3178149}");
inline constexpr zcomIID IID_zcomIDomain = zcomMakeIID("{A1865BA9-C27D-4294-B26B-1887B93D0153}");
inline constexpr zcomIID IID_zcomIDomainConfiguration = zcomMakeIID("{5FCA0B91-C5A0-45BE-AD30-B797C61982C4}");
inline constexpr zcomIID IID_zcomIComponents = zcomMakeIID("{B2D2FD25-1D43-4034-AA6D-D67656F6CB55}");
inline constexpr zcomIID IID_zcomIComponent = zcomMakeIID("{908463AA-641B-4F23-8BA1-9077AAC8B7B6}");
inline constexpr zcomIID IID_zcomIDocumentManagerComponent = zcomMakeIID("{37B73EB5-635F-4464-A9F3-FC9BE0D86590}");
inline constexpr zcomIID IID_zcomIDocuments = zcomMakeIID("{5BDF7BBC-D2EA-4C5A-8E10-A9881AFF6698}");
inline constexpr zcomIID IID_zcomIDocument = zcomMakeIID("{299AF503-A24F-4CB9-B376-22F4B36B117C}");
inline constexpr zcomIID IID_zcomIAttributes = zcomMakeIID("{4D2C8A0E-2BB3-4A4B-8F1D-B7A91207374A}");
inline constexpr zcomIID IID_zcomIPages = zcomMakeIID("{0E34B7EC-D0B1-4FB8-9B07-68A9649AE8C7}");
inline constexpr zcomIID IID_zcomIPage = zcomMakeIID("{FBDA8954-AB84-417D-B1BC-966946864E02}");
inline constexpr zcomIID IID_zcomIObjectView = zcomMakeIID("{855D8E7A-0E04-44CF-A482-E7F77E9529FC}");
inline constexpr zcomIID IID_zcomIMainFrame = zcomMakeIID("{9D3A1F9F-8D6A-485C-B03D-1542F723B29D}");
inline constexpr zcomIID IID_zcomIDomainListener = zcomMakeIID("{A8B796CA-6D50-4C7E-9C84-18984CAE5C87}");
inline constexpr zcomIID IID_zcomIDocumentListener = zcomMakeIID("{43FA62AA-6A2A-4837-A7D6-1D71D6BD6066}");

// Domain events, invoked on zcomIDomainListener sinks advised on the application; the one argument is the
// domain (VT_DISPATCH).
constexpr DISPID DISPID_zcomDomainCreated = 100;
constexpr DISPID DISPID_zcomDomainRemoved = 101;
constexpr DISPID DISPID_zcomDomainStateChanged = 102;
constexpr DISPID DISPID_zcomDomainConfigurationChanged = 103;
// Send events, invoked on zcomIDocumentListener sinks advised on a document. Success and cancel carry the
// document id (VT_UINT); error carries two texts and the id last, so args[0] is the id.
constexpr DISPID DISPID_zcomDocumentSendSuccess = 110;
constexpr DISPID DISPID_zcomDocumentSendCancel = 111;
constexpr DISPID DISPID_zcomDocumentSendError = 112;

class zcomIApplication : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIApplication; }
    // The domains collection (zcomIDomains).
    virtual HRESULT domains(zcomIDispatch** out) = 0;

protected:
    ~zcomIApplication() = default;
};

class zcomIDomains : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIDomains; }
    // The domain of a name (VT_BSTR) as VT_DISPATCH (zcomIDomain); fails when there is no such domain.
    virtual HRESULT item(const zcomVariant& name, zcomVariant* out) = 0;

protected:
    ~zcomIDomains() = default;
};

class zcomIDomain : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIDomain; }
    // zcomIDomainConfiguration.
    virtual HRESULT configuration(zcomIDispatch** out) = 0;
    // VT_I4: 0 offline, 1 connecting, anything else online.
    virtual HRESULT status(zcomVariant* out) = 0;
    virtual HRESULT disconnect() = 0;
    // Connects with a login in the given mode ("ONLINE"); on failure errorText may receive a VT_BSTR reason.
    virtual HRESULT connect(const zcomVariant& user, const zcomVariant& password, const zcomVariant& mode,
                            zcomVariant* errorText) = 0;
    // zcomIComponents.
    virtual HRESULT components(zcomIDispatch** out) = 0;
    // zcomIMainFrame.
    virtual HRESULT mainFrame(zcomIDispatch** out) = 0;
    virtual HRESULT isConnected(VARIANT_BOOL* out) = 0;
    // Tries to restore a lost connection; out is VARIANT_TRUE when the domain is connected afterwards.
    virtual HRESULT reconnect(VARIANT_BOOL* out) = 0;

protected:
    ~zcomIDomain() = default;
};

class zcomIDomainConfiguration : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIDomainConfiguration; }
    // The value of a key (VT_BSTR).
    virtual HRESULT getValue(const zcomVariant& key, Zeltrova::u8string* value) = 0;
    // Sets a key (VT_BSTR) to a value (VT_BSTR).
    virtual HRESULT setValue(const zcomVariant& key, const zcomVariant& value) = 0;

protected:
    ~zcomIDomainConfiguration() = default;
};

class zcomIComponents : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIComponents; }
    // The component of a name (VT_BSTR, "DocumentManager") as VT_DISPATCH (zcomIComponent).
    virtual HRESULT item(const zcomVariant& name, zcomVariant* out) = 0;

protected:
    ~zcomIComponents() = default;
};

class zcomIComponent : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIComponent; }
    // The component's own object (for the document manager: zcomIDocumentManagerComponent).
    virtual HRESULT object(zcomIDispatch** out) = 0;

protected:
    ~zcomIComponent() = default;
};

class zcomIDocumentManagerComponent : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIDocumentManagerComponent; }
    // The pending documents (zcomIDocuments).
    virtual HRESULT documents(zcomIDispatch** out) = 0;
    // The pending document of an id (VT_UINT) (zcomIDocument).
    virtual HRESULT getDocument(const zcomVariant& id, zcomIDispatch** out) = 0;
    // Removes the pending document of an id (VT_UINT).
    virtual HRESULT remove(const zcomVariant& id) = 0;

protected:
    ~zcomIDocumentManagerComponent() = default;
};

class zcomIDocuments : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIDocuments; }
    // VT_I4: the number of pending documents.
    virtual HRESULT count(zcomVariant* out) = 0;
    // The pending document at a position (VT_I4, 0 = first in id order) as VT_DISPATCH (zcomIDocument).
    virtual HRESULT item(const zcomVariant& index, zcomVariant* out) = 0;

protected:
    ~zcomIDocuments() = default;
};

class zcomIAttributes : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIAttributes; }
    // VT_ARRAY | VT_VARIANT with two dimensions: one row per attribute, (row, 0) the name and (row, 1) the
    // value, both VT_BSTR.
    virtual HRESULT values(zcomVariant* out) = 0;

protected:
    ~zcomIAttributes() = default;
};

// A document also answers zcomIConnectionPointContainer, for zcomIDocumentListener sinks.
class zcomIDocument : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIDocument; }
    virtual HRESULT attributes(zcomIAttributes** out) = 0;
    // zcomIPages.
    virtual HRESULT pages(zcomIDispatch** out) = 0;
    // Sends (commits) the document; the outcome arrives later as a send event.
    virtual HRESULT send() = 0;
    // VT_UINT.
    virtual HRESULT id(zcomVariant* out) = 0;

protected:
    ~zcomIDocument() = default;
};

class zcomIPages : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIPages; }
    // VT_I4.
    virtual HRESULT count(zcomVariant* out) = 0;
    // An object answering zcomIEnumVARIANT over the pages (VT_DISPATCH, zcomIPage) in order.
    virtual HRESULT enumerator(zcomIUnknown** out) = 0;

protected:
    ~zcomIPages() = default;
};

// A page also answers zcomISupportErrorInfo: its failing calls leave the calling thread's error information.
class zcomIPage : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIPage; }
    // zcomIDocument.
    virtual HRESULT document(zcomIDispatch** out) = 0;
    // The page's type text (a MIME type).
    virtual HRESULT type(Zeltrova::u8string* out) = 0;
    // Saves the page's content to path (VT_BSTR, without extension) plus an extension of the application's
    // choosing; written receives the path it wrote.
    virtual HRESULT saveAs(const zcomVariant& path, int32_t flags, Zeltrova::u8string* written) = 0;
    // Opens the page in an object view (zcomIObjectView).
    virtual HRESULT open(zcomIDispatch** view) = 0;
    // VARIANT_TRUE when the page's content is complete.
    virtual HRESULT isValid(VARIANT_BOOL* out) = 0;

protected:
    ~zcomIPage() = default;
};

class zcomIObjectView : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIObjectView; }
    virtual HRESULT save() = 0;
    virtual HRESULT close() = 0;

protected:
    ~zcomIObjectView() = default;
};

class zcomIMainFrame : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIMainFrame; }
    virtual HRESULT visible(VARIANT_BOOL* out) = 0;
    virtual HRESULT setVisible(VARIANT_BOOL visible) = 0;

protected:
    ~zcomIMainFrame() = default;
};

// Event interfaces: sinks implement zcomIDispatch::invoke and answer these ids.
class zcomIDomainListener : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIDomainListener; }

protected:
    ~zcomIDomainListener() = default;
};

class zcomIDocumentListener : public zcomIDispatch {
public:
    static const zcomIID& iid() { return IID_zcomIDocumentListener; }

protected:
    ~zcomIDocumentListener() = default;
};
