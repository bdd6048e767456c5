// Command-line access and "name=value; name=value" option lists.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZeltrovaString.h"

namespace qmparse {

// The program's arguments; argument 0 is the program.
class CommandLineParser {
public:
    CommandLineParser(int argc, const char* const* argv);
    int get_argc() const { return static_cast<int>(args_.size()); }
    // Argument i into value; false when i is out of range.
    bool get_argv(int i, Zeltrova::u8string& value) const;

private:
    std::vector<Zeltrova::u8string> args_;
};

// Options separated by ";", each "name=value" (or just "name"), blanks around names and values dropped.
class SemicolonSeparatedOptions {
public:
    // Replaces the options by those of text; false when text holds none.
    bool parse(std::string_view text);
    // The value of the first option named name; false when there is none.
    bool get(std::string_view name, Zeltrova::u8string& value) const;
    size_t size() const { return options_.size(); }

private:
    std::vector<std::pair<Zeltrova::u8string, Zeltrova::u8string>> options_;
};

}  // namespace qmparse
