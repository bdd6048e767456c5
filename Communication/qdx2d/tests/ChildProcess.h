// A program started by a test, with its output in files; killed at the end if it still runs.
#pragma once

#include <string>
#include <vector>

#include "Process.h"

namespace lumbrix_test {

class ChildProcess {
public:
    // Starts argv[0] with argv, standard output and error going to the two files. False when it cannot start.
    bool start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile);
    bool signal(int number) { return process_.signal(number); }
    // The exit code (128 + signal for a killed program), or -1 when it still runs after ms milliseconds or
    // never started.
    int wait(int ms);

private:
    qmbase::Process process_;
};

}  // namespace lumbrix_test
