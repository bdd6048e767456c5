#include "Process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qmbase {

namespace {

// Owns the spawn attribute and file-action records, which must be destroyed however start ends.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// A descriptor that becomes readable when the process ends; -1 where the kernel offers none.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

bool nameMatches(const char* entry, const std::string& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

std::string accountName(uint32_t uid) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(1024);
    for (;;) {
        const int error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (error != ERANGE || buffer.size() >= (1u << 20)) break;
        buffer.resize(buffer.size() * 2);
    }
    return found && found->pw_name && *found->pw_name ? std::string(found->pw_name) : std::to_string(uid);
}

std::string currentExecutablePath() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

Process::~Process() {
    if (running()) terminate(-1);
}

void Process::setEnv(const std::string& name, const std::string& value) {
    for (auto& entry : env_) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    env_.emplace_back(name, value);
}

bool Process::startCopy(const std::function<int()>& body, ZeltrovaException& ex) {
    if (running()) {
        ZEX_ADD(ex, "A process is running already");
        return false;
    }
    std::fflush(nullptr);  // output buffered now would otherwise be written by both processes
    const pid_t pid = ::fork();
    if (pid < 0) {
        ZEX_ADD(ex, failedStep("Cannot fork"));
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        int code = 1;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        std::_Exit(code);
    }
    pid_ = pid;
    exitCode_ = -1;
    return true;
}

bool Process::start(const std::vector<std::string>& argv, ZeltrovaException& ex) {
    if (argv.empty()) {
        ZEX_ADD(ex, "No program to start");
        return false;
    }
    if (running()) {
        ZEX_ADD(ex, "A process is running already");
        return false;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> ownEnv;
    for (const auto& [name, value] : env_) ownEnv.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (char** entry = environ; entry && *entry; ++entry) {
        bool replaced = false;
        for (const auto& pair : env_) replaced = replaced || nameMatches(*entry, pair.first);
        if (!replaced) envp.push_back(*entry);
    }
    for (std::string& entry : ownEnv) envp.push_back(entry.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    // Its own group, so that a time-out can kill whatever the child started as well; signal handling as at boot,
    // so that dispositions we ignore (SIGPIPE) do not leak into the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int outFlags = O_WRONLY | O_CREAT | O_TRUNC;
    if (!stdoutPath_.empty()) {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, stdoutPath_.c_str(), outFlags, 0644);
    }
    if (!stderrPath_.empty()) {
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, stderrPath_.c_str(), outFlags, 0644);
    }

    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
    if (err != 0) {
        ZEX_ADD(ex, failedStep("Cannot start", argv[0], err));
        return false;
    }
    pid_ = pid;
    exitCode_ = -1;
    return true;
}

bool Process::reap(bool block) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    if (got < 0) {
        // The child is not ours to wait for any more (SIGCHLD ignored); its code is unknown.
        exitCode_ = -1;
    } else if (WIFEXITED(status)) {
        exitCode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exitCode_ = 128 + WTERMSIG(status);
    }
    pid_ = -1;
    return got > 0;
}

Process::WaitResult Process::wait(unsigned timeoutMs) {
    if (!running()) return WaitResult::Failed;
    if (timeoutMs == kInfinite) return reap(true) ? WaitResult::Exited : WaitResult::Failed;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const FdCloser pidFd{openPidFd(pid_)};
    for (;;) {
        if (reap(false)) return WaitResult::Exited;
        if (!running()) return WaitResult::Failed;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return WaitResult::TimedOut;
        if (pidFd.fd >= 0) {
            pollfd p{pidFd.fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 1000)));
        } else {
            // Without process descriptors, look again in short steps.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
}

bool Process::signal(int number) { return running() && ::kill(pid_, number) == 0; }

bool Process::terminate(int exitCode) {
    if (!running()) return false;
    // The group first, then the child itself in case it left the group; it stays unreaped (a zombie) until the
    // wait below, so its id cannot have been handed to another process.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
    pid_ = -1;
    exitCode_ = exitCode;
    return true;
}

}  // namespace qmbase
