// Generates compreg.dat and xpti.dat: regseed [application folder]
#include <iostream>

#include "Process.h"
#include "RegSeed.h"

int main(int argc, char** argv) {
    regseed::RegSeed tool(regseed::builtInResources(), qmdisk::Env::Default(), std::cout, std::cerr);
    return tool.run(std::vector<std::string>(argv, argv + argc), qmbase::currentExecutablePath());
}
