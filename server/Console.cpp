/*
 * Runs a keyboard menu as a small state machine: handler_ points to the method that answers the
 * next key, and a key that changes menus shows the new screen and replaces handler_. open starts
 * the input thread, which passes keys through handleKey until readKey returns false. Each screen
 * is built from figures fetched from the Processor at that moment and handed to write_. The menu
 * fields have no lock, so while the input thread runs no other thread may call handleKey.
 */
#include "Console.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "Domain.h"
#include "Logs.h"
#include "Processor.h"
#include "ValueTexts.h"

namespace ZeltrovaServer {

namespace {

constexpr char kRule[] = "-------------------------------------------------";  // 49 dashes
constexpr char kClearScreen[] = "\x1b[H\x1b[2J\x1b[3J";
constexpr char kTitle[] = "\x1b]0;Zeltrova Server\x07";

std::string bannerLine() {
    const std::string left = "Zeltrova Server", right = "Quennmark";
    // sizeof counts the terminating null, hence the - 1: 49 - 15 - 9 leaves 25 spaces, and the
    // line ends flush with the rule. The two texts together must not exceed 49 characters, or the
    // unsigned subtraction wraps.
    return left + std::string(sizeof kRule - 1 - left.size() - right.size(), ' ') + right;
}

}  // namespace

Console::Console(Processor& processor, Writer write, std::function<void()> quit)
    : processor_(processor), write_(std::move(write)), quit_(std::move(quit)) {}

Console::~Console() {
    // The order matters: stop lets the input loop end, wait makes sure that it has, and only then
    // does the terminal get its mode back, with no reader left on it.
    stop();
    input_.wait();
    release();
}

bool Console::open() {
    if (!keys_.open()) return false;
    if (qmbase::isTerminalOutput()) write_(kTitle);
    // Set before the thread starts, because the loop clears it on ending; set afterwards, it could
    // overwrite that and leave the console looking alive.
    running_ = true;
    if (std::string reason; !input_.start([this] { inputLoop(); }, reason)) {
        running_ = false;
        ZSYSLOG(1, "Cannot start the console's input thread: " + reason);
        return false;
    }
    showMainMenu();
    return true;
}

void Console::stop() { keys_.stop(); }

void Console::release() { keys_.restore(); }

void Console::waitForInputThread() {
    for (int i = 0; i < 100 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After about ten seconds with the loop still running this returns without joining, so a key
    // handler that hangs does not block the caller here.
    if (!running_) input_.wait();
}

void Console::inputLoop() {
    char key = 0;
    while (keys_.readKey(key)) handleKey(key);
    running_ = false;
}

void Console::handleKey(char key) {
    (this->*handler_)(static_cast<char>(std::toupper(static_cast<unsigned char>(key))));
}

void Console::showMainMenu() {
    // Output that goes to a file or a pipe gets no escape sequences.
    std::string screen = qmbase::isTerminalOutput() ? kClearScreen : "";
    screen += bannerLine() + "\n" + kRule + "\nD. Domain\nI. Server info\nQ. Quit\n\n";
    write_(screen);
}

void Console::showServerInfo() {
    const int state = processor_.applicationState();
    std::string screen = "Server Info\n-----------\n";
    screen += "Status : " + std::string(applicationStateText(state)) + "\n";
    screen += "Domains : \n";
    for (int i = 0; i < processor_.domainCount(); ++i) {
        screen += " - " + processor_.domainName(i) + " - " + domainStateText(processor_.domainState(i)) + "\n";
    }
    if (state == kAppFailedToInitialize || state == kAppFailed) {
        // The capture application's texts, escaped: none may steer the terminal.
        const std::string text = qmutils::logText(processor_.applicationLastError());
        if (!text.empty()) screen += "Last Exception : \n" + text + "\n";
    }
    write_(screen + "\n");
}

void Console::showDomainList() {
    std::string screen = "Select Domain\n-------------\n";
    for (int i = domainListOffset_; i < processor_.domainCount(); ++i) {
        // Numbers are relative to the offset, and domainListKey adds it back: at offset 10, domain
        // 12 is listed as 2.
        screen += std::to_string(i - domainListOffset_) + ". " + processor_.domainName(i) + "\n";
    }
    write_(screen + "B. Back to Main menu\n\n");
}

void Console::showDomainMenu() {
    const std::string name = processor_.domainName(selectedDomain_);
    write_("Domain [" + name + "]\n---------" + std::string(name.size(), '-') +
           "\nI. Domain info\nS. Show/hide main window\nB. Back to Main menu\n\n");
}

void Console::showDomainInfo() {
    const int index = selectedDomain_;
    const std::string title = "Domain Info [" + processor_.domainName(index) + "]";
    const int state = processor_.domainState(index);
    DocumentValues v;
    processor_.domainValues(index, v);
    std::string screen = title + "\n" + std::string(title.size(), '-') + "\n";
    screen += "State : " + std::string(domainStateText(state)) + "\n";
    // With no document so far there are no figures worth showing, so the whole block is left out.
    // A failed send takes precedence over the document's own status here.
    const int shown = shownDocumentStatus(v);
    if (shown != kNoDocuments) {
        screen += "Last document\n";
        screen += "- Status : " + std::string(documentStatusText(shown)) + "\n";
        screen += "- Time (opened) : " + timeText(v.timeOpened) + "\n";
        screen += "- Time (processed) : " + timeText(v.timeProcessed) + "\n";
        screen += "- Time - processing : " + unsignedText(v.lastProcessingTime) + " ms\n";
        screen += "- Page count : " + std::to_string(v.pageCount) + "\n";
        screen += "Documents\n";
        screen += "- Processed documents : " + std::to_string(v.processedDocuments) + "\n";
        screen += "- Pending documents : " + std::to_string(v.pendingDocuments) + "\n";
        screen += "- Total processing time : " + unsignedText(v.totalProcessingTime) + " ms\n";
    }
    if (state == kInactive) {
        const std::string text = qmutils::logText(processor_.domainLastError(index));
        if (!text.empty()) screen += "Last Exception:\n" + text + "\n";
    }
    write_(screen + "\n");
}

void Console::mainMenuKey(char key) {
    switch (key) {
        case 'D':
            // The list opens on its first page, whatever page was left last time.
            domainListOffset_ = 0;
            showDomainList();
            handler_ = &Console::domainListKey;
            break;
        case 'I': showServerInfo(); break;
        case 'Q':
            write_("Do you wish to stop ZeltrovaServer ? (y/n)\n");
            handler_ = &Console::quitQuestionKey;
            break;
        default: break;
    }
}

void Console::quitQuestionKey(char key) {
    // Any key but Y counts as no. After Y the handler stays as it is, and quit_ runs on the input
    // thread.
    if (key == 'Y') {
        quit_();
        return;
    }
    handler_ = &Console::mainMenuKey;
    showMainMenu();
}

void Console::domainListKey(char key) {
    if (key >= '0' && key <= '9') {
        const int index = domainListOffset_ + (key - '0');
        // A digit beyond the last domain is ignored and the list stays open. With offset 20, key 3
        // means index 23, which needs at least 24 domains.
        if (index < processor_.domainCount()) {
            selectedDomain_ = index;
            showDomainMenu();
            handler_ = &Console::domainMenuKey;
        }
    } else if (key == 'N') {
        // Moves on only if the next page has an entry: 25 domains give offsets 0, 10 and 20, and a
        // further N does nothing because 30 is not below 25.
        if (domainListOffset_ + 10 < processor_.domainCount()) {
            domainListOffset_ += 10;
            showDomainList();
        }
    } else if (key == 'B') {
        handler_ = &Console::mainMenuKey;
        showMainMenu();
    }
}

void Console::domainMenuKey(char key) {
    switch (key) {
        case 'I': showDomainInfo(); break;
        // selectedDomain_ holds a checked index by now, since domainListKey sets it before it
        // installs this handler.
        case 'S': processor_.queueChangeVisibility(selectedDomain_); break;
        case 'B':
            handler_ = &Console::mainMenuKey;
            showMainMenu();
            break;
        default: break;
    }
}

}  // namespace ZeltrovaServer
