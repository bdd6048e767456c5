// repository_crash_table [--one-clean-up-kill] [--lock-kills <n>] [kind...]: the whole crash table and the whole
// power-loss table (CrashTable.h) in the scratch folder "repository-crash-table" of the working directory, which it
// removes afterwards. Every kind of lock by default, killed, and its power cut, before every step of its lock, each
// kill followed by a kill before every step of the next open's clean-up. --one-clean-up-kill runs one such kill per
// kill of the lock, at a step drawn with the seed that it prints (ZELTROVA_CRASH_SEED gives it); --lock-kills ends
// a lock before at most n of its steps, spread over it from one drawn with that seed. The test build runs a share
// like those of both with n = 16. Prints a line per kind and the failures; exit code 0 when every reopened store was
// its state before or after the lock and sound, 1 otherwise, 2 on a usage error.
#include <cstdlib>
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
        } else if (argument == "--lock-kills" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            options.maxLockKills = std::atoi(argv[++i]);
        } else if (!argument.empty() && argument[0] == '-') {
            std::cerr << "usage: repository_crash_table [--one-clean-up-kill] [--lock-kills <n>] [kind...]\n";
            return 2;
        } else {
            options.kinds.push_back(argument);
        }
    }
    if (!options.everyCleanUpStep || options.maxLockKills > 0) {
        options.seed = crashcheck::crashSeed();
        std::cout << "kills drawn with seed " << options.seed << " (ZELTROVA_CRASH_SEED=" << options.seed
                  << " draws them again)" << std::endl;
    }
    options.folder = qmdisk::absolutePath(qmdisk::Env::Default(), "repository-crash-table");
    const crashcheck::CrashTableResult crashes = crashcheck::runCrashTable(options, &std::cout);
    std::cout << "crash table: " << crashes.lockKills << " kills before a step of a lock, " << crashes.cleanUpKills
              << " more during the next open's clean-up, " << crashes.checkedStores << " stores checked, "
              << crashes.failures.size() << " failures" << std::endl;
    const crashcheck::CrashTableResult cuts = crashcheck::runPowerLossTable(options, &std::cout);
    std::cout << "power-loss table: " << cuts.lockKills << " power cuts before a step of a lock, "
              << cuts.checkedStores << " stores checked, " << cuts.failures.size() << " failures" << std::endl;
    qmdisk::deleteDirectory(qmdisk::Env::Default(), options.folder);
    for (const std::string& failure : crashes.failures) std::cout << "FAILED: " << failure << "\n";
    for (const std::string& failure : cuts.failures) std::cout << "FAILED: power loss: " << failure << "\n";
    return crashes.failures.empty() && cuts.failures.empty() ? 0 : 1;
}
