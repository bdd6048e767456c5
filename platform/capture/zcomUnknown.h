// The object model of the automation layer: reference-counted objects asked for interfaces by id, late-bound
// dispatch, enumerators, connection points for event sinks, and the calling thread's error information.
#pragma once

#include <string_view>

#include "Referenced.h"
#include "ZeltrovaString.h"
#include "zcomTypes.h"

class zcomVariant;
struct zcomDispParams;

inline constexpr zcomIID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr zcomIID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr zcomIID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr zcomIID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr zcomIID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr zcomIID IID_ISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr zcomIID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

// Every object: addRef/release count references (the object deletes itself at zero); queryInterface hands out
// the interface of an id with one reference for the caller, or E_NOINTERFACE and null.
class zcomIUnknown : public qmbase::ReferencedObject {
public:
    static const zcomIID& iid() { return IID_IUnknown; }
    // out receives a pointer to the interface of iid (cast from that interface's type), carrying one reference.
    virtual HRESULT queryInterface(const zcomIID& iid, void** out) = 0;

protected:
    ~zcomIUnknown() = default;
};

// Late binding, and the base of every automation interface and event sink.
class zcomIDispatch : public zcomIUnknown {
public:
    static const zcomIID& iid() { return IID_IDispatch; }
    virtual HRESULT getTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT getTypeInfo(uint32_t index, zcomIUnknown** info) = 0;
    // Maps count names to dispatch ids.
    virtual HRESULT getIDsOfNames(const Zeltrova::u8string* names, uint32_t count, DISPID* ids) = 0;
    // Calls member dispId; result may be null.
    virtual HRESULT invoke(DISPID dispId, const zcomDispParams& params, zcomVariant* result) = 0;

protected:
    ~zcomIDispatch() = default;
};

// Walks a collection of variants.
class zcomIEnumVARIANT : public zcomIUnknown {
public:
    static const zcomIID& iid() { return IID_IEnumVARIANT; }
    // Fills up to count items; S_OK when all count were fetched, S_FALSE when the end came first.
    virtual HRESULT next(uint32_t count, zcomVariant* items, uint32_t* fetched) = 0;
    virtual HRESULT skip(uint32_t count) = 0;
    virtual HRESULT reset() = 0;
    virtual HRESULT clone(zcomIEnumVARIANT** out) = 0;

protected:
    ~zcomIEnumVARIANT() = default;
};

// One outgoing event interface of a source object.
class zcomIConnectionPoint : public zcomIUnknown {
public:
    static const zcomIID& iid() { return IID_IConnectionPoint; }
    virtual HRESULT getConnectionInterface(zcomIID* iid) = 0;
    // Registers a sink, which must answer the event interface; cookie identifies the registration.
    virtual HRESULT advise(zcomIUnknown* sink, uint32_t* cookie) = 0;
    // Drops the registration; CONNECT_E_NOCONNECTION when the cookie names none.
    virtual HRESULT unadvise(uint32_t cookie) = 0;

protected:
    ~zcomIConnectionPoint() = default;
};

// A source of events.
class zcomIConnectionPointContainer : public zcomIUnknown {
public:
    static const zcomIID& iid() { return IID_IConnectionPointContainer; }
    virtual HRESULT findConnectionPoint(const zcomIID& iid, zcomIConnectionPoint** out) = 0;

protected:
    ~zcomIConnectionPointContainer() = default;
};

// The description of the last failure on a thread.
class zcomIErrorInfo : public zcomIUnknown {
public:
    static const zcomIID& iid() { return IID_IErrorInfo; }
    virtual HRESULT getDescription(Zeltrova::u8string* text) = 0;

protected:
    ~zcomIErrorInfo() = default;
};

// Tells whether an object's failing calls of an interface leave error information.
class zcomISupportErrorInfo : public zcomIUnknown {
public:
    static const zcomIID& iid() { return IID_ISupportErrorInfo; }
    // S_OK when they do, S_FALSE otherwise.
    virtual HRESULT interfaceSupportsErrorInfo(const zcomIID& iid) = 0;

protected:
    ~zcomISupportErrorInfo() = default;
};

// Asks from for the interface T into out (which then owns one reference).
template <class T>
HRESULT zcomQueryInterface(zcomIUnknown* from, ReferencedPtr<T>& out) {
    out.reset();
    if (!from) return E_POINTER;
    void* raw = nullptr;
    const HRESULT hr = from->queryInterface(T::iid(), &raw);
    if (hr == S_OK && raw) *out.getAssigmentAddress() = static_cast<T*>(raw);
    return hr;
}

// Finds the connection point of iid on source and advises sink on it.
HRESULT zcomAdvise(zcomIUnknown* source, zcomIUnknown* sink, const zcomIID& iid, uint32_t* cookie);
// Finds the connection point of iid on source and unadvises cookie.
HRESULT zcomUnadvise(zcomIUnknown* source, const zcomIID& iid, uint32_t cookie);

// Replaces the calling thread's error information (null clears it).
HRESULT zcomSetErrorInfo(zcomIErrorInfo* info);
// Takes the calling thread's error information: S_OK with it, or S_FALSE and null when there is none.
HRESULT zcomGetErrorInfo(zcomIErrorInfo** out);
// A new error information object carrying description.
HRESULT zcomCreateErrorInfo(std::string_view description, zcomIErrorInfo** out);
