#include "ZeltrovaException.h"

#include <cstring>

namespace {

// strerror_r comes in two kinds: glibc's answers the text (perhaps a static one, not in buffer), POSIX's answers 0
// and fills buffer. Whichever the C library declares picks its overload.
[[maybe_unused]] std::string reasonText(const char* text, const char* /*buffer*/, int /*err*/) { return text; }
[[maybe_unused]] std::string reasonText(int result, const char* buffer, int err) {
    return result == 0 ? std::string(buffer) : "Unknown error " + std::to_string(err);
}

}  // namespace

void ZeltrovaException::add(std::string_view file, int line, std::string_view message) {
    const size_t slash = file.find_last_of('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    entries_.push_back(Entry{std::string(file), line, std::string(message)});
}

std::string ZeltrovaException::format() const {
    std::string text;
    for (const Entry& e : entries_) {
        if (!text.empty()) text += '\n';
        text += e.file + "(" + std::to_string(e.line) + "): " + e.message;
    }
    return text;
}

std::vector<std::string> ZeltrovaException::messages() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.message);
    return out;
}

namespace qmbase {

std::string systemReason(int err) {
    char buffer[256] = {};
    return reasonText(::strerror_r(err, buffer, sizeof buffer), buffer, err);
}

std::string failedStep(std::string_view step, std::string_view path, int err) {
    std::string text(step);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    return text + ": " + systemReason(err);
}

}  // namespace qmbase
