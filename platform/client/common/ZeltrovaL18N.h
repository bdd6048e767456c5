// The capture client's localisation: English texts looked up in the user's language.
#pragma once

#include "ZeltrovaString.h"

class ZeltrovaL18N {
public:
    virtual ~ZeltrovaL18N() = default;
    // The text to show for the English text; the English text itself when there is no translation.
    virtual Zeltrova::u8string getText(const Zeltrova::u8string& english) = 0;

    // The program's localisation; null when none is installed.
    static ZeltrovaL18N* getLocalization();
    // Installs (or with null removes) the program's localisation; not owned. Returns the one installed before.
    static ZeltrovaL18N* setLocalization(ZeltrovaL18N* localization);

    // The localised text, or english when there is no localisation.
    static Zeltrova::u8string localize(const Zeltrova::u8string& english);
};
