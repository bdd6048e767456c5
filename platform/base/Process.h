// Child processes: started from an argument vector (never through a shell) in a process group of their own,
// waited for with a time limit, and killed with their whole group.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "ZeltrovaException.h"

namespace qmbase {

// The full path of the running program file; empty when it cannot be found.
std::string currentExecutablePath();
// The name of the user account of a user id; its decimal number when the account has no name.
std::string accountName(uint32_t uid);

class Process {
public:
    // A wait without a time limit.
    static constexpr unsigned kInfinite = 0xFFFFFFFF;

    enum class WaitResult { Exited, TimedOut, Failed };

    Process() = default;
    // A child still running is killed with its group and reaped.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Before start: send the child's standard output or error to path (created or emptied) instead of ours.
    void redirectStdout(const std::string& path) { stdoutPath_ = path; }
    void redirectStderr(const std::string& path) { stderrPath_ = path; }
    // Before start: sets name=value in the child's environment, which is otherwise a copy of ours.
    void setEnv(const std::string& name, const std::string& value);

    // Runs the program at argv[0] (a path; PATH is not searched) with the arguments argv. The child inherits our
    // standard streams and environment, starts with default signal handling, and leads a new process group.
    // False, with an entry in ex, when argv is empty, a process runs already, or the program cannot be started.
    bool start(const std::vector<std::string>& argv, ZeltrovaException& ex);
    // Runs body in a copy of this process (fork), in a process group of its own. The copy ends with body's answer as
    // its exit code (1 when body throws) and runs no destructor or exit handler, so that a test can end a piece of
    // work as a kill would. Only while this process runs a single thread. False, with an entry in ex, when a process
    // runs already or no copy could be made.
    bool startCopy(const std::function<int()>& body, ZeltrovaException& ex);
    // Waits up to timeoutMs milliseconds (kInfinite: no limit) for the child to end. Exited: exitCode() holds its
    // code. TimedOut: it still runs. Failed: no child is running or waiting failed.
    WaitResult wait(unsigned timeoutMs);
    // Kills the child's whole process group and reaps the child; its exit code then reads as exitCode.
    // False when no child was running.
    bool terminate(int exitCode);
    // Sends signal number to the child alone (not its group); false when no child is running.
    bool signal(int number);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The code the child ended with: its exit status, or 128 plus the signal number when a signal ended it.
    int exitCode() const { return exitCode_; }

private:
    // Reaps the child if it has ended; true when it had.
    bool reap(bool block);

    std::string stdoutPath_;
    std::string stderrPath_;
    std::vector<std::pair<std::string, std::string>> env_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

}  // namespace qmbase
