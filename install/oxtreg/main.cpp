// Registers ZeltrovaOOExt.oxt with the installed office suite. Takes no arguments.
#include <cstdlib>
#include <iostream>

#include "OxtReg.h"
#include "Process.h"

int main() {
    qmdisk::Env* const env = qmdisk::Env::Default();
    qmbase::RegistryStore machine(env), user(env);
    // The machine store is loaded first, so its messages come first on the error stream. A failed
    // load does not end the program; the exit code comes from run alone.
    oxtreg::loadStore(machine, qmbase::RegistryHive::LocalMachine, std::cerr);
    oxtreg::loadStore(user, qmbase::RegistryHive::CurrentUser, std::cerr);
    return oxtreg::run(machine, user, qmbase::currentExecutablePath(),
                       oxtreg::killTimeFromVariable(std::getenv(oxtreg::kKillTimeVariable)), std::cout, std::cerr);
}
