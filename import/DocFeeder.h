// docfeeder: sends document folders to a QDX2 server.
//
//   docfeeder <connection> <data> [-d] [-m <mappingFile>]
//
// connection is the communication library's connection string ("server=...;port=...;user=...;password=...");
// being an argument, it shows in the process list while the tool runs.
// data is one document folder, or with -d a folder whose every entry is sent as a document folder, in order; an
// entry that cannot be loaded (a broken folder, a stray file) is named and stops the run there. -m names a
// mapping file that renames and translates attributes (AttributeMapping.h) before each document is sent.
// Options count only after both values. Exit codes: 0 done (also when a send failure or an unreadable folder
// stopped the run), 1 bad command line, unreadable mapping file, unlistable data folder or no NSS, 2 cannot connect
// or log in, 3 cannot make the connection active.
#pragma once

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AttributeMapping.h"
#include "Env.h"
#include "LumbrixTypes.h"
#include "ZeltrovaString.h"

class LumbrixLocalDocument;
struct LumbrixDocumentSendStatus;

namespace docfeeder {

enum ExitCode : int { kExitOk = 0, kExitSetup = 1, kExitInit = 2, kExitSetState = 3 };

// The most of one text from outside (the server's reasons and messages) that the tool prints; the rest is cut.
constexpr size_t kShownTextBytes = 1024;

constexpr const char* kUsage = "Usage: docfeeder <connection> <data> [-d] [-m <mappingFile>]";

struct CommandLine {
    std::string connection;
    std::string data;
    std::string mappingFile;  // empty: none
    bool directoryMode = false;
    bool valid = false;  // both values given, and no -m without its file
};

// Reads argv (argv[0] is the program). A trailing "-m" writes "Missing mapping file" to errors.
CommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& errors);

class DocFeeder {
public:
    // The queue's folders and their pages are read through env.
    explicit DocFeeder(qmdisk::Env* env, std::ostream& out = std::cout, std::ostream& err = std::cerr);
    ~DocFeeder();
    DocFeeder(const DocFeeder&) = delete;
    DocFeeder& operator=(const DocFeeder&) = delete;

    // Reads the command line, the mapping file and the queue, connects, sends every queued folder and closes;
    // the exit code. NSS must be set up before.
    int run(int argc, const char* const* argv);

    // What the tool does with one library event (printing, freeing owned records, stopping).
    void onEvent(int32_t type, void* data);
    // The callback handed to the library; context is the DocFeeder.
    static int32_t eventCallback(LumbrixHandle handle, int32_t type, void* data, void* context);

    bool stopRequested() const { return stop_.load(); }
    // The folders in the order they will be sent.
    const std::vector<Zeltrova::u8string>& queue() const { return queue_; }

private:
    bool fillQueue(const CommandLine& commandLine);
    // Loads the folder and starts sending it, then finishes the document sent before it; a folder that cannot be
    // loaded is reported and stops the run.
    void sendFolder(const Zeltrova::u8string& path);
    // Waits for the server's answer to the document on its way, if any, and reports a failure (which stops the
    // run); false when it failed.
    bool finishPending();
    // The queue status event's line on out.
    void printQueueStatus(const LumbrixQueueStatus& queue);
    // The authorization response's line: on out, or with the server's message on err.
    void printAuthorizationResponse(const LumbrixAuthorizationResponse& answer);
    void printOut(const std::string& text);
    void printErr(const std::string& text);

    qmdisk::Env* env_;
    std::ostream& out_;
    std::ostream& err_;
    std::mutex printMutex_;  // events may come from the library's reader thread
    std::atomic<bool> stop_{false};
    AttributeMappingTable mapping_;
    std::vector<Zeltrova::u8string> queue_;
    LumbrixHandle handle_ = nullptr;
    // Sent documents stay alive until the end of the run.
    std::vector<std::unique_ptr<LumbrixLocalDocument>> sent_;
    // The document whose answer is awaited while the next one's pages go out.
    struct Pending {
        std::unique_ptr<LumbrixLocalDocument> document;
        LumbrixDocumentSendStatus* status = nullptr;
        Zeltrova::u8string path;
    };
    Pending pending_;
};

}  // namespace docfeeder
