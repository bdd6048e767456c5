/*
 * Reads single keys from standard input and can be woken from another thread: readKey polls
 * standard input together with a pipe, and stop writes a byte into that pipe. open must succeed
 * first, since it makes the pipe; restore and the destructor undo the terminal change.
 */
#include "KeyInput.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace qmbase {

struct KeyInput::State {
    int stopPipe[2] = {-1, -1};
    bool terminalChanged = false;
    termios saved{};
};

KeyInput::KeyInput() : state_(std::make_unique<State>()) {}

KeyInput::~KeyInput() {
    restore();
    for (int& fd : state_->stopPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool KeyInput::open() {
    if (state_->stopPipe[0] < 0 && ::pipe2(state_->stopPipe, O_CLOEXEC) != 0) return false;
    // The mode is saved only while the terminal is unchanged; a second open would otherwise save
    // the changed mode as the one to restore.
    if (!state_->terminalChanged && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &state_->saved) == 0) {
        termios raw = state_->saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl+C still raises its signal
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        state_->terminalChanged = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    return true;
}

bool KeyInput::readKey(char& key) {
    if (state_->stopPipe[0] < 0) return false;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {state_->stopPipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The stop is a manual-reset signal: its byte stays in the pipe, so every later wait sees it too.
        if (fds[1].revents != 0) return false;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(STDIN_FILENO, &key, 1);
            if (n < 0 && errno == EINTR) continue;
            // At the end of the input read gives 0, so the result is false.
            return n == 1;
        }
        // Any other event, such as an error, ends the reading; poll would otherwise return at once
        // again and the loop would spin.
        if (fds[0].revents != 0) return false;
    }
}

void KeyInput::stop() {
    if (state_->stopPipe[1] < 0) return;
    const char byte = 1;
    while (::write(state_->stopPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void KeyInput::restore() {
    if (!state_->terminalChanged) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &state_->saved);
    state_->terminalChanged = false;
}

bool isTerminalOutput() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace qmbase
