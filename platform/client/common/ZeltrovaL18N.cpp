#include "ZeltrovaL18N.h"

#include <atomic>

namespace {
// The one localisation of the program, installed by its start-up.
std::atomic<ZeltrovaL18N*> installed{nullptr};
}  // namespace

ZeltrovaL18N* ZeltrovaL18N::getLocalization() { return installed.load(); }

ZeltrovaL18N* ZeltrovaL18N::setLocalization(ZeltrovaL18N* localization) { return installed.exchange(localization); }

Zeltrova::u8string ZeltrovaL18N::localize(const Zeltrova::u8string& english) {
    ZeltrovaL18N* l = getLocalization();
    return l ? l->getText(english) : english;
}
