/*
 * Stores an export profile as attributes of an XML node, reads it back, and builds file and folder
 * names from it. One table ties each attribute to a field and to a form that says how the value is
 * written and read; save and load both walk this table, so they agree on names and forms. The name
 * builders expand a prefix with NameTemplate, add a padded counter if the profile asks for one,
 * and reduce the result to one path component.
 */
#include "ScanDEProfile.h"

#include <algorithm>
#include <cstdio>

#include "NameTemplate.h"
#include "qmdisk.h"

namespace {

// Used in both directions: save writes this text, and load compares the attribute with it to find
// the mode.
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
    // A negative counter wraps around: -1 becomes 4294967295, which has the full ten digits.
    std::string digits = std::to_string(static_cast<uint32_t>(index));
    // Clamped while still signed, since a negative size turned into size_t would be a huge width.
    const size_t width = static_cast<size_t>(std::clamp(size, int32_t(0), kMaxIndexWidth));
    // Pads but does not cut: with size 3, 7 gives "007" and 12345 stays as it is.
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

}  // namespace

// One row of the table: an attribute name, its form and a pointer to the member it belongs to. The
// row holds no value of its own, so one table serves all profiles.
struct ScanDEProfile::Setting {
    enum Form {
        Text,        // as it stands; an absent attribute keeps the field
        Number,      // decimal; absent or malformed reads as 0
        Flag,        // "1" or "0"; any text that reads as the number 1 is true
        ExactFlag,   // "1" or "0"; only "1" is true
        OnFlag,      // "1" or "0"; absent or empty is true, else as Flag
        ModeName,    // "FILE", "DIR" or "FILES" (out of range: empty); another text keeps the field
        FormatCode,  // "0" to "2" (out of range: empty); read as Number, a value outside 0 to 2 keeps the field
    };

    // The type of the field picks the constructor and so the pointer that is set; the other two
    // stay null. The form must match that type, because save and load choose the pointer by the
    // form alone.
    constexpr Setting(const char* attribute_, Form form_, Zeltrova::u8string ScanDEProfile::*field)
        : attribute(attribute_), form(form_), text(field) {}
    constexpr Setting(const char* attribute_, Form form_, bool ScanDEProfile::*field)
        : attribute(attribute_), form(form_), flag(field) {}
    constexpr Setting(const char* attribute_, Form form_, int32_t ScanDEProfile::*field)
        : attribute(attribute_), form(form_), number(field) {}

    const char* attribute;
    Form form;
    // The field, by the form: text for Text, flag for the flags, number for the rest.
    Zeltrova::u8string ScanDEProfile::*text = nullptr;
    bool ScanDEProfile::*flag = nullptr;
    int32_t ScanDEProfile::*number = nullptr;
};

// A new field needs just a row here to be both saved and loaded. The attribute names are the
// stored format, so renaming one makes profiles saved earlier lose that value.
const ScanDEProfile::Setting ScanDEProfile::settings[] = {
    {"directory", Setting::Text, &ScanDEProfile::directory},
    {"mode", Setting::ModeName, &ScanDEProfile::mode},
    {"deleteJob", Setting::Flag, &ScanDEProfile::deleteJob},
    {"displayDialog", Setting::OnFlag, &ScanDEProfile::displayDialog},
    {"runCommand", Setting::Text, &ScanDEProfile::runCommand},
    {"docFormat", Setting::FormatCode, &ScanDEProfile::docFormat},
    {"fileIndex", Setting::Number, &ScanDEProfile::fileIndex},
    {"fileIndexSize", Setting::Number, &ScanDEProfile::fileIndexSize},
    {"filePrefix", Setting::Text, &ScanDEProfile::filePrefix},
    {"fileAppendPage", Setting::Flag, &ScanDEProfile::fileAppendPage},
    {"name", Setting::Text, &ScanDEProfile::name},
    {"subdirectoryIndex", Setting::Number, &ScanDEProfile::subdirectoryIndex},
    {"subdirectoryIndexSize", Setting::Number, &ScanDEProfile::subdirectoryIndexSize},
    {"subdirectoryPrefix", Setting::Text, &ScanDEProfile::subdirectoryPrefix},
    {"subdirectoryKeepPagesTogether", Setting::Flag, &ScanDEProfile::subdirectoryKeepPagesTogether},
    {"subdirectoryCreateAlways", Setting::Flag, &ScanDEProfile::subdirectoryCreateAlways},
    {"subdirectoryMaxItems", Setting::Number, &ScanDEProfile::subdirectoryMaxItems},
    {"useFileIndex", Setting::Flag, &ScanDEProfile::useFileIndex},
    {"useSubdirectories", Setting::Flag, &ScanDEProfile::useSubdirectories},
    {"useSubdirectoryIndex", Setting::ExactFlag, &ScanDEProfile::useSubdirectoryIndex},
    {"visible", Setting::ExactFlag, &ScanDEProfile::visible},
    {"digitalSignature", Setting::ExactFlag, &ScanDEProfile::digitalSignature},
    {"pdfA", Setting::ExactFlag, &ScanDEProfile::pdfA},
    {"fileAuthor", Setting::Text, &ScanDEProfile::fileAuthor},
    {"fileTitle", Setting::Text, &ScanDEProfile::fileTitle},
};

