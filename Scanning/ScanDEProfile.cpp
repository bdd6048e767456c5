#include "ScanDEProfile.h"

#include <algorithm>
#include <cstdio>

#include "NameTemplate.h"
#include "qmdisk.h"

namespace {

const char* modeText(int32_t mode) {
    switch (mode) {
        case ScanDEProfile::MODE_FILE: return "FILE";
        case ScanDEProfile::MODE_DIR: return "DIR";
        case ScanDEProfile::MODE_FILES: return "FILES";
        default: return "";
    }
}

const char* formatText(int32_t format) {
    switch (format) {
        case 0: return "0";
        case 1: return "1";
        case 2: return "2";
        default: return "";
    }
}

// The widest unsigned 32-bit counter; a wider width read from a profile would only build an endless name.
constexpr int32_t kMaxIndexWidth = 10;

// The counter as an unsigned 32-bit number, left-padded with "0" to at least size digits (at most
// kMaxIndexWidth).
std::string paddedIndex(int32_t index, int32_t size) {
    std::string digits = std::to_string(static_cast<uint32_t>(index));
    const size_t width = static_cast<size_t>(std::clamp(size, int32_t(0), kMaxIndexWidth));
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

// One attribute write of save: text, boolean or number.
struct Attribute {
    const char* name;
    enum { Text, Bool, Number } kind;
    std::string text;
    long long number;
};

}  // namespace

void ScanDEProfile::setName(const Zeltrova::u8string& value, bool allowDefault) {
    Zeltrova::u8string stored = value;
    if (!allowDefault && stored == "Default") stored += "2";
    set(name, stored);
}

bool ScanDEProfile::save(qmxml::Node& parent, ZeltrovaException& ex) const {
    qmxml::Node node = parent.addChild("Service");
    if (!node) {
        ZEX_ADD(ex, "Failed to create node");
        return false;
    }
    auto b = [](bool v) { return std::string(v ? "1" : "0"); };
    const Attribute attributes[] = {
        {"directory", Attribute::Text, directory, 0},
        {"mode", Attribute::Text, modeText(mode), 0},
        {"deleteJob", Attribute::Bool, b(deleteJob), 0},
        {"displayDialog", Attribute::Bool, b(displayDialog), 0},
        {"runCommand", Attribute::Text, runCommand, 0},
        {"docFormat", Attribute::Text, formatText(docFormat), 0},
        {"fileIndex", Attribute::Number, {}, fileIndex},
        {"fileIndexSize", Attribute::Number, {}, fileIndexSize},
        {"filePrefix", Attribute::Text, filePrefix, 0},
        {"fileAppendPage", Attribute::Bool, b(fileAppendPage), 0},
        {"name", Attribute::Text, name, 0},
        {"subdirectoryIndex", Attribute::Number, {}, subdirectoryIndex},
        {"subdirectoryIndexSize", Attribute::Number, {}, subdirectoryIndexSize},
        {"subdirectoryPrefix", Attribute::Text, subdirectoryPrefix, 0},
        {"subdirectoryKeepPagesTogether", Attribute::Bool, b(subdirectoryKeepPagesTogether), 0},
        {"subdirectoryCreateAlways", Attribute::Bool, b(subdirectoryCreateAlways), 0},
        {"subdirectoryMaxItems", Attribute::Number, {}, subdirectoryMaxItems},
        {"useFileIndex", Attribute::Bool, b(useFileIndex), 0},
        {"useSubdirectories", Attribute::Bool, b(useSubdirectories), 0},
        {"useSubdirectoryIndex", Attribute::Bool, b(useSubdirectoryIndex), 0},
        {"visible", Attribute::Bool, b(visible), 0},
        {"digitalSignature", Attribute::Bool, b(digitalSignature), 0},
        {"pdfA", Attribute::Bool, b(pdfA), 0},
        {"fileAuthor", Attribute::Text, fileAuthor, 0},
        {"fileTitle", Attribute::Text, fileTitle, 0},
    };
    for (const Attribute& a : attributes) {
        const bool ok = a.kind == Attribute::Number ? node.setPropertyNumber(a.name, a.number)
                                                    : node.setPropertyString(a.name, a.text);
        if (!ok) {
            ZEX_ADD(ex, std::string("Fail to set attribute ") + a.name);
            return false;
        }
    }
    return true;
}

bool ScanDEProfile::load(qmxml::Node& node, ZeltrovaException&) {
    Zeltrova::u8string text;
    // The scratch text is emptied before every read, so an absent attribute reads as empty text.
    auto read = [&](const char* attribute) -> const Zeltrova::u8string& {
        text.clear();
        node.getPropertyString(attribute, text);
        return text;
    };
    auto number = [&](const char* attribute, int32_t& field) {
        field = 0;
        field = read(attribute).toInt();
    };

    node.getPropertyString("directory", directory);
    deleteJob = read("deleteJob").toInt() == 1;
    displayDialog = read("displayDialog").empty() || text.toInt() == 1;
    node.getPropertyString("runCommand", runCommand);
    const int format = read("docFormat").toInt();
    if (format >= 0 && format <= 2) docFormat = format;
    read("mode");
    if (text == "FILE") {
        mode = MODE_FILE;
    } else if (text == "DIR") {
        mode = MODE_DIR;
    } else if (text == "FILES") {
        mode = MODE_FILES;
    }
    number("fileIndex", fileIndex);
    number("fileIndexSize", fileIndexSize);
    node.getPropertyString("filePrefix", filePrefix);
    fileAppendPage = read("fileAppendPage").toInt() == 1;
    node.getPropertyString("name", name);
    number("subdirectoryIndex", subdirectoryIndex);
    number("subdirectoryIndexSize", subdirectoryIndexSize);
    number("subdirectoryMaxItems", subdirectoryMaxItems);
    node.getPropertyString("subdirectoryPrefix", subdirectoryPrefix);
    subdirectoryKeepPagesTogether = read("subdirectoryKeepPagesTogether").toInt() == 1;
    subdirectoryCreateAlways = read("subdirectoryCreateAlways").toInt() == 1;
    useFileIndex = read("useFileIndex").toInt() == 1;
    useSubdirectories = read("useSubdirectories").toInt() == 1;
    useSubdirectoryIndex = read("useSubdirectoryIndex") == "1";
    visible = read("visible") == "1";
    digitalSignature = read("digitalSignature") == "1";
    pdfA = read("pdfA") == "1";
    node.getPropertyString("fileAuthor", fileAuthor);
    node.getPropertyString("fileTitle", fileTitle);
    return true;
}

void ScanDEProfile::generateFileName(Zeltrova::u8string& fileName, const Values& values) const {
    NameTemplate names("");
    names.setValues(values, true);
    Zeltrova::u8string result = filePrefix;
    names.expand(result);
    if (useFileIndex) result += paddedIndex(fileIndex, fileIndexSize);
    fileName = NameTemplate::safeComponent(result);
}

void ScanDEProfile::generateDirectory(Zeltrova::u8string& folder, const Values& values) const {
    qmdisk::File path(directory);
    if (useSubdirectories) {
        NameTemplate names("");
        names.setValues(values, true);
        Zeltrova::u8string sub = subdirectoryPrefix;
        names.expand(sub);
        if (useSubdirectoryIndex) sub += paddedIndex(subdirectoryIndex, subdirectoryIndexSize);
        if (!sub.empty()) path.append(NameTemplate::safeComponent(sub));
    }
    folder = path.getPath();
}
