// Runs the registered CppUnit tests: all of them, or the one named by the last argument. Each case's time is
// printed as it ends, so that a slow suite's log shows where its time went.
#include <cppunit/Test.h>
#include <cppunit/TestListener.h>
#include <cppunit/TestResult.h>
#include <cppunit/extensions/TestFactoryRegistry.h>
#include <cppunit/ui/text/TestRunner.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace {

class CaseTimes : public CppUnit::TestListener {
public:
    void startTest(CppUnit::Test*) override { started_ = std::chrono::steady_clock::now(); }
    void endTest(CppUnit::Test* test) override {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
        std::printf("%s: %.1f s\n", test->getName().c_str(), took.count());
        std::fflush(stdout);
    }

private:
    std::chrono::steady_clock::time_point started_;
};

}  // namespace

int main(int argc, char** argv) {
    CppUnit::TextUi::TestRunner runner;
    CaseTimes times;
    runner.eventManager().addListener(&times);
    runner.addTest(CppUnit::TestFactoryRegistry::getRegistry().makeTest());
    const std::string name = argc > 1 ? argv[argc - 1] : "";
    try {
        return runner.run(name, false, true, false) ? 0 : 1;
    } catch (const std::invalid_argument& e) {
        std::cerr << "No test named \"" << name << "\": " << e.what() << "\n";
        return 2;
    }
}
