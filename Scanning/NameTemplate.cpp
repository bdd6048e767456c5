/*
 * Turns a name prefix with tokens into a finished name. The constructor reads the clock once and
 * stores the parts as padded text, setValues adds the caller's tokens, and expand then replaces
 * them in a text, the caller's before the built-in ones. Values are made safe on their way in,
 * while the finished name needs safeComponent from the caller, as expand does not apply it.
 */
#include "NameTemplate.h"

#include <cstdio>

#include "EarthTime.h"

namespace {

Zeltrova::u8string padded(int value, int digits) {
    // Large enough for a full int with its sign; a greater width would be cut at 15 characters.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", digits, value);
    return Zeltrova::u8string(buf);
}

}  // namespace

NameTemplate::NameTemplate(const Zeltrova::u8string& user) : userText(safeValue(user)) {
    qmbase::EarthTime now;
    now.setNowLocal();
    minute = padded(now.minute, 2);
    hour = padded(now.hour, 2);
    day = padded(now.day, 2);
    month = padded(now.month, 2);
    // 2005 gives "05", as the remainder 5 is padded to two digits.
    year2 = padded(now.year % 100, 2);
    year4 = padded(now.year, 4);
}

void NameTemplate::setValues(const Values& values, bool wrap) {
    for (const auto& [key, value] : values) {
        // A key set twice keeps its latest value.
        tokens[wrap ? Zeltrova::u8string("%" + key + "%") : key] = safeValue(value);
    }
}

Zeltrova::u8string NameTemplate::safeValue(const Zeltrova::u8string& value) {
    // Values such as batch names come from outside; the names built from them must stay inside the export folder.
    Zeltrova::u8string safe = value;
    for (char& c : safe) {
        if (c == '/' || c == '\\') c = '_';
    }
    for (size_t pos = safe.find(".."); pos != std::string::npos; pos = safe.find("..", pos)) {
        // A single dot survives: "a...b" becomes "a__.b".
        safe.replace(pos, 2, "__");
    }
    return safe;
}

Zeltrova::u8string NameTemplate::safeComponent(const Zeltrova::u8string& name) {
    Zeltrova::u8string safe = name;
    for (char& c : safe) {
        if (c == '/' || c == '\\') c = '_';
    }
    // Values that are harmless alone may still join into "." or "..".
    if (safe == "." || safe == "..") safe.assign(safe.size(), '_');
    return safe;
}

void NameTemplate::replaceAll(Zeltrova::u8string& text, const std::string& token, const std::string& replacement) {
    // An empty token would match everywhere and never end.
    if (token.empty()) return;
    for (size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos)) {
        text.replace(pos, token.size(), replacement);
        pos += replacement.size();
    }
}

void NameTemplate::expand(Zeltrova::u8string& text) const {
    for (const auto& [token, replacement] : tokens) replaceAll(text, token, replacement);
    replaceAll(text, "%y", year2);
    replaceAll(text, "%Y", year4);
    replaceAll(text, "%m", month);
    replaceAll(text, "%d", day);
    replaceAll(text, "%H", hour);
    // Case matters: %M is the minute and %m the month.
    replaceAll(text, "%M", minute);
    replaceAll(text, "%u", userText);
}
