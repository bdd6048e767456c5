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

// Adds the calling thread's error information of a failed page call to ex, when the page supports it:
// the description framed as a reposted exception, or a line saying why there is none.
void addErrorDetail(zcomIUnknown* page, ZeltrovaException& ex);

// Writes the value of "Connection.Domain" of a domain object, ": " and text as one line to standard output;
// nothing when any step fails.
void echoDomainEvent(zcomIDispatch* domainObject, std::string_view text);

}  // namespace ZeltrovaServer
