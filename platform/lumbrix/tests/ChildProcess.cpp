/*
 * Runs a program as a child process with its output going to two files, and kills it if it still
 * runs when the object goes away. A successful start sets pid_, which signal and wait go by. Once
 * wait has collected the exit, pid_ is -1 and exitCode_ keeps the result for later calls.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace lumbrix_test {

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && wait(0) < 0) {  // still running
        ::kill(pid_, SIGKILL);
        // Collects the killed child, so that no zombie is left behind.
        wait(5000);
    }
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which stay alive until the spawn is done.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

bool ChildProcess::signal(int number) { return pid_ > 0 && ::kill(pid_, number) == 0; }

int ChildProcess::wait(int ms) {
    if (pid_ <= 0) return exitCode_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A child killed by SIGKILL (9) gives 128 + 9 = 137, the way shells report it.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace lumbrix_test
