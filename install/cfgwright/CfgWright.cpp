#include "CfgWright.h"

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "ZeltrovaString.h"
#include "qmxml.h"

namespace cfgwright {

namespace {

void writeLine(std::ostream& stream, std::string_view text) { stream << text << '\n' << std::flush; }

// The characters that may not stand as themselves in a double-quoted attribute value. Tab, line feed and
// carriage return go as character references too: written raw, a reader would see them as blanks.
std::string escapeAttribute(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\t': escaped += "&#9;"; break;
            case '\n': escaped += "&#10;"; break;
            case '\r': escaped += "&#13;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// A name for a message line: control characters shown as \xNN, so the line stays one line.
std::string printable(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

// Writes the reason to err and answers false when name or value holds text that XML 1.0 cannot hold.
bool checkParameter(size_t index, const std::string& name, const std::string& value, std::ostream& err) {
    std::string reason;
    const char* part = !qmxml::checkText(name, &reason)    ? "name"
                       : !qmxml::checkText(value, &reason) ? "value"
                                                           : nullptr;
    if (!part) return true;
    writeLine(err, "Cannot write the parameter: " + std::to_string(index) + " (" + printable(name) + "): its " + part +
                       " holds " + reason + ", which XML 1.0 cannot hold");
    return false;
}

}  // namespace

std::string toUtf8(std::string_view text) {
    // Through wide text and back, so that bytes that are not UTF-8 cannot make the file ill-formed.
    return Zeltrova::wideToUtf8(Zeltrova::utf8ToWide(text.substr(0, text.find('\0'))));
}

bool parseArguments(const std::vector<std::string>& args, Arguments& parsed, std::ostream& err) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (parsed.fileName.empty()) {
            parsed.fileName = arg;
            continue;
        }
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            writeLine(err, "Missing '=' in the parameter: " + std::to_string(i));
            return false;
        }
        std::string name = toUtf8(std::string_view(arg).substr(0, eq));
        std::string value = toUtf8(std::string_view(arg).substr(eq + 1));
        if (!checkParameter(i, name, value, err)) return false;
        parsed.parameters[std::move(name)] = std::move(value);
    }
    return !parsed.fileName.empty();
}

void printUsage(std::ostream& out) {
    writeLine(out, "Vendor.xml generator");
    writeLine(out, "cfgwright <filename> [name1=value1] [name2=value2] ....");
}

std::string buildFileText(const ParameterTable& parameters) {
    std::string text = "<?xml version=\"1.0\"?>\n<Config>\n";
    for (const auto& [name, value] : parameters) {
        text += " <Item name=\"" + escapeAttribute(name) + "\" value=\"" + escapeAttribute(value) + "\" />\n";
    }
    return text + "</Config>";
}

int run(const std::vector<std::string>& argv, qmdisk::Env* env, std::ostream& out, std::ostream& err) {
    Arguments parsed;
    if (!parseArguments(argv, parsed, err)) {
        printUsage(out);
        return kExitUsage;
    }
    // The file is replaced whole or not at all, so a failed write leaves the previous one as it was; a link in its
    // place is replaced, never followed.
    bool opened = false;
    if (!qmdisk::writeFileAtomically(env, buildFileText(parsed.parameters), parsed.fileName, 0644, &opened)) {
        if (!opened) {
            if (errno == ELOOP) {
                writeLine(err, "Refused to write into a symbolic link: " + qmdisk::parentFolder(parsed.fileName));
            }
            writeLine(err, "Failed to open file");
            return kExitUsage;
        }
        writeLine(err, "Failed to write data");
        return kExitWriteFailed;
    }
    return kExitWritten;
}

}  // namespace cfgwright
