// Runs the registered CppUnit tests: all of them, or the one named by the last argument.
#include <cppunit/TestResult.h>
#include <cppunit/extensions/TestFactoryRegistry.h>
#include <cppunit/ui/text/TestRunner.h>

#include <iostream>
#include <stdexcept>

int main(int argc, char** argv) {
    CppUnit::TextUi::TestRunner runner;
    runner.addTest(CppUnit::TestFactoryRegistry::getRegistry().makeTest());
    const std::string name = argc > 1 ? argv[argc - 1] : "";
    try {
        return runner.run(name, false, true, false) ? 0 : 1;
    } catch (const std::invalid_argument& e) {
        std::cerr << "No test named \"" << name << "\": " << e.what() << "\n";
        return 2;
    }
}
