// docfeeder: sends document folders to a QDX2 server (usage and exit codes in DocFeeder.h).
#include <iostream>

#include "DocFeeder.h"
#include "SecurityInit.h"

int main(int argc, char** argv) {
    if (!docfeeder::initSecurity()) {
        std::cerr << "Failed to initialize NSS" << std::endl;
        return docfeeder::kExitSetup;
    }
    docfeeder::DocFeeder feeder(qmdisk::Env::Default());
    return feeder.run(argc, argv);
}
