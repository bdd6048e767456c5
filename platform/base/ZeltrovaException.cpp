#include "ZeltrovaException.h"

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