void ScanDEProfile::setName(const Zeltrova::u8string& value, bool allowDefault) {
    Zeltrova::u8string stored = value;
    // "Default" is reserved unless the caller allows it, and becomes "Default2". The comparison is
    // exact, so "default" passes unchanged.
    if (!allowDefault && stored == "Default") stored += "2";
    set(name, stored);
}

bool ScanDEProfile::save(qmxml::Node& parent, ZeltrovaException& ex) const {
    // The node is attached to the parent before its attributes are set. If one of them fails, it
    // stays there with those set so far, and the caller has to discard it.
    qmxml::Node node = parent.addChild("Service");
    if (!node) {
        ZEX_ADD(ex, "Failed to create node");
        return false;
    }
    for (const Setting& setting : settings) {
        bool ok = false;
        switch (setting.form) {
            case Setting::Text:
                ok = node.setPropertyString(setting.attribute, this->*setting.text);
                break;
            case Setting::Number:
                ok = node.setPropertyNumber(setting.attribute, this->*setting.number);
                break;
            case Setting::Flag:
            case Setting::ExactFlag:
            case Setting::OnFlag:
                ok = node.setPropertyString(setting.attribute, this->*setting.flag ? "1" : "0");
                break;
            case Setting::ModeName:
                // A mode out of range is written as empty text, which load matches with no mode
                // and so leaves the field alone.
                ok = node.setPropertyString(setting.attribute, modeText(this->*setting.number));
                break;
            case Setting::FormatCode:
                ok = node.setPropertyString(setting.attribute, formatText(this->*setting.number));
                break;
        }
        if (!ok) {
            ZEX_ADD(ex, std::string("Fail to set attribute ") + setting.attribute);
            return false;
        }
    }
    return true;
}

// Bad or absent values fall back by the rules of their form, so the result is true in every case.
// Text and mode fields may keep their old value, so what the profile held before the call matters.
bool ScanDEProfile::load(qmxml::Node& node, ZeltrovaException&) {
    for (const Setting& setting : settings) {
        // An absent attribute reads as empty text.
        Zeltrova::u8string text;
        const bool present = node.getPropertyString(setting.attribute, text);
        switch (setting.form) {
            case Setting::Text:
                if (present) this->*setting.text = text;
                break;
            case Setting::Number:
                this->*setting.number = text.toInt();
                break;
            case Setting::Flag:
                // Compared as a number, so "01" counts as true here but not for ExactFlag.
                this->*setting.flag = text.toInt() == 1;
                break;
            case Setting::ExactFlag:
                this->*setting.flag = text == "1";
                break;
            case Setting::OnFlag:
                this->*setting.flag = text.empty() || text.toInt() == 1;
                break;
            case Setting::ModeName:
                for (const int32_t known : {MODE_FILE, MODE_DIR, MODE_FILES}) {
                    // The three names are not empty, so an absent attribute matches none of them.
                    if (text == modeText(known)) this->*setting.number = known;
                }
                break;
            case Setting::FormatCode:
                // An absent attribute reads as 0, which is in range, so it sets the format to 0
                // and does not keep the old one.
                if (const int format = text.toInt(); format >= 0 && format <= 2) this->*setting.number = format;
                break;
        }
    }
    return true;
}

// With the prefix "%batch%-", the value "A/1" for batch and counter 7 at size 3, the name is
// "A_1-007". The counter is only read; advancing it is up to the caller.
void ScanDEProfile::generateFileName(Zeltrova::u8string& fileName, const Values& values) const {
    // The user text is empty, so %u in a prefix disappears.
    NameTemplate names("");
    names.setValues(values, true);
    Zeltrova::u8string result = filePrefix;
    names.expand(result);
    if (useFileIndex) result += paddedIndex(fileIndex, fileIndexSize);
    // Applied to the joined name because the prefix itself may hold separators, which the cleaning
    // of the values does not cover.
    fileName = NameTemplate::safeComponent(result);
}

void ScanDEProfile::generateDirectory(Zeltrova::u8string& folder, const Values& values) const {
    // The base directory is used as configured; tokens are expanded only in the subdirectory's
    // name.
    qmdisk::File path(directory);
    if (useSubdirectories) {
        NameTemplate names("");
        names.setValues(values, true);
        Zeltrova::u8string sub = subdirectoryPrefix;
        names.expand(sub);
        if (useSubdirectoryIndex) sub += paddedIndex(subdirectoryIndex, subdirectoryIndexSize);
        // An empty prefix without a counter adds no level, and the folder is then the base
        // directory itself. Separators in the prefix become "_", so at most one level is added.
        if (!sub.empty()) path.append(NameTemplate::safeComponent(sub));
    }
    folder = path.getPath();
}
