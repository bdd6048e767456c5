#include "ProgramRun.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "Env.h"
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

namespace {

// Calls done until it answers true or limitMs have passed; its last answer.
template <typename Done>
bool pollFor(unsigned limitMs, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

bool processEndsWithin(const std::string& pid, unsigned limitMs) {
    return pollFor(limitMs, [&] {
        std::string stat;
        if (!qmdisk::readFileToString(qmdisk::Env::Default(), "/proc/" + pid + "/stat", stat)) return true;
        // The state follows the command name, which stands in parentheses and may hold anything.
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    });
}

std::string firstLineOnceWritten(const std::string& path, unsigned limitMs) {
    std::string text;
    const bool written = pollFor(limitMs, [&] {
        return qmdisk::readFileToString(qmdisk::Env::Default(), path, text) && text.find('\n') != std::string::npos;
    });
    return written ? text.substr(0, text.find('\n')) : std::string();
}

}  // namespace zeltrova_test
