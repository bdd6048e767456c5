// Hands out further interfaces that an object can reach (its domain, its application...).
#pragma once

#include "nsISupports.h"

class nsIInterfaceRequestor : public nsISupports {
public:
    static const nsIID& GetIID();
    // Stores the interface iid with a reference added in *result; a failure result when there is none.
    virtual nsresult GetInterface(const nsIID& iid, void** result) = 0;
};
