// Small helpers for calls to the capture application's automation objects.
#pragma once

#include <cstdint>
#include <string_view>

#include "ZeltrovaException.h"
#include "zcomCapture.h"

namespace ZeltrovaServer {

// A whole number from a VT_I4 or VT_UINT value (an unsigned one keeps its bits); 0 for other types.
int32_t variantToInt(const zcomVariant& value);

// Asks from for T; true only when the call answered S_OK with an object.
template <class T>
bool queryInterface(zcomIUnknown* from, ReferencedPtr<T>& out) {
    return from && zcomQueryInterface(from, out) == S_OK && out;
}

// Fetches an object through get, a call that fills an Object* as the application's getters do, and asks it for T:
// true with out; else false with getFailure added to ex when the call does not answer S_OK, or queryFailure when
// what it gave is no T.
template <class T, class Object = zcomIDispatch, class Get>
bool fetchInterface(Get&& get, ReferencedPtr<T>& out, const char* getFailure, const char* queryFailure,
                    ZeltrovaException& ex) {
    ReferencedPtr<Object> object;
    if (get(object.getAssigmentAddress()) != S_OK) {
        ZEX_ADD(ex, getFailure);
        return false;
    }
    if (!queryInterface(object.get(), out)) {
        ZEX_ADD(ex, queryFailure);
        return false;
    }
    return true;
}

// As above through owner's getter (owner->get(&object)); no owner counts as a failed call.
template <class T, class Owner, class Base, class Object>
bool fetchInterface(Owner* owner, HRESULT (Base::*get)(Object**), ReferencedPtr<T>& out, const char* getFailure,
                    const char* queryFailure, ZeltrovaException& ex) {
    return fetchInterface<T, Object>([&](Object** object) { return owner ? (owner->*get)(object) : E_POINTER; },
                                     out, getFailure, queryFailure, ex);
}

// Adds the calling thread's error information of a failed page call to ex, when the page supports it:
// the description framed as a reposted exception, or a line saying why there is none.
void addErrorDetail(zcomIUnknown* page, ZeltrovaException& ex);

// Writes the value of "Connection.Domain" of a domain object, ": " and text as one line to standard output;
// nothing when any step fails.
void echoDomainEvent(zcomIDispatch* domainObject, std::string_view text);

}  // namespace ZeltrovaServer
