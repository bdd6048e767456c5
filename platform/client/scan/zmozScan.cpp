/*
 * Gives the scan interfaces their ids; each GetIID parses its text once and then returns the same
 * static object.
 */
#include "zmozScan.h"

const nsIID& zmozIScanExportCallback::GetIID() {
    // C++ makes a second thread wait while the first initializes this static, so callers need no
    // lock.
    static const nsIID iid = nsID::FromString("{3f1c9a52-7d4e-4b8a-9c61-2e5b7a0d4c13}");
    return iid;
}

const nsIID& zmozIScanBatchExport::GetIID() {
    static const nsIID iid = nsID::FromString("{e75d91d2-bc38-43a8-a0b2-9229d21457f2}");
    return iid;
}

const nsIID& zmozIScanComponent::GetIID() {
    static const nsIID iid = nsID::FromString("{907a4290-206a-44fd-90fd-ba05ec6e7e58}");
    return iid;
}

const nsIID& zmozIDomain::GetIID() {
    static const nsIID iid = nsID::FromString("{b8eb824d-56d0-473d-9479-478fb7b20e7b}");
    return iid;
}

const nsIID& zmozIApplication::GetIID() {
    static const nsIID iid = nsID::FromString("{f4e2eb3a-4380-4158-a41c-300a049d04dc}");
    return iid;
}
