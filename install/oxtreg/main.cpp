// Registers ZeltrovaOOExt.oxt with the installed office suite. Takes no arguments.
#include <cstdlib>
#include <iostream>

#include "OxtReg.h"
#include "Process.h"

int main() {
    // A store that cannot be read counts as holding no keys, as a registry key that cannot be opened.
    ZeltrovaException ignored;
    qmbase::RegistryStore machine, user;
    machine.load(qmbase::RegistryHive::LocalMachine, ignored);
    user.load(qmbase::RegistryHive::CurrentUser, ignored);
    return oxtreg::run(machine, user, qmbase::currentExecutablePath(),
                       oxtreg::killTimeFromVariable(std::getenv(oxtreg::kKillTimeVariable)), std::cout, std::cerr);
}
