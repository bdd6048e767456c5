// repository_crash_table [--one-clean-up-kill] [kind...]: the whole crash table (CrashTable.h) in the scratch folder
// "repository-crash-table" of the working directory, which it removes afterwards. Every kind of lock by default,
// each kill of a lock followed by a kill before every step of the next open's clean-up; --one-clean-up-kill runs
// one such kill per kill of the lock, at a step drawn with the seed that it prints (ZELTROVA_CRASH_SEED gives it),
// as the test build does. Prints a line per kind and the failures; exit code 0 when every reopened store was its
// state before or after the lock and sound, 1 otherwise, 2 on a usage error.
#include <iostream>
#include <string>

#include "CrashTable.h"
#include "qmdisk.h"

int main(int argc, char** argv) {
    crashcheck::CrashTableOptions options;
    options.everyCleanUpStep = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--one-clean-up-kill") {
            options.everyCleanUpStep = false;
        } else if (!argument.empty() && argument[0] == '-') {
            std::cerr << "usage: repository_crash_table [--one-clean-up-kill] [kind...]\n";
            return 2;
        } else {
            options.kinds.push_back(argument);
        }
    }
    if (!options.everyCleanUpStep) {
        options.seed = crashcheck::crashSeed();
        std::cout << "clean-up kills drawn with seed " << options.seed << " (ZELTROVA_CRASH_SEED=" << options.seed
                  << " draws them again)" << std::endl;
    }
    options.folder = qmdisk::absolutePath(qmdisk::Env::Default(), "repository-crash-table");
    const crashcheck::CrashTableResult result = crashcheck::runCrashTable(options, &std::cout);
    qmdisk::deleteDirectory(qmdisk::Env::Default(), options.folder);
    std::cout << "crash table: " << result.lockKills << " kills before a step of a lock, " << result.cleanUpKills
              << " more during the next open's clean-up, " << result.checkedStores << " stores checked, "
              << result.failures.size() << " failures" << std::endl;
    for (const std::string& failure : result.failures) std::cout << "FAILED: " << failure << "\n";
    return result.failures.empty() ? 0 : 1;
}
