// Keys typed at the process's standard input, for a key-driven console menu. On a terminal the keys arrive one at
// a time without echo (signal keys such as Ctrl+C keep their signals); from a pipe or file the bytes are the keys.
#pragma once

#include <memory>

namespace qmbase {

class KeyInput {
public:
    KeyInput();
    // Restores the terminal.
    ~KeyInput();
    KeyInput(const KeyInput&) = delete;
    KeyInput& operator=(const KeyInput&) = delete;

    // Makes the stop signal and, on a terminal, switches it to single keys without echo. False when the stop
    // signal cannot be made.
    bool open();
    // Waits without limit for one key or the stop; false after stop, at the end of the input or on a read error.
    bool readKey(char& key);
    // Ends the waiting readKey and every later one; any thread may call.
    void stop();
    // Gives the terminal back the mode it had before open; safe to call more than once.
    void restore();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// True when standard output is a terminal (so that screen control sequences make sense).
bool isTerminalOutput();

}  // namespace qmbase
