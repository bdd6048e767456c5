// Vendor.xml generator: cfgwright <filename> [name1=value1] [name2=value2] ...
#include <iostream>

#include "CfgWright.h"

int main(int argc, char** argv) {
    return cfgwright::run(std::vector<std::string>(argv, argv + argc), qmdisk::Env::Default(), std::cout, std::cerr);
}
