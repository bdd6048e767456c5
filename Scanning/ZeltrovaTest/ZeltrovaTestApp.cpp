// Runs the checks of the client export modules and of the client libraries they lean on.
//   ZeltrovaTest /AUTO   the text runner; exit 0 when every check passed, 2 when one failed
//   ZeltrovaTest         the same, after a notice that the dialog runner is not available here
// Exit 1 when the shared configuration or the XUL core component cannot be initialised.
#include "ZeltrovaTestApp.h"

#include <cppunit/extensions/TestFactoryRegistry.h>
#include <cppunit/ui/text/TestRunner.h>

#include <cstdlib>
#include <iostream>

#include "SharedConfigImpl.h"
#include "ZeltrovaXULCoreComponent.h"
#include "qmdisk.h"

namespace {

SharedConfigImpl sharedConfig(qmdisk::Env::Default());
ZeltrovaXULCoreComponent xulCore;
std::string scratch;

// "/AUTO" or "/auto" anywhere in the arguments (the program's own path is left out: on this system it is full of
// "/" and could hold either form).
bool automatic(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return line.find("/AUTO") != std::string::npos || line.find("/auto") != std::string::npos;
}

}  // namespace

const std::string& ZeltrovaTestApp::scratchFolder() { return scratch; }

ZeltrovaSharedConfiguration& ZeltrovaTestApp::sharedConfiguration() { return sharedConfig; }

int main(int argc, char** argv) {
    ZeltrovaException ex;
    if (!sharedConfig.init({}, ex)) {
        std::cerr << "Fatal Error: shared configuration initialization failed\n" << ex.format() << std::endl;
        return 1;
    }
    if (!xulCore.onRegister(qmdisk::Env::Default(), &sharedConfig)) {
        std::cerr << "Fatal Error: XUL core component initialization failed" << std::endl;
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    scratch = tmp && *tmp ? tmp : "/tmp";
    qmdisk::addLastSlash(scratch);
    scratch += "ZeltrovaTestRepository";
    qmdisk::File(scratch).mkdir(qmdisk::Env::Default());
    qmdisk::addLastSlash(scratch);
    qmdisk::deleteDirContent(qmdisk::Env::Default(), Zeltrova::u8string::fromAcp(scratch));

    if (!automatic(argc, argv)) {
        std::cerr << "The dialog runner is not available on this platform; running the text runner." << std::endl;
    }
    CppUnit::TextUi::TestRunner runner;
    runner.addTest(CppUnit::TestFactoryRegistry::getRegistry().makeTest());
    return runner.run("", false, true, true) ? 0 : 2;
}
