// lumbrixTest: checks the communication library and the document folders against a local QDX2 server.
// Runs every suite of the registry "All Tests" (or only the suite named by the one optional argument).
// Exit code 0 when every check passed, 2 otherwise.
#include <cppunit/extensions/TestFactoryRegistry.h>
#include <cppunit/ui/text/TestRunner.h>
#include <libxml/parser.h>
#include <nspr/prinit.h>

#include <iostream>
#include <stdexcept>

int main(int argc, char** argv) {
    PR_Init(PR_SYSTEM_THREAD, PR_PRIORITY_NORMAL, 10);
    CppUnit::TextUi::TestRunner runner;
    runner.addTest(CppUnit::TestFactoryRegistry::getRegistry("All Tests").makeTest());
    const std::string path = argc > 1 ? argv[1] : "";
    bool ok = false;
    try {
        ok = runner.run(path, false, true, true);
    } catch (const std::invalid_argument&) {
        std::cerr << "No suite named \"" << path << "\"" << std::endl;
    }
    xmlCleanupParser();
    PR_Cleanup();
    return ok ? 0 : 2;
}
