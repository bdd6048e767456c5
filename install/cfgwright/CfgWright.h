// cfgwright: writes one configuration-store file (as a rule Vendor.xml) from name=value pairs on its command line.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Env.h"

namespace cfgwright {

// Exit codes.
constexpr int kExitWritten = 0;
constexpr int kExitUsage = 2;  // also: a parameter XML cannot hold; the file cannot be opened
constexpr int kExitWriteFailed = 3;

// Name to value (UTF-8), ordered by the name's code points; a name given twice keeps its last value.
using ParameterTable = std::map<std::string, std::string>;

struct Arguments {
    std::string fileName;  // the path as given; empty until the first non-empty argument
    ParameterTable parameters;
};

// Argument bytes as well-formed UTF-8, up to the first zero: malformed sequences become U+FFFD.
std::string toUtf8(std::string_view text);
// Fills parsed from args (args[0] is the program). True when a file name was found and every parameter had its
// "="; a parameter without one, or with a name or value that XML 1.0 cannot hold (a control character, U+FFFE),
// is reported on err by its index and ends the parsing.
bool parseArguments(const std::vector<std::string>& args, Arguments& parsed, std::ostream& err);
// The two usage lines, on out.
void printUsage(std::ostream& out);
// The whole file: declaration, "<Config>", one Item line per parameter, "</Config>" without a line end.
std::string buildFileText(const ParameterTable& parameters);
// The program: argv as the system hands it over; the exit code. The file is replaced whole or not at all
// (qmdisk::writeFileAtomically); a folder to write into that is a symbolic link is refused by its name.
int run(const std::vector<std::string>& argv, qmdisk::Env* env, std::ostream& out, std::ostream& err);

}  // namespace cfgwright
