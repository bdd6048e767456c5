// The console menu of the document server when it runs as a console program: a server overview, a list of the
// domains with a menu per domain (information, show or hide the capture application's main window) and quit.
//
// Threads: the keys are read and answered on the console's input thread, from open to stop; write and quit run on
// it for every key (write also on the thread that calls open or showMainMenu). Neither may wait for the input
// thread: quit must not call waitForInputThread or destroy the console.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "KeyInput.h"
#include "Workers.h"

namespace ZeltrovaServer {

class Processor;

class Console {
public:
    using Writer = std::function<void(std::string_view text)>;

    // write receives every screen; quit runs when the user confirms the quit question.
    Console(Processor& processor, Writer write, std::function<void()> quit);
    // Stops the input thread.
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Opens the keyboard, starts the input thread and shows the main menu; false when the keyboard cannot be had or
    // the thread cannot start (logged).
    bool open();
    // Ends the input thread (the stop event); any thread may call.
    void stop();
    // Waits while the input thread runs, checking every 100 ms, at most 100 times.
    void waitForInputThread();
    bool isRunning() const { return running_; }
    // Gives the terminal back its mode.
    void release();

    // The current menu's answer to one key.
    void handleKey(char key);
    void showMainMenu();

private:
    using Handler = void (Console::*)(char key);

    void inputLoop();
    void mainMenuKey(char key);
    void quitQuestionKey(char key);
    void domainListKey(char key);
    void domainMenuKey(char key);
    void showServerInfo();
    void showDomainList();
    void showDomainMenu();
    void showDomainInfo();

    Processor& processor_;
    Writer write_;
    std::function<void()> quit_;
    qmbase::KeyInput keys_;
    std::atomic<bool> running_{false};
    int selectedDomain_ = -1;
    int domainListOffset_ = 0;
    Handler handler_ = &Console::mainMenuKey;
    qmbase::Workers input_{1};  // runs inputLoop; last, so that it goes first
};

}  // namespace ZeltrovaServer
