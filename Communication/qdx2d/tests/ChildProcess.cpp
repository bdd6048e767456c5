/*
 * Wraps process_ for tests: start sets both redirections before launching, and wait folds the
 * outcome into one int.
 */
#include "ChildProcess.h"

namespace lumbrix_test {

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile) {
    process_.redirectStdout(outFile);
    process_.redirectStderr(errFile);
    ZeltrovaException ex;
    return process_.start(argv, ex);
}

int ChildProcess::wait(int ms) {
    if (!process_.running()) return process_.exitCode();
    // ms must not be negative: the cast turns -1 into the largest unsigned value.
    return process_.wait(static_cast<unsigned>(ms)) == qmbase::Process::WaitResult::Exited ? process_.exitCode() : -1;
}

}  // namespace lumbrix_test
