/*
 * Turns an argument array and a semicolon-separated list into strings the objects own, so neither
 * input has to outlive them. Lookups copy into the caller's value and leave it unchanged when they
 * fail.
 */
#include "qmparse.h"

namespace qmparse {

namespace {
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}
}  // namespace

CommandLineParser::CommandLineParser(int argc, const char* const* argv) {
    // A null entry becomes an empty string, so later arguments keep their index.
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
}

bool CommandLineParser::get_argv(int i, Zeltrova::u8string& value) const {
    if (i < 0 || i >= get_argc()) return false;
    value = args_[static_cast<size_t>(i)];
    return true;
}

bool SemicolonSeparatedOptions::parse(std::string_view text) {
    options_.clear();
    while (!text.empty()) {
        const size_t semi = text.find(';');
        const std::string_view option = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c".
        const size_t eq = option.find('=');
        const std::string_view name = trim(option.substr(0, eq));
        // Skips empty pieces, as in "a=1;;b", and nameless ones such as "=5".
        if (name.empty()) continue;
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(option.substr(eq + 1));
        options_.emplace_back(Zeltrova::u8string(name), Zeltrova::u8string(value));
    }
    return !options_.empty();
}

bool SemicolonSeparatedOptions::get(std::string_view name, Zeltrova::u8string& value) const {
    for (const auto& [n, v] : options_) {
        // Duplicates stay in the list and count in size, but the earliest wins.
        if (n == name) {
            value = v;
            return true;
        }
    }
    return false;
}

}  // namespace qmparse
