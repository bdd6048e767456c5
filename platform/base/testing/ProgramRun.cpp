#include "ProgramRun.h"

#include <stdexcept>

#include "Process.h"

namespace zeltrova_test {

ProgramRun runProgram(const TempDir& dir, const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env, unsigned timeoutMs) {
    // Fresh capture files for every run, so that one scratch folder serves several runs.
    static int runs = 0;
    const std::string stem = dir.file(".run" + std::to_string(++runs));
    qmbase::Process process;
    process.redirectStdout(stem + ".out");
    process.redirectStderr(stem + ".err");
    for (const auto& [name, value] : env) process.setEnv(name, value);
    ZeltrovaException ex;
    if (!process.start(argv, ex)) throw std::runtime_error(ex.format());

    ProgramRun run;
    if (process.wait(timeoutMs) == qmbase::Process::WaitResult::TimedOut) {
        run.timedOut = true;
        process.terminate(-1);
    }
    run.exitCode = process.exitCode();
    run.out = readFile(stem + ".out");
    run.err = readFile(stem + ".err");
    return run;
}

}  // namespace zeltrova_test
