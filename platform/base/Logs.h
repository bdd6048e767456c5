// Daily log files and the process's system log.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Env.h"
#include "ZeltrovaException.h"

namespace qmutils {

// Appends lines to one file per day, named "<prefix><YYYY-MM-DD><suffix>". The day's file stays open; one that was
// removed or replaced in the meantime is opened anew.
class DailyLogger {
public:
    explicit DailyLogger(qmdisk::Env* env) : env_(env) {}

    // Sets the file naming and keeps at most keepFiles daily files of this naming, deleting the oldest.
    // False when prefix is empty.
    bool init_logger(unsigned keepFiles, const std::string& prefix, const std::string& suffix);
    // Appends line and a line feed to today's file; false when it cannot be written or before init_logger.
    bool write(std::string_view line);
    // Today's file.
    std::string currentPath() const;
    // The Env its files are written through.
    qmdisk::Env* env() const { return env_; }

private:
    void prune() const;

    qmdisk::Env* env_;
    std::mutex mutex_;
    std::string prefix_, suffix_;
    unsigned keepFiles_ = 0;
    std::string lastDay_;
    std::unique_ptr<qmdisk::WritableFile> file_;  // open on lastDay_ while it is the file at that path
    qmdisk::FileId fileId_;
};

// Formats log lines: "[HH:MM:SS.mmm ]<level> <text>[ (<file>:<line>)]". Writes to a DailyLogger, or to standard
// error when it has none.
class LogFormater {
public:
    explicit LogFormater(DailyLogger* log = nullptr, size_t maxLength = 1024, bool withTime = true)
        : log_(log), maxLength_(maxLength), withTime_(withTime) {}

    // Writes one line; text beyond maxLength bytes is cut at a character boundary. file and line are optional.
    void log(int level, std::string_view text, const char* file = nullptr, int line = 0);
    void operator()(int level, std::string_view text, const char* file = nullptr, int line = 0) {
        log(level, text, file, line);
    }
    void setLogger(DailyLogger* log) { log_ = log; }

private:
    DailyLogger* log_;
    size_t maxLength_;
    bool withTime_;
};

// text from outside with control characters, backslashes, double quotes and bytes that are not UTF-8 escaped
// (\n, \", \xNN), so that it stays on its line and inside its quotes in a log; cut after maxBytes of input, marked
// by "...".
std::string logText(std::string_view text, size_t maxBytes = 256);
// The record as ZeltrovaException::format gives it, one line per entry, with each entry's message through logText (cut
// after maxBytes): a message from outside (an application's error text) keeps to its line.
std::string logText(const ZeltrovaException& record, size_t maxBytes = 1024);

// Starts the system log in folder (daily files "system-<date>.log") written through env, lines cut at maxLength
// bytes. Until then, and when this fails, system log lines go to standard error. env must outlive every later system
// log line (the program's Env); call it before other threads write to the system log.
bool initSystemLog(qmdisk::Env* env, const std::string& folder, size_t maxLength);
// The system log's writer.
LogFormater& getSystemLogFormater();

}  // namespace qmutils

// Writes to the system log with the caller's source file and line.
#define ZSYSLOG(level, text) ::qmutils::getSystemLogFormater().log((level), (text), __FILE__, __LINE__)
