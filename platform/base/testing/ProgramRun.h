// Runs a built program to its end with its standard output and error captured, for end-to-end tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"

namespace zeltrova_test {

struct ProgramRun {
    int exitCode = -1;
    bool timedOut = false;  // it ran past the limit and was killed
    std::string out;
    std::string err;
};

// Runs argv (argv[0] the program's path) with the variables env added to our environment; its output goes to
// files in dir. A program still running after timeoutMs is killed. Throws std::runtime_error when it cannot start.
ProgramRun runProgram(const TempDir& dir, const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env = {}, unsigned timeoutMs = 120000);

// True once process pid is gone, or is a zombie left for another parent to reap; looks again for up to limitMs.
bool processEndsWithin(const std::string& pid, unsigned limitMs);
// The first line of a file that another process writes, once it is there (looking for up to limitMs); empty when
// it does not come.
std::string firstLineOnceWritten(const std::string& path, unsigned limitMs);

}  // namespace zeltrova_test
