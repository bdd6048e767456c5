// The error record that callers pass by reference: each failing step adds an entry on top.
#pragma once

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
