// The script host of the client's packages: reaches automation objects by ProgID as a script's GetObject does.
#pragma once

#include "Referenced.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"
#include "zcomUnknown.h"

class CActiveScriptHost {
public:
    // The running object of progId, else a new one, as IDispatch. False with an entry in ex (naming the failing
    // step and its result) when the class is unknown or no object can be had.
    static bool GetObjectHelper(const Zeltrova::u8string& progId, ReferencedPtr<zcomIDispatch>& object,
                                ZeltrovaException& ex);
};
