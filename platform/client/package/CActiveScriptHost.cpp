/*
 * Gets an automation object for a ProgID, preferring a running instance over a new one.
 */
#include "CActiveScriptHost.h"

#include "zcomFactory.h"

bool CActiveScriptHost::GetObjectHelper(const Zeltrova::u8string& progId, ReferencedPtr<zcomIDispatch>& object,
                                        ZeltrovaException& ex) {
    // Drops what the caller held, so an unknown ProgID leaves object empty.
    object.reset();
    zcomCLSID clsid;
    HRESULT hr = zcomCLSIDFromProgID(progId, &clsid);
    if (hr != S_OK) {
        ZEX_ADD(ex, "Unknown ProgID " + progId + ": " + zcomResultName(hr));
        return false;
    }
    ReferencedPtr<zcomIUnknown> running;
    // Failing here is no error: without a running object, or with one lacking IDispatch, control
    // goes on to create one.
    if (zcomGetActiveObject(clsid, running.getAssigmentAddress()) == S_OK && running) {
        hr = zcomQueryInterface(running.get(), object);
        if (hr == S_OK && object) return true;
    }
    void* raw = nullptr;
    hr = zcomCreateInstance(clsid, IID_IDispatch, &raw);
    if (hr != S_OK || !raw) {
        ZEX_ADD(ex, "Cannot create " + progId + ": " + zcomResultName(hr));
        return false;
    }
    *object.getAssigmentAddress() = static_cast<zcomIDispatch*>(raw);
    return true;
}
