// ZeltrovaCoreTest: runs the check suites of the document model and its SQLite persistence against scratch
// repositories in the working directory.
//
//   ZeltrovaCoreTest [registry]
//
// The last argument names the registry to run ("Repository", "MultipleRepositories", "Persistency",
// "UnknownHandler"); without one, or with a name that holds no test, every suite runs ("All Tests").
// Exit codes: 0 every check passed (the scratch folders are removed), 2 a check or a set-up failed (the scratch
// folders stay for inspection) or a scratch folder is a symbolic link (refused, nothing run or removed), 1 the
// program could not initialise.
#include <cppunit/Test.h>
#include <cppunit/extensions/TestFactoryRegistry.h>
#include <cppunit/ui/text/TestRunner.h>
#include <libxml/parser.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "ScratchRepository.h"
#include "ZeltrovaString.h"
#include "qmdisk.h"

namespace {

constexpr char kAllTests[] = "All Tests";

// The scratch folders are relative to the working directory, so the program needs one that still exists.
bool initialize() {
    xmlInitParser();
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    return !error && !cwd.empty();
}

// The suites of the named registry; those of "All Tests" when the name is empty or the registry holds none.
// Asking for a registry by a name never registered yields an empty one.
CppUnit::Test* selectTests(const Zeltrova::u8string& registry) {
    if (!registry.empty()) {
        CppUnit::Test* named = CppUnit::TestFactoryRegistry::getRegistry(registry).makeTest();
        if (named->countTestCases() > 0) return named;
        delete named;
    }
    return CppUnit::TestFactoryRegistry::getRegistry(kAllTests).makeTest();
}

// Emptying a scratch folder that is a link would empty whatever it points to.
bool scratchFoldersArePlain() {
    bool plain = true;
    for (const char* folder : {coreselfcheck::kRepositoryFolder, coreselfcheck::kRepositoriesFolder}) {
        if (!qmdisk::Env::Default()->isSymbolicLink(folder)) continue;
        std::cerr << "The scratch folder is a symbolic link, refused: " << folder << std::endl;
        plain = false;
    }
    return plain;
}

void removeScratchFolder(const char* folder) {
    qmdisk::deleteDirContent(qmdisk::Env::Default(), folder);
    if (!qmdisk::deleteDirectory(qmdisk::Env::Default(), folder)) std::cerr << "Cannot remove " << folder << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    Zeltrova::u8string registry;
    for (int i = 1; i < argc; ++i) registry = Zeltrova::u8string::fromAcp(argv[i]);

    if (!initialize()) {
        std::cout << "Fatal Error: initialization failed" << std::endl;
        return 1;
    }

    if (!scratchFoldersArePlain()) return 2;

    CppUnit::TextUi::TestRunner runner;
    runner.addTest(selectTests(registry));
    bool passed = false;
    try {
        passed = runner.run("", false, true, true);
    } catch (const std::exception& e) {
        std::cerr << "The checks ended early: " << e.what() << std::endl;
    }
    if (!passed) return 2;

    removeScratchFolder(coreselfcheck::kRepositoryFolder);
    removeScratchFolder(coreselfcheck::kRepositoriesFolder);
    return 0;
}
