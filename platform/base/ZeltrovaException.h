// The error record that callers pass by reference: each failing step adds an entry on top.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

class ZeltrovaException {
public:
    struct Entry {
        std::string file;     // source file name, without its folders
        int line = 0;
        std::string message;  // UTF-8
        bool operator==(const Entry&) const = default;
    };

    // Adds an entry; the first entry added is the innermost failure.
    void add(std::string_view file, int line, std::string_view message);
    // All entries, one line each ("file(line): message"), innermost first, lines joined by "\n".
    std::string format() const;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    // Only the messages, innermost first.
    std::vector<std::string> messages() const;
    void clear() { entries_.clear(); }

    bool operator==(const ZeltrovaException&) const = default;

private:
    std::vector<Entry> entries_;
};

// Adds an entry with the caller's source file and line.
#define ZEX_ADD(ex, message) (ex).add(__FILE__, __LINE__, (message))

namespace qmbase {

// The system's text for the error number err (as strerror words it); safe on any thread.
std::string systemReason(int err);
// A failed system step worded for a record, a log line or an error text: "<step> <path>: <reason>", or
// "<step>: <reason>" without a path, the reason being err's text (by default errno, as the failed step left it).
std::string failedStep(std::string_view step, std::string_view path = {}, int err = errno);

}  // namespace qmbase
